/*
 * Exercises build_status, which builds a twenty-one-key status record from a repository directory,
 * a log-health object, trade-flow and source-health values, and options such as a given cycle
 * count and an honest performance record. Each test uses a fresh temporary directory, so figures
 * read from disk start from nothing: active positions come from the open-recommendations file and
 * cycle counts from cycle files. The tests fix the default values, which log-health values pass
 * through untouched, how lines are counted as positions, and how 24h figures come from gated
 * performance windows. gated_honest_perf is also tested directly.
 */
#include "veltrane/engine/status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "veltrane/base/error.h"
#include "veltrane/base/log.h"

namespace veltrane::engine::detail {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Relative path of the open-recommendations file; its non-blank lines become active_positions.
const char* const kActive = "data/pellam/recommendations/active.jsonl";

// Expected key order of every status record. Log-health keys outside this list, such as
// criticals_24h, do not appear in the output.
const std::vector<std::string> kKeys = {
    "active_positions",  "trades_24h",           "net_pnl_24h",          "win_rate_24h",
    "perf_windows",      "bear_count_raw",       "bear_count_effective", "cycles_24h",
    "system_health",     "system_health_reason", "errors_24h",           "warnings_24h",
    "llm_fallbacks_24h", "cycle_failures_24h",   "cycle_failure_streak", "main_loop_error_streak",
    "data_quality",      "resilience_engaged",   "trade_flow_health",    "source_health",
    "honest_performance"};

std::vector<std::string> keys(const Value& record) {
  std::vector<std::string> out;
  for (auto it = record.begin(); it != record.end(); ++it) out.push_back(it.key());
  return out;
}

// One performance window with sample n. Only n and net vary between windows; win_rate and the
// other averages are fixed.
Value window(std::int64_t n, double net) {
  return {{"n", n},         {"wins", n},        {"losses", 0},          {"win_rate", 0.75},
          {"avg_win", 1.5}, {"avg_loss", -1.0}, {"profit_factor", 2.0}, {"net_pnl", net}};
}

// An available, reconciled record whose 24h sample is the argument; the other windows have n of
// 40, 20 and 12. In these tests a 24h sample of 3 gets gated and 12 does not.
Value available_perf(std::int64_t n_24h) {
  Value perf = {{"available", true}, {"basis", "reconciled"}, {"reconciliation_delta", nullptr}};
  perf["windows"] = {{"all_time", window(40, 90.0)},
                     {"30d", window(20, 30.0)},
                     {"7d", window(12, 12.5)},
                     {"24h", window(n_24h, 4.25)}};
  perf["closed_trades"] = 40;
  return perf;
}

// Fixed trade-flow and source values that status records are expected to carry verbatim.
const Value kTradeFlow = Value::parse(R"({"status": "ok", "alarm": false})");
const Value kSources =
    Value::parse(R"([{"name": "s", "status": "ok", "http": 200, "detail": ""}])");

TEST(BuildStatus, EmptyInputsGiveTheDefaultsInOrder) {
  TempDir dir;
  // Passing cycles_24h as 0 stops cycle files from being counted. With nothing on disk and empty
  // log health, health is "unknown" with an empty reason and every count is 0.
  const Value status =
      build_status(dir.path(), Value::object(), kTradeFlow, kSources, {.cycles_24h = 0});
  EXPECT_EQ(keys(status), kKeys);
  EXPECT_EQ(status.dump(),
            R"({"active_positions":0,"trades_24h":0,"net_pnl_24h":0,"win_rate_24h":0,)"
            R"("perf_windows":{},"bear_count_raw":0,"bear_count_effective":0,"cycles_24h":0,)"
            R"("system_health":"unknown","system_health_reason":"","errors_24h":0,)"
            R"("warnings_24h":0,"llm_fallbacks_24h":0,"cycle_failures_24h":0,)"
            R"("cycle_failure_streak":0,"main_loop_error_streak":0,"data_quality":0,)"
            R"("resilience_engaged":0,"trade_flow_health":{"status":"ok","alarm":false},)"
            R"("source_health":[{"name":"s","status":"ok","http":200,"detail":""}],)"
            R"("honest_performance":{}})");
}

TEST(BuildStatus, LogHealthValuesArePassedOnUnchanged) {
  TempDir dir;
  // The values are deliberately of mixed types: null, a fraction and a numeric string. They are
  // copied as given, with no conversion.
  const Value log_health = Value::parse(R"({
    "system_health": "degraded", "system_health_reason": "errors_24h=14", "bear_count_raw": 2,
    "bear_count_effective": 1, "errors_24h": 14, "warnings_24h": null, "criticals_24h": 3,
    "llm_fallbacks_24h": 1.5, "cycle_failures_24h": "2"})");
  const Value status =
      build_status(dir.path(), log_health, kTradeFlow, Value::array(), {.cycles_24h = 7});
  EXPECT_EQ(keys(status), kKeys);
  EXPECT_EQ(status["system_health"], "degraded");
  EXPECT_EQ(status["system_health_reason"], "errors_24h=14");
  EXPECT_EQ(status["bear_count_raw"], 2);
  EXPECT_TRUE(status["warnings_24h"].is_null());
  EXPECT_EQ(status["llm_fallbacks_24h"], 1.5);
  EXPECT_EQ(status["cycle_failures_24h"], "2");
  EXPECT_EQ(status["cycles_24h"], 7);
  EXPECT_FALSE(status.contains("criticals_24h"));
}

TEST(BuildStatus, CountsCyclesOnlyWhenNotGiven) {
  TempDir dir;
  // Only the first file's name stamp falls within 24 hours of the as_of used below; the second is
  // about a month earlier.
  dir.write("data/pellam/cycles/20250302_110000_a.json", "{}");
  dir.write("data/pellam/cycles/20250201_110000_b.json", "{}");
  const Value given = build_status(dir.path(), Value::object(), kTradeFlow, Value::array(),
                                   {.as_of = "2025-03-02T12:00:00Z", .cycles_24h = 0});
  // An explicit 0 wins even though one file qualifies; counting happens only when the option is
  // left unset.
  EXPECT_EQ(given["cycles_24h"], 0);
  const Value counted = build_status(dir.path(), Value::object(), kTradeFlow, Value::array(),
                                     {.as_of = "2025-03-02T12:00:00Z"});
  EXPECT_EQ(counted["cycles_24h"], 1);
}

TEST(BuildStatus, ActivePositionsAreNonBlankLines) {
  struct Case {
    const char* name;
    std::string content;
    std::int64_t positions;
  };
  // In the crlf case, a, b, c and d are split by CRLF, CR and then two multibyte breaks in a row.
  // That pair leaves an empty line between c and d, which is skipped, so the count is 4. A last
  // line without a line end still counts, and it need not be JSON.
  const Case cases[] = {
      {"blank_lines_skipped", "a\n\n   \nb\n", 2},
      {"only_blank", "\n \n\t\n", 0},
      {"no_final_line_end", "{\"id\": 1}\nnot json", 2},
      {"crlf_and_unicode_breaks",
       "a\r\nb\rc\xe2\x80\xa8\xc2\x85"
       "d",
       4},
      // The target may be halfway through writing a line: a bad byte is no reason to stop.
      {"undecodable_byte", "{\"id\": 1}\n{\"id\": \xff}\n", 2},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.write(kActive, c.content);
    // The capture confirms that none of these inputs, including the undecodable byte, logs
    // anything.
    log::LogCapture capture;
    const Value status =
        build_status(dir.path(), Value::object(), kTradeFlow, Value::array(), {.cycles_24h = 0});
    EXPECT_EQ(status["active_positions"], c.positions) << c.name;
    EXPECT_TRUE(capture.records().empty()) << c.name;
  }
}

TEST(BuildStatus, UnreadableOpenRecommendationsCountZeroWithOneWarning) {
  TempDir dir;
  // Reading a directory fails, so the count falls back to 0 and exactly one warning is logged on
  // the engine logger.
  fs::create_directories(dir / kActive);  // a folder where the file should be
  log::LogCapture capture;
  const Value status =
      build_status(dir.path(), Value::object(), kTradeFlow, Value::array(), {.cycles_24h = 0});
  EXPECT_EQ(status["active_positions"], 0);
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].logger, "veltrane.engine");
  EXPECT_EQ(records[0].level, log::Level::kWarning);
  EXPECT_TRUE(records[0].message.starts_with(
      "Korvo: open recommendations unreadable, counting 0 active positions: "))
      << records[0].message;
}

TEST(BuildStatus, ReconciledFiguresComeFromTheGatedWindows) {
  TempDir dir;
  struct Case {
    std::int64_t n_24h;
    Value win_rate_24h;
  };
  // With a 24h sample of 3, win_rate_24h becomes the marker "INSUFFICIENT_SAMPLE", while trades
  // and net P&L still come through. A sample of 12 gives the plain 0.75.
  const Case cases[] = {{3, "INSUFFICIENT_SAMPLE"}, {12, 0.75}};
  for (const Case& c : cases) {
    const Value honest = available_perf(c.n_24h);
    const std::string before = honest.dump();
    const Value status = build_status(dir.path(), Value::object(), kTradeFlow, Value::array(),
                                      {.honest_perf = honest, .cycles_24h = 0});
    EXPECT_EQ(status["trades_24h"], c.n_24h);
    EXPECT_EQ(status["net_pnl_24h"], 4.25);
    EXPECT_EQ(status["win_rate_24h"], c.win_rate_24h);
    // perf_windows is the same gated copy that honest_performance holds, not the raw input
    // windows.
    EXPECT_EQ(status["perf_windows"], status["honest_performance"]["windows"]);
    EXPECT_EQ(status["perf_windows"]["all_time"]["win_rate"], 0.75);
    EXPECT_EQ(status["honest_performance"]["closed_trades"], 40);
    EXPECT_EQ(honest.dump(), before) << "the input record is not changed";
  }
}

TEST(BuildStatus, UnavailableOrWindowlessPerformanceGivesNoFigures) {
  TempDir dir;
  // Both an unavailable record and an available record without windows give zero figures and empty
  // windows. honest_performance is then the input as it was.
  const Value unavailable =
      Value::parse(R"({"available": false, "reason": "no_reconciliation_provider"})");
  Value no_windows = available_perf(12);
  no_windows.erase("windows");
  for (const Value& honest : {unavailable, no_windows}) {
    const Value status = build_status(dir.path(), Value::object(), kTradeFlow, Value::array(),
                                      {.honest_perf = honest, .cycles_24h = 0});
    EXPECT_EQ(status["trades_24h"], 0);
    EXPECT_EQ(status["net_pnl_24h"], 0);
    EXPECT_EQ(status["win_rate_24h"], 0);
    EXPECT_EQ(status["perf_windows"], Value::object());
    EXPECT_EQ(status["honest_performance"], honest);
  }
}

TEST(GatedHonestPerf, GatesOnlyAvailableWindowMaps) {
  // Null and an empty object both give an empty object.
  EXPECT_EQ(gated_honest_perf(nullptr), Value::object());
  EXPECT_EQ(gated_honest_perf(Value::object()), Value::object());

  // The 24h window (n 3) has profit_factor replaced by the marker, but net_pnl is kept. The 7d
  // window (n 12) is left as it was, and the top-level keys keep their order.
  const Value gated = gated_honest_perf(available_perf(3));
  EXPECT_EQ(gated["windows"]["24h"]["profit_factor"], "INSUFFICIENT_SAMPLE");
  EXPECT_EQ(gated["windows"]["24h"]["net_pnl"], 4.25);
  EXPECT_EQ(gated["windows"]["7d"]["profit_factor"], 2.0);
  EXPECT_EQ(keys(gated), keys(available_perf(3)));

  // Not available, or windows that are not a map: copied as they are.
  Value off = available_perf(3);
  off["available"] = false;
  EXPECT_EQ(gated_honest_perf(off), off);
  Value null_windows = available_perf(3);
  null_windows["windows"] = nullptr;
  EXPECT_EQ(gated_honest_perf(null_windows), null_windows);
}

}  // namespace
}  // namespace veltrane::engine::detail
