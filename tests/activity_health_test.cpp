#include "veltrane/activity_health.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "veltrane/base/error.h"
#include "veltrane/base/json.h"
#include "veltrane/base/log.h"

namespace veltrane::activity_health {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(ComputeRunRate, DividesTheClampedCountBySeven) {
  struct Case {
    Value trades_7d;
    double expected;
  };
  const Case cases[] = {
      {14, 2.0},
      {15, 15 / 7.0},
      {0, 0.0},
      {-3, 0.0},
      {7.9, 1.0},
      {true, 1 / 7.0},
      {" 21 ", 3.0},
      {"21.0", 0.0},
      {"x", 0.0},
      {Value(), 0.0},
      {Value::array({14}), 0.0},
      {kNaN, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trades_7d.dump());
    EXPECT_EQ(compute_run_rate_per_day(c.trades_7d), c.expected);
  }
  EXPECT_THROW(compute_run_rate_per_day(kInf), OverflowError);
  EXPECT_THROW(compute_run_rate_per_day(-kInf), OverflowError);
  EXPECT_THROW(compute_run_rate_per_day("99999999999999999999"), OverflowError);
}

// The whole record, in key order, as one JSON line.
std::string record(const Value& trades_24h, const Value& rate, const Value& bear) {
  return json::dumps(evaluate(trades_24h, rate, bear));
}

TEST(Evaluate, BuildsTheVerdictRecord) {
  struct Case {
    Value trades_24h, rate, bear;
    const char* expected;
  };
  const Case cases[] = {
      // One trade is fine whatever the rate; the full block still shows.
      {1, 50.0, 5,
       R"({"status": "ok", "trades_24h": 1, "run_rate_7d_per_day": 50.0, "bear_count_effective": 5, "full_block": true, "alarm": false})"},
      {0, 10.0, 3,
       R"({"status": "quiet", "trades_24h": 0, "run_rate_7d_per_day": 10.0, "bear_count_effective": 3, "full_block": true, "alarm": false})"},
      {0, 2.0, 2,
       R"({"status": "ok", "trades_24h": 0, "run_rate_7d_per_day": 2.0, "bear_count_effective": 2, "full_block": false, "alarm": false})"},
      // Tested on the unrounded rate, shown rounded.
      {0, 2.001, 2,
       R"({"status": "stall", "trades_24h": 0, "run_rate_7d_per_day": 2.0, "bear_count_effective": 2, "full_block": false, "alarm": true})"},
      {0, 15 / 7.0, 0,
       R"({"status": "stall", "trades_24h": 0, "run_rate_7d_per_day": 2.14, "bear_count_effective": 0, "full_block": false, "alarm": true})"},
      {-4, 1.0, -2,
       R"({"status": "ok", "trades_24h": 0, "run_rate_7d_per_day": 1.0, "bear_count_effective": -2, "full_block": false, "alarm": false})"},
      {"5", 9.0, 0,
       R"({"status": "ok", "trades_24h": 5, "run_rate_7d_per_day": 9.0, "bear_count_effective": 0, "full_block": false, "alarm": false})"},
      {"5.0", 9.0, 0,
       R"({"status": "stall", "trades_24h": 0, "run_rate_7d_per_day": 9.0, "bear_count_effective": 0, "full_block": false, "alarm": true})"},
      {Value(), 9.0, "3",
       R"({"status": "quiet", "trades_24h": 0, "run_rate_7d_per_day": 9.0, "bear_count_effective": 3, "full_block": true, "alarm": false})"},
      {0, "fast", 0,
       R"({"status": "ok", "trades_24h": 0, "run_rate_7d_per_day": 0.0, "bear_count_effective": 0, "full_block": false, "alarm": false})"},
      {0, Value(), 0,
       R"({"status": "ok", "trades_24h": 0, "run_rate_7d_per_day": 0.0, "bear_count_effective": 0, "full_block": false, "alarm": false})"},
      {0, " 2.5e0 ", 0,
       R"({"status": "stall", "trades_24h": 0, "run_rate_7d_per_day": 2.5, "bear_count_effective": 0, "full_block": false, "alarm": true})"},
      {0, "inf", 0,
       R"({"status": "stall", "trades_24h": 0, "run_rate_7d_per_day": Infinity, "bear_count_effective": 0, "full_block": false, "alarm": true})"},
      // NaN never compares above the floor.
      {0, kNaN, 0,
       R"({"status": "ok", "trades_24h": 0, "run_rate_7d_per_day": NaN, "bear_count_effective": 0, "full_block": false, "alarm": false})"},
      {true, true, 2.9,
       R"({"status": "ok", "trades_24h": 1, "run_rate_7d_per_day": 1.0, "bear_count_effective": 2, "full_block": false, "alarm": false})"},
      // Half-even on the stored value: 2.675 is stored just below, 0.125 is an exact tie.
      {0, 2.675, 0,
       R"({"status": "stall", "trades_24h": 0, "run_rate_7d_per_day": 2.67, "bear_count_effective": 0, "full_block": false, "alarm": true})"},
      {0, 0.125, 0,
       R"({"status": "ok", "trades_24h": 0, "run_rate_7d_per_day": 0.12, "bear_count_effective": 0, "full_block": false, "alarm": false})"},
      {0, 1, kNaN,
       R"({"status": "ok", "trades_24h": 0, "run_rate_7d_per_day": 1.0, "bear_count_effective": 0, "full_block": false, "alarm": false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trades_24h.dump() + " " + json::dumps(c.rate) + " " + json::dumps(c.bear));
    EXPECT_EQ(record(c.trades_24h, c.rate, c.bear), c.expected);
  }
}

TEST(Evaluate, OutOfRangeCountsRaise) {
  struct Case {
    Value trades_24h, rate, bear;
  };
  const Case cases[] = {
      {kInf, 1.0, 0},
      {0, 1.0, -kInf},
      {1e300, 1.0, 0},
      // A whole number in text is still a number, however long; it is not a bad text.
      {"99999999999999999999", 9.0, 0},
      {0, 9.0, " -9_223_372_036_854_775_809 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::dumps(c.trades_24h) + " " + json::dumps(c.bear));
    EXPECT_THROW(evaluate(c.trades_24h, c.rate, c.bear), OverflowError);
  }
  // The edges of the range still convert.
  EXPECT_EQ(evaluate("9223372036854775807", 9.0, "-9223372036854775808")["trades_24h"],
            std::numeric_limits<std::int64_t>::max());
}

TEST(FormatLogLine, PicksTheLineByStatus) {
  struct Case {
    Value health;
    const char* expected;
  };
  const Case cases[] = {
      {{{"status", "ok"}, {"trades_24h", 3}, {"run_rate_7d_per_day", 1.43}},
       "TRADE_FLOW_OK: 3 trades in 24h (7d run-rate 1.43/day)"},
      {{{"status", "stall"}}, "TRADE_FLOW_STALL: 0 trades in 24h against 7d run-rate of 0.00/day"},
      {{{"status", "stall"}, {"trades_24h", 9}, {"run_rate_7d_per_day", 2.675}},
       "TRADE_FLOW_STALL: 0 trades in 24h against 7d run-rate of 2.67/day"},
      {{{"status", "quiet"}, {"trades_24h", 4}, {"bear_count_effective", -1}},
       "TRADE_FLOW_QUIET: 0 trades in 24h, bear_count=-1 (expected)"},
      {Value::object(), "TRADE_FLOW_OK: 0 trades in 24h (7d run-rate 0.00/day)"},
      {{{"status", Value()}, {"trades_24h", "7"}, {"run_rate_7d_per_day", "2.5"}},
       "TRADE_FLOW_OK: 7 trades in 24h (7d run-rate 2.50/day)"},
      {{{"status", "STALL"}, {"trades_24h", 2.9}, {"run_rate_7d_per_day", true}},
       "TRADE_FLOW_OK: 2 trades in 24h (7d run-rate 1.00/day)"},
      {{{"status", "ok"}, {"run_rate_7d_per_day", kNaN}},
       "TRADE_FLOW_OK: 0 trades in 24h (7d run-rate nan/day)"},
      {{{"status", "stall"}, {"run_rate_7d_per_day", 0.125}},
       "TRADE_FLOW_STALL: 0 trades in 24h against 7d run-rate of 0.12/day"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::dumps(c.health));
    EXPECT_EQ(format_log_line(c.health), c.expected);
  }
}

TEST(FormatLogLine, PresentEntriesThatDoNotConvertRaise) {
  struct Case {
    Value health;
    const char* type;
  };
  const Case cases[] = {
      {{{"status", "ok"}, {"trades_24h", Value()}}, "TypeError"},
      {{{"status", "quiet"}, {"bear_count_effective", Value::array()}}, "TypeError"},
      {{{"status", "stall"}, {"run_rate_7d_per_day", Value()}}, "TypeError"},
      {{{"status", "ok"}, {"trades_24h", "many"}}, "ValueError"},
      {{{"status", "ok"}, {"trades_24h", "2.5"}}, "ValueError"},
      {{{"status", "ok"}, {"trades_24h", kNaN}}, "ValueError"},
      {{{"status", "ok"}, {"run_rate_7d_per_day", "fast"}}, "ValueError"},
      {{{"status", "ok"}, {"bear_count_effective", kInf}}, "OverflowError"},
      {{{"status", "ok"}, {"trades_24h", "18446744073709551616"}}, "OverflowError"},
      {Value::array(), "TypeError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::dumps(c.health));
    veltrane::log::LogCapture capture;
    try {
      log_trade_flow_health(c.health);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_STREQ(e.type_name(), c.type);
    }
    EXPECT_TRUE(capture.records().empty());
  }
}

TEST(LogTradeFlowHealth, WarnsOnlyWhenTheAlarmIsSet) {
  struct Case {
    Value health;
    veltrane::log::Level level;
    const char* message;
  };
  const Case cases[] = {
      {evaluate(0, 15 / 7.0, 0), veltrane::log::Level::kWarning,
       "TRADE_FLOW_STALL: 0 trades in 24h against 7d run-rate of 2.14/day"},
      {evaluate(0, 9.0, 4), veltrane::log::Level::kInfo,
       "TRADE_FLOW_QUIET: 0 trades in 24h, bear_count=4 (expected)"},
      {evaluate(12, 1.0, 0), veltrane::log::Level::kInfo,
       "TRADE_FLOW_OK: 12 trades in 24h (7d run-rate 1.00/day)"},
      // The level follows alarm, not status.
      {{{"status", "stall"}, {"alarm", false}},
       veltrane::log::Level::kInfo,
       "TRADE_FLOW_STALL: 0 trades in 24h against 7d run-rate of 0.00/day"},
      {{{"status", "ok"}, {"alarm", true}},
       veltrane::log::Level::kWarning,
       "TRADE_FLOW_OK: 0 trades in 24h (7d run-rate 0.00/day)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    veltrane::log::LogCapture capture;
    log_trade_flow_health(c.health);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].logger, "veltrane.activity_health");
    EXPECT_EQ(records[0].level, c.level);
    EXPECT_EQ(records[0].message, c.message);
  }
}

TEST(EvaluateAndLog, ReturnsTheRecordItLogged) {
  veltrane::log::LogCapture capture;
  const Value health = evaluate_and_log(0, 2.5, 0);
  EXPECT_EQ(health, evaluate(0, 2.5, 0));
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, veltrane::log::Level::kWarning);
  EXPECT_EQ(records[0].message,
            "TRADE_FLOW_STALL: 0 trades in 24h against 7d run-rate of 2.50/day");
}

}  // namespace
}  // namespace veltrane::activity_health
