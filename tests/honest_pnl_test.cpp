/*
 * These tests cover honest_performance, which turns the closed positions from the registered
 * reconciliation provider into a summary and four P&L windows, and the gating helpers that hide
 * ratio fields when a window's sample is too small. FakeProvider stands in for the provider. It
 * logs each call in order and can be made to throw at any of its three steps. From the recorded
 * calls, honest_performance first points the provider at the repo root, then reads all closed
 * positions, then asks for a reconciliation delta over them. The fixture registers each fake
 * through adapters::set_context and resets the context after every test, so no provider carries
 * over between tests.
 */
#include "veltrane/honest_pnl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "veltrane/adapters/adapters.h"
#include "veltrane/base/error.h"
#include "veltrane/base/json.h"
#include "veltrane/base/log.h"

namespace veltrane::honest_pnl {
namespace {

using adapters::ReconciliationProvider;

// The as_of stamp that run uses by default; every window bound in these tests is measured back
// from this instant.
constexpr const char* kAnchor = "2026-03-10T12:00:00Z";

// Builds a closed-position record holding only the two keys honest_performance reads. Tests pass
// null, empty or wrong-kind values here to reach the skip and failure paths.
Value position(Value pnl, Value closed_at) {
  Value rec = Value::object();
  rec["pnl"] = std::move(pnl);
  rec["closed_at"] = std::move(closed_at);
  return rec;
}

// A provider over a fixed list whose operations can be made to fail; it records what was called.
class FakeProvider : public ReconciliationProvider {
 public:
  explicit FakeProvider(std::vector<Value> closed) : closed_(std::move(closed)) {}

  // Without a history cap the call records "read:none", and the failure cases expect exactly that,
  // so honest_performance asks for the full history. The thrown message carries extra detail that
  // must never show up in a reason or a log line.
  std::vector<Value> read_closed_positions(std::optional<std::int64_t> history_days) override {
    calls.push_back(history_days ? "read:" + std::to_string(*history_days) : "read:none");
    if (fail_read) throw ValueError("database is locked: secret-detail");
    return closed_;
  }
  // The recorded call includes the source and the number of closed records, for example
  // "delta:korvo_honest_pnl:1" for one position, which ties the delta to the list just read.
  std::optional<Value> compute_delta(const std::vector<Value>& closed,
                                     std::string_view source) override {
    calls.push_back("delta:" + std::string(source) + ":" + std::to_string(closed.size()));
    if (fail_delta) throw KeyError("missing column");
    return delta;
  }
  void point_data_dir(const std::filesystem::path& repo_root) override {
    calls.push_back("point:" + repo_root.string());
    if (fail_point) throw FileNotFoundError("no module");
  }

  // Whole sequences are compared, so a missing entry proves that an earlier failure stopped the
  // later steps.
  std::vector<std::string> calls;
  bool fail_point = false, fail_read = false, fail_delta = false;
  // The empty-history test expects this value verbatim under reconciliation_delta.
  std::optional<Value> delta = Value{{"drift", 0.5}};

 private:
  std::vector<Value> closed_;
};

class HonestPerformanceTest : public ::testing::Test {
 protected:
  void TearDown() override { adapters::reset_context(); }

  // Returns the shared handle so a test can arm failures and inspect calls after registration.
  // Installing again replaces the earlier provider.
  std::shared_ptr<FakeProvider> install(std::vector<Value> closed) {
    auto provider = std::make_shared<FakeProvider>(std::move(closed));
    adapters::set_context({.reconciliation = provider});
    return provider;
  }
  // "/srv/target" is the repo root that point_data_dir receives, as in the expected
  // "point:/srv/target" call.
  Value run(Value as_of = kAnchor) {
    return honest_performance("/srv/target", {.as_of = std::move(as_of)});
  }

  // Collects every log record emitted during a test; looped tests clear it per case so each case
  // sees only its own records.
  log::LogCapture capture;
};

TEST_F(HonestPerformanceTest, NoProviderIsUnavailableWithOneInfoLine) {
  adapters::reset_context();
  EXPECT_EQ(json::dumps(run()), R"({"available": false, "reason": "no_reconciliation_provider"})");
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].logger, "veltrane.honest_pnl");
  EXPECT_EQ(records[0].level, log::Level::kInfo);
  EXPECT_EQ(records[0].message,
            "honest-P&L: no reconciliation provider registered; performance reported as "
            "unavailable (no-op), NOT raw.");
}

// Each case arms one failure. A failure while pointing or reading makes the whole result
// unavailable, with a reason built from the error type. A delta failure only nulls
// reconciliation_delta and keeps the figures. Each case logs exactly one warning, and it names the
// error type but never the exception's message.
TEST_F(HonestPerformanceTest, ProviderFailuresNameTheErrorTypeNeverItsMessage) {
  struct Case {
    std::function<void(FakeProvider&)> arm;
    std::string reason;  // empty: still available
    std::string warning;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {[](FakeProvider& p) { p.fail_point = true; },
       "import_failed:FileNotFoundError",
       "honest-P&L: reconciliation provider unavailable (FileNotFoundError); performance will "
       "be reported as unavailable, NOT raw.",
       {"point:/srv/target"}},
      {[](FakeProvider& p) { p.fail_read = true; },
       "compute_failed:ValueError",
       "honest-P&L: closed-book compute failed (ValueError); reporting unavailable.",
       {"point:/srv/target", "read:none"}},
      {[](FakeProvider& p) { p.fail_delta = true; },
       "",
       "honest-P&L: reconciliation_delta compute failed (KeyError); metric omitted this run.",
       {"point:/srv/target", "read:none", "delta:korvo_honest_pnl:1"}},
  };
  for (const auto& c : cases) {
    capture.clear();
    // One position closed inside the windows, so when only the delta fails the result still counts
    // one trade.
    auto provider = install({position(5, "2026-03-10T00:00:00Z")});
    c.arm(*provider);
    const Value result = run();
    EXPECT_EQ(provider->calls, c.calls);
    if (c.reason.empty()) {
      EXPECT_EQ(result["available"], true);
      EXPECT_TRUE(result["reconciliation_delta"].is_null());
      EXPECT_EQ(result["closed_trades"], 1);
    } else {
      EXPECT_EQ(json::dumps(result), R"({"available": false, "reason": ")" + c.reason + R"("})");
    }
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u) << c.warning;
    EXPECT_EQ(records[0].level, log::Level::kWarning);
    EXPECT_EQ(records[0].message, c.warning);
  }
}

// An empty list is still available. Every window holds zeros, with net_pnl written as the integer
// 0 while the ratios are 0.0. Windows come in the order all_time, 30d, 7d, 24h, and the summary
// keys follow a fixed order. Nothing is logged.
TEST_F(HonestPerformanceTest, EmptyHistoryIsAvailableWithIntegerZeroNet) {
  install({});
  Value result = run();
  const std::string empty_window =
      R"({"n": 0, "wins": 0, "losses": 0, "win_rate": 0.0, "avg_win": 0.0, "avg_loss": 0.0, )"
      R"("profit_factor": 0.0, "net_pnl": 0})";
  std::vector<std::string> labels;
  for (const auto& [label, window] : result["windows"].items()) {
    labels.push_back(label);
    EXPECT_EQ(json::dumps(window), empty_window) << label;
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"all_time", "30d", "7d", "24h"}));
  std::vector<std::string> keys;
  for (const auto& [key, value] : result.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"available", "basis", "reconciliation_delta", "windows",
                                            "closed_trades", "wins", "losses", "win_rate",
                                            "net_pnl", "avg_win", "avg_loss"}));
  // With the windows removed, the indented dump checks the summary alone; it has no profit_factor
  // key.
  result.erase("windows");
  EXPECT_EQ(json::dumps(result, {.indent = 2}), R"({
  "available": true,
  "basis": "dashboard_honest_reconciled",
  "reconciliation_delta": {
    "drift": 0.5
  },
  "closed_trades": 0,
  "wins": 0,
  "losses": 0,
  "win_rate": 0.0,
  "net_pnl": 0,
  "avg_win": 0.0,
  "avg_loss": 0.0
})");
  EXPECT_TRUE(capture.records().empty());
}

// 7d spans 168 hours and 30d spans 720 hours back from the anchor. Both ends are inclusive: a
// close exactly 168 hours back counts in 7d, one second earlier does not. Offsets are normalised,
// so 14:00+02:00 is the anchor itself. A close after the anchor counts in no window, not even
// all_time.
TEST_F(HonestPerformanceTest, WindowBoundsAreInclusiveAndLaterClosesCountNowhere) {
  // n per window: all_time, 30d, 7d, 24h
  struct Case {
    const char* closed_at;
    std::vector<int> n;
  };
  const std::vector<Case> cases = {
      {"2026-03-10T12:00:00Z", {1, 1, 1, 1}},       // at the anchor
      {"2026-03-10T12:00:00+00:00", {1, 1, 1, 1}},  // same instant, written with an offset
      {"2026-03-10T14:00:00+02:00", {1, 1, 1, 1}},  // same instant in another zone
      {"2026-03-10T12:00:01Z", {0, 0, 0, 0}},       // one second later
      {"2026-03-03T12:00:00Z", {1, 1, 1, 0}},       // exactly 168 hours back
      {"2026-03-03T11:59:59Z", {1, 1, 0, 0}},
      {"2026-02-08T12:00:00Z", {1, 1, 0, 0}},  // exactly 720 hours back
      {"2026-02-08T11:59:59Z", {1, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    install({position(7, c.closed_at)});
    const Value result = run();
    std::vector<int> n;
    for (const auto& [label, window] : result["windows"].items()) n.push_back(window["n"]);
    EXPECT_EQ(n, c.n) << c.closed_at;
  }
}

// Each record here is dropped without a log line: a pnl_unknown flag, a pnl of zero (integer or
// real) or null, a missing key, and an empty, null or unparseable close time. Only the final pnl
// of 2 survives, giving one trade and a net of 2.
TEST_F(HonestPerformanceTest, SkippedRecordsAreSkippedSilently) {
  Value unknown = position(50, "2026-03-10T00:00:00Z");
  unknown["pnl_unknown"] = true;
  Value missing_pnl = Value::object();
  missing_pnl["closed_at"] = "2026-03-10T00:00:00Z";
  Value missing_close = Value::object();
  missing_close["pnl"] = 3;
  install({unknown, position(0, "2026-03-10T00:00:00Z"), position(nullptr, "2026-03-10T00:00:00Z"),
           position(0.0, "2026-03-10T00:00:00Z"), missing_pnl, missing_close, position(3, ""),
           position(3, nullptr), position(3, "yesterday"), position(2, "2026-03-10T00:00:00Z")});
  const Value result = run();
  EXPECT_EQ(result["closed_trades"], 1);
  EXPECT_EQ(result["net_pnl"], 2);
  EXPECT_TRUE(capture.records().empty());
}

// Worked case {3, -1, -2}: one win and two losses give win_rate 1/3, shown to four places as
// 0.3333. avg_win is 3.0 and avg_loss is -1.5. profit_factor is 3/3 = 1.0, and the net stays the
// integer 0. With no losses profit_factor is Infinity; with no wins it is 0.0. In {0.125, -0.5,
// 0.5}, avg_win 0.3125 shows as 0.31, profit_factor is 0.625/0.5 = 1.25, and the net 0.125 shows
// as 0.12.
TEST_F(HonestPerformanceTest, FiguresRoundingAndNumericKinds) {
  struct Case {
    std::vector<Value> pnls;
    std::string expected;  // the all-time window
  };
  const std::vector<Case> cases = {
      {{10, 5},
       R"({"n": 2, "wins": 2, "losses": 0, "win_rate": 1.0, "avg_win": 7.5, "avg_loss": 0.0, )"
       R"("profit_factor": Infinity, "net_pnl": 15})"},
      {{-4, -2},
       R"({"n": 2, "wins": 0, "losses": 2, "win_rate": 0.0, "avg_win": 0.0, "avg_loss": -3.0, )"
       R"("profit_factor": 0.0, "net_pnl": -6})"},
      {{3, -1, -2},
       R"({"n": 3, "wins": 1, "losses": 2, "win_rate": 0.3333, "avg_win": 3.0, )"
       R"("avg_loss": -1.5, "profit_factor": 1.0, "net_pnl": 0})"},
      // A single real amount makes the net real; 2.675 is stored just below the half.
      {{2, 0.675},
       R"({"n": 2, "wins": 2, "losses": 0, "win_rate": 1.0, "avg_win": 1.34, "avg_loss": 0.0, )"
       R"("profit_factor": Infinity, "net_pnl": 2.67})"},
      {{0.125, -0.5, 0.5},
       R"({"n": 3, "wins": 2, "losses": 1, "win_rate": 0.6667, "avg_win": 0.31, )"
       R"("avg_loss": -0.5, "profit_factor": 1.25, "net_pnl": 0.12})"},
  };
  for (const auto& c : cases) {
    std::vector<Value> closed;
    for (const Value& pnl : c.pnls) closed.push_back(position(pnl, "2026-03-01T00:00:00Z"));
    install(closed);
    const Value result = run();
    EXPECT_EQ(json::dumps(result["windows"]["all_time"]), c.expected);
    // The summary's net_pnl mirrors the all-time window, while profit_factor appears only inside
    // the windows.
    EXPECT_EQ(result["net_pnl"], result["windows"]["all_time"]["net_pnl"]);
    EXPECT_FALSE(result.contains("profit_factor"));
  }
}

// Comparing a close time without a zone to a zoned anchor, or the reverse, fails the whole
// computation with compute_failed:TypeError rather than skipping the record.
TEST_F(HonestPerformanceTest, NaiveAndZonedTimesNeverMeet) {
  // A provider writing close times without a zone against the cycle's zoned stamp.
  install({position(5, "2026-03-10T00:00:00")});
  EXPECT_EQ(run()["reason"], "compute_failed:TypeError");

  // A naive anchor against zoned close times fails the same way.
  install({position(5, "2026-03-10T00:00:00Z")});
  EXPECT_EQ(run("2026-03-10T12:00:00")["reason"], "compute_failed:TypeError");

  // Both naive: compared as written. A date alone is midnight without a zone.
  install({position(5, "2026-03-10T00:00:00"), position(6, "2026-03-09")});
  // With a date-only anchor at midnight, one close sits exactly on the anchor and the other
  // exactly 24 hours back. Since bounds are inclusive, both count in 24h.
  const Value naive = run("2026-03-10");
  EXPECT_EQ(naive["windows"]["all_time"]["n"], 2);
  EXPECT_EQ(naive["windows"]["24h"]["n"], 2);

  // A record skipped before the time comparison does not fail the call.
  install({position(0, "2026-03-10T00:00:00"), position(5, "2026-03-10T00:00:00Z")});
  EXPECT_EQ(run()["closed_trades"], 1);
}

// Unlike the silently skipped records, a record that is an array, a numeric close time, or a pnl
// given as a string or an array fails the whole run as compute_failed:TypeError.
TEST_F(HonestPerformanceTest, MalformedRecordsFailTheComputation) {
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value::array({1, 2}), "compute_failed:TypeError"},
      {position(5, 1741608000), "compute_failed:TypeError"},
      {position("5", "2026-03-10T00:00:00Z"), "compute_failed:TypeError"},
      {position(Value::array({5}), "2026-03-10T00:00:00Z"), "compute_failed:TypeError"},
  };
  for (const auto& [rec, reason] : cases) {
    install({rec});
    EXPECT_EQ(run()["reason"], reason) << rec.dump();
  }
}

// An as_of that does not parse, null or empty falls back to the current UTC time without logging.
// The close an hour before now lands in 24h only under that fallback.
TEST_F(HonestPerformanceTest, UnreadableAsOfMeansNowInUtc) {
  // Closed an hour ago: in the 24-hour window only when the anchor is now.
  const std::string an_hour_ago =
      time::format_stamp(time::Instant{time::now_utc().micros - time::kMicrosPerHour});
  for (const Value& as_of : {Value("not a date"), Value(nullptr), Value("")}) {
    capture.clear();
    install({position(1, an_hour_ago)});
    EXPECT_EQ(run(as_of)["windows"]["24h"]["n"], 1) << as_of.dump();
    EXPECT_TRUE(capture.records().empty());
  }
}

// n 9 is gated while n 10 comes back equal. Together with gating only when n is below the floor,
// this puts SAMPLE_FLOOR at 10. Only the ratio fields become the marker; counts and net_pnl keep
// their values.
TEST(GateTest, RatiosBelowTheFloorBecomeTheMarker) {
  const Value window =
      json::loads(R"({"n": 9, "wins": 5, "losses": 4, "win_rate": 0.5556, "avg_win": 2.0,)"
                  R"( "avg_loss": -1.0, "profit_factor": 2.5, "net_pnl": 6})");
  EXPECT_EQ(json::dumps(gate_insufficient_sample(window)),
            R"({"n": 9, "wins": 5, "losses": 4, "win_rate": "INSUFFICIENT_SAMPLE", )"
            R"("avg_win": "INSUFFICIENT_SAMPLE", "avg_loss": "INSUFFICIENT_SAMPLE", )"
            R"("profit_factor": "INSUFFICIENT_SAMPLE", "net_pnl": 6})");
  EXPECT_EQ(window["win_rate"], 0.5556);  // the input keeps its numbers

  Value ten = window;
  ten["n"] = 10;
  EXPECT_EQ(gate_insufficient_sample(ten), ten);

  struct Case {
    Value n;  // null: key absent
    std::int64_t floor;
    bool gated;
  };
  // A missing n, false and 0 all gate, as does 9.9. The numeric string "12" is read as a count and
  // passes. A floor of 0 never gates.
  const std::vector<Case> cases = {
      {0, SAMPLE_FLOOR, true},
      {nullptr, SAMPLE_FLOOR, true},
      {"12", SAMPLE_FLOOR, false},
      {9.9, SAMPLE_FLOOR, true},
      {false, SAMPLE_FLOOR, true},
      {0, 0, false},
      {0, 1, true},
      {1, 1, false},
  };
  for (const auto& c : cases) {
    Value w = window;
    if (c.n.is_null()) {
      w.erase("n");
    } else {
      w["n"] = c.n;
    }
    EXPECT_EQ(gate_insufficient_sample(w, {.floor = c.floor})["win_rate"].is_string(), c.gated)
        << c.n.dump() << " floor " << c.floor;
  }

  // Only ratio keys that are present are replaced; absent ones are not added.
  Value partial = Value::object();
  partial["n"] = 2;
  partial["win_rate"] = 1.0;
  EXPECT_EQ(json::dumps(gate_insufficient_sample(partial)),
            R"({"n": 2, "win_rate": "INSUFFICIENT_SAMPLE"})");

  // An n that is a non-numeric string raises ValueError, and a window that is not an object raises
  // TypeError.
  Value bad = window;
  bad["n"] = "many";
  EXPECT_THROW(gate_insufficient_sample(bad), ValueError);
  EXPECT_THROW(gate_insufficient_sample(Value::array()), TypeError);
}

// Null or empty input gives an empty object. Otherwise each window keeps its position and is gated
// by its own n: 40 and 12 pass the default floor, while 3 and 0 are gated. Raising the floor to 13
// also gates 30d.
TEST(GateTest, WindowsKeepTheirOrderAndAreGatedEachByItsOwnSample) {
  EXPECT_EQ(gate_windows_for_render(nullptr), Value::object());
  EXPECT_EQ(gate_windows_for_render(Value::object()), Value::object());

  const Value windows =
      json::loads(R"({"all_time": {"n": 40, "win_rate": 0.5}, "30d": {"n": 12, "win_rate": 0.5},)"
                  R"( "7d": {"n": 3, "win_rate": 0.5}, "24h": {"n": 0, "win_rate": 0.0}})");
  EXPECT_EQ(json::dumps(gate_windows_for_render(windows)),
            R"({"all_time": {"n": 40, "win_rate": 0.5}, "30d": {"n": 12, "win_rate": 0.5}, )"
            R"("7d": {"n": 3, "win_rate": "INSUFFICIENT_SAMPLE"}, )"
            R"("24h": {"n": 0, "win_rate": "INSUFFICIENT_SAMPLE"}})");
  EXPECT_EQ(json::dumps(gate_windows_for_render(windows, {.floor = 13})["30d"]),
            R"({"n": 12, "win_rate": "INSUFFICIENT_SAMPLE"})");
}

}  // namespace
}  // namespace veltrane::honest_pnl
