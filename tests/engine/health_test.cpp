/*
 * Checks the health helpers. count_cycles_24h counts cycle files under data/pellam/cycles whose
 * name stamps fall in the 24 hours ending at as_of. count_sources_down counts failing source
 * results. reclassify_log_health rewrites the system_health verdict of a log record in place from
 * its criticals, the trade-flow alarm and the sources that are down. compute_trade_flow_health
 * turns window counts into whole numbers and asks the activity provider held in the adapters
 * context for a verdict. The TradeFlow fixture resets that context after each test, so a recording
 * provider never reaches later tests.
 */
#include "veltrane/engine/health.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "veltrane/adapters/adapters.h"
#include "veltrane/base/error.h"
#include "veltrane/base/time.h"

namespace veltrane::engine {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// ---- cycle count ----

TempDir& with_cycles(TempDir& dir, const std::vector<std::string>& names) {
  // The directory is created first, so it exists even when names is empty; the helper returns the
  // same TempDir so it can be used inline.
  fs::create_directories(dir / "data/pellam/cycles");
  for (const std::string& name : names) dir.write("data/pellam/cycles/" + name, "{}");
  return dir;
}

// Both ends of the window count: the stamp exactly 24 hours before as_of and the stamp equal to
// as_of are inside, while stamps one second outside either end are not. That gives 2.
TEST(CountCycles24h, WindowEndsAreBothIncluded) {
  TempDir dir;
  with_cycles(dir, {"20250301_120000_a.json", "20250302_120000_b.json", "20250301_115959_c.json",
                    "20250302_120001_d.json"});
  EXPECT_EQ(detail::count_cycles_24h(dir.path(), {.as_of = "2025-03-02T12:00:00Z"}), 2);
}

// Nine .json names without a valid stamp each count. notes.txt and the upper-case .JSON suffix are
// not counted, and the old valid stamp falls outside the window. The in-window directory below
// adds one, which makes 10.
TEST(CountCycles24h, NamesWithoutAValidStampAlwaysCount) {
  TempDir dir;
  with_cycles(dir, {
                       "cycle.json",              // no stamp
                       "20250302_1200_x.json",    // short time
                       "20250302_120000.json",    // no underscore after the stamp
                       "20251302_120000_x.json",  // month 13
                       "20250230_120000_x.json",  // 30 February
                       "20250301_240000_x.json",  // hour 24
                       "20250301_120060_x.json",  // second 60
                       "00000301_120000_x.json",  // year 0
                       "2025\xd9\xa0"
                       "301_120000_x.json",         // a digit that is not ASCII
                       "notes.txt",                 // not looked at
                       "20250302_110000_ok.JSON",   // case matters
                       "19990101_000000_old.json",  // a valid stamp outside the window
                   });
  // This directory name carries a valid stamp one hour before as_of, so it lies inside the window.
  fs::create_directory(dir / "data/pellam/cycles/20250302_110000_dir.json");
  // The directory entry above counts like a file.
  EXPECT_EQ(detail::count_cycles_24h(dir.path(), {.as_of = "2025-03-02T12:00:00Z"}), 10);
}

// A missing cycles path gives 0, and so does a regular file at that path; neither case throws.
TEST(CountCycles24h, NoCyclesDirectoryGivesZero) {
  TempDir dir;
  EXPECT_EQ(detail::count_cycles_24h(dir.path(), {.as_of = "2025-03-02T12:00:00Z"}), 0);
  dir.write("data/pellam/cycles", "a file, not a folder");
  EXPECT_EQ(detail::count_cycles_24h(dir.path(), {.as_of = "2025-03-02T12:00:00Z"}), 0);
}

// An empty, unparseable or out-of-range as_of falls back to the current clock. Only the file
// stamped one hour ago is then inside; the one from 25 hours ago and the fixed stamp are not. The
// padded as_of with a +01:00 offset is trimmed and converted to 12:00 UTC, so only the fixed
// stamp, sitting at the window's end, counts.
TEST(CountCycles24h, WithoutAUsableStampTheWindowEndsNow) {
  // Names are built from the clock at test time, so the fallback window holds exactly one of them.
  const time::Instant now = time::now_utc();
  const std::string recent =
      time::format_utc(time::Instant{now.micros - time::kMicrosPerHour}, "%Y%m%d_%H%M%S") +
      "_recent.json";
  const std::string yesterday =
      time::format_utc(time::Instant{now.micros - 25 * time::kMicrosPerHour}, "%Y%m%d_%H%M%S") +
      "_old.json";
  TempDir dir;
  with_cycles(dir, {recent, yesterday, "20250302_120000_fixed.json"});
  for (const char* as_of : {"", "not a time", "2025-13-01T00:00:00Z"}) {
    EXPECT_EQ(detail::count_cycles_24h(dir.path(), {.as_of = as_of}), 1) << '"' << as_of << '"';
  }
  EXPECT_EQ(detail::count_cycles_24h(dir.path(), {.as_of = " 2025-03-02T13:00:00+01:00 "}), 1);
}

// ---- sources down ----

TEST(CountSourcesDown, OnlyAuthFailAndErrorCount) {
  // Only the exact statuses auth_fail and error count, so the upper-case ERROR does not. Items
  // without a status, bare strings and arrays are skipped, while an object with no name still
  // counts. The result is 3: a, b and the last item.
  const Value results = Value::parse(R"([
    {"name": "a", "status": "auth_fail"}, {"name": "b", "status": "error"},
    {"name": "c", "status": "no_key"}, {"name": "d", "status": "ok"},
    {"name": "e", "status": "disabled"}, {"name": "f", "status": "ERROR"},
    {"name": "g"}, "error", ["error"], {"status": "error"}
  ])");
  EXPECT_EQ(detail::count_sources_down(results), 3);
  EXPECT_EQ(detail::count_sources_down(Value::array()), 0);
  // A null results value counts as no sources and gives 0.
  EXPECT_EQ(detail::count_sources_down(nullptr), 0);
}

// ---- reclassification ----

Value healthy_log() {
  // A record already judged healthy with every counter at zero. Only the start of the reason is
  // checked later, so the code may append text to it.
  return Value::parse(R"({
    "system_health": "healthy", "system_health_reason": "clean health window",
    "bear_count_raw": 0, "bear_count_effective": 0, "errors_24h": 0, "warnings_24h": 0,
    "criticals_24h": 0, "llm_fallbacks_24h": 0, "cycle_failures_24h": 0,
    "cycle_failure_streak": 0, "main_loop_error_streak": 0, "data_quality": 0,
    "resilience_engaged": 0
  })");
}

// kTwoDown yields "source down: 2": auth_fail and error count, no_key does not.
const Value kAlarm = Value::parse(R"({"status": "stall", "alarm": true})");
const Value kTwoDown =
    Value::parse(R"([{"status": "auth_fail"}, {"status": "error"}, {"status": "no_key"}])");

TEST(ReclassifyLogHealth, PrecedenceOfCriticalsAlarmAndSourcesDown) {
  struct Case {
    const char* name;
    std::int64_t criticals;
    Value trade_flow;
    Value sources;
    const char* state;
    const char* reason;
  };
  // Precedence is criticals first, then the STALL alarm, then sources down. A null trade flow with
  // null sources, or an alarm of false, leaves the record healthy.
  const Case cases[] = {
      {"alarm", 0, kAlarm, Value::array(), "unhealthy", "trade_flow STALL alarm"},
      {"sources", 0, Value::object(), kTwoDown, "unhealthy", "source down: 2 (auth_fail/error)"},
      {"alarm_beats_sources", 0, kAlarm, kTwoDown, "unhealthy", "trade_flow STALL alarm"},
      {"criticals_beat_both", 1, kAlarm, kTwoDown, "unhealthy", "criticals_24h=1"},
      {"no_trade_flow", 0, nullptr, nullptr, "healthy", nullptr},
      {"alarm_false", 0, Value::parse(R"({"alarm": false})"), Value::array(), "healthy", nullptr},
  };
  for (const Case& c : cases) {
    Value log_health = healthy_log();
    log_health["criticals_24h"] = c.criticals;
    Value& out = reclassify_log_health(log_health, c.trade_flow, c.sources);
    // The function returns a reference to the record it was given, not to a copy.
    EXPECT_EQ(&out, &log_health) << c.name;
    EXPECT_EQ(log_health["system_health"], c.state) << c.name;
    if (c.reason) {
      EXPECT_EQ(log_health["system_health_reason"], c.reason) << c.name;
    } else {
      EXPECT_TRUE(
          log_health["system_health_reason"].get<std::string>().starts_with("clean health window"))
          << c.name;
    }
    // The verdict is written in place: the two keys keep their positions.
    EXPECT_EQ(log_health.begin().key(), "system_health") << c.name;
    EXPECT_EQ(std::next(log_health.begin()).key(), "system_health_reason") << c.name;
  }
}

// An unknown verdict is left byte-for-byte unchanged, even with an alarm, two sources down and a
// cycles_24h option passed.
TEST(ReclassifyLogHealth, UnknownIsLeftAlone) {
  Value log_health = Value::parse(
      R"({"system_health": "unknown", "system_health_reason": "log file missing/unreadable"})");
  const std::string before = log_health.dump();
  reclassify_log_health(log_health, kAlarm, kTwoDown, {.cycles_24h = 5});
  EXPECT_EQ(log_health.dump(), before);
}

TEST(ReclassifyLogHealth, CountersAreReadAsWholeNumbers) {
  // Without system_health the record is classified, and the verdict keys are appended.
  Value log_health = Value::parse(R"({"errors_24h": 2.7, "warnings_24h": null,
                                      "criticals_24h": "0", "cycle_failure_streak": true})");
  reclassify_log_health(log_health, nullptr, nullptr);
  EXPECT_EQ(log_health["system_health"], "healthy");
  // Both verdict keys are appended at the end, with the reason last.
  auto it = log_health.end();
  EXPECT_EQ((--it).key(), "system_health_reason");
  EXPECT_EQ((--it).key(), "system_health");

  // A string that is not a number raises ValueError, while an array raises TypeError.
  Value bad = healthy_log();
  bad["errors_24h"] = "abc";
  EXPECT_THROW(reclassify_log_health(bad, nullptr, nullptr), ValueError);
  bad["errors_24h"] = Value::array({1});
  EXPECT_THROW(reclassify_log_health(bad, nullptr, nullptr), TypeError);
}

// ---- trade flow ----

// Remembers what it was asked, answers with a fixed verdict.
class RecordingActivity : public adapters::ActivityProvider {
 public:
  // Keeps the 7-day count it was handed and answers with a fixed rate of 3.5 per day.
  double compute_run_rate_per_day(const Value& events_7d) override {
    week = events_7d;
    return 3.5;
  }
  // Stores the three arguments in call order, so the test can compare them with one dump.
  Value evaluate(const Value& events_24h, const Value& run_rate,
                 const Value& block_level) override {
    asked = Value::array({events_24h, run_rate, block_level});
    return Value::parse(R"({"status": "ok"})");
  }
  void log(const Value&) override {}
  Value week;
  Value asked;
};

class TradeFlow : public ::testing::Test {
 protected:
  // Restores the default adapters context, so the recording provider set in a test never outlives
  // it.
  void TearDown() override { adapters::reset_context(); }
};

TEST_F(TradeFlow, PassesWholeNumberCountsToTheProvider) {
  auto provider = std::make_shared<RecordingActivity>();
  adapters::set_context({.activity = provider});
  const Value windows =
      Value::parse(R"({"24h": {"closed_trades": 2.9}, "7d": {"closed_trades": "14"}, "30d": {}})");
  const Value log_health = Value::parse(R"({"bear_count_effective": 1})");
  // The 24-hour count 2.9 arrives as 2 and the 7-day "14" as 14. The block level comes from
  // bear_count_effective, here 1. The provider's verdict is returned unchanged.
  EXPECT_EQ(compute_trade_flow_health(windows, log_health).dump(), R"({"status":"ok"})");
  EXPECT_EQ(provider->week.dump(), "14");
  EXPECT_EQ(provider->asked.dump(), "[2,3.5,1]");

  // A null 24-hour window, a missing 7-day window and an empty log record all give zeros.
  compute_trade_flow_health(Value::parse(R"({"24h": null})"), Value::object());
  EXPECT_EQ(provider->week.dump(), "0");
  EXPECT_EQ(provider->asked.dump(), "[0,3.5,0]");
}

// With the default provider, 21 trades over 7 days is a rate of 3.0 per day. No trades in the last
// 24 hours is then judged a stall, with the alarm raised.
TEST_F(TradeFlow, DefaultProviderCallsAStall) {
  const Value windows =
      Value::parse(R"({"24h": {"closed_trades": 0}, "7d": {"closed_trades": 21}})");
  const Value health = compute_trade_flow_health(windows, Value::object());
  EXPECT_EQ(health["status"], "stall");
  EXPECT_EQ(health["alarm"], true);
  EXPECT_EQ(health["run_rate_7d_per_day"], 3.0);
}

}  // namespace
}  // namespace veltrane::engine
