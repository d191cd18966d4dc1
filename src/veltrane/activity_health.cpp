/*
 * Decides whether a day's trade count is ok, quiet or a stall, and renders and logs that decision.
 * evaluate converts its inputs leniently into the health record; format_log_line reads a record
 * back strictly and picks one of three messages by status; log_trade_flow_health picks the level
 * from the record's alarm, and evaluate_and_log runs evaluate then logging.
 */
#include "veltrane/activity_health.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "veltrane/base/error.h"
#include "veltrane/base/log.h"
#include "veltrane/base/number.h"

namespace veltrane::activity_health {

namespace {

const log::Logger& logger() {
  static const log::Logger instance("veltrane.activity_health");
  return instance;
}

// A present entry as it is, a missing one as 0.
const Value& entry_or_zero(const Value& health, const char* key) {
  // A static zero, so the returned reference outlives the call.
  static const Value kZero = 0;
  auto it = health.find(key);
  return it != health.end() ? *it : kZero;
}

}  // namespace

double compute_run_rate_per_day(const Value& trades_7d) {
  const auto n = try_int(trades_7d);
  if (!n) return 0.0;
  // Negative counts clamp to 0; 14 trades over 7 days gives 2.0 a day.
  return static_cast<double>(std::max<std::int64_t>(0, *n)) / 7.0;
}

Value evaluate(const Value& trades_24h, const Value& run_rate_7d_per_day,
               const Value& bear_count_effective) {
  const std::int64_t t24 = std::max<std::int64_t>(0, try_int(trades_24h).value_or(0));
  const double rate = try_float(run_rate_7d_per_day).value_or(0.0);
  const std::int64_t bear = try_int(bear_count_effective).value_or(0);
  const bool full_block = bear >= detail::FULL_BLOCK;

  std::string_view status;
  // Any trade settles it as ok; with none, a full block explains the silence before the run rate
  // is consulted. Example: 0 trades, bear 2, rate 2.5 is a stall; bear 3 makes it quiet; a rate of
  // exactly 2.0 is ok.
  if (t24 > 0) {
    status = STATUS_OK;
  } else if (full_block) {
    status = STATUS_QUIET;
  } else if (rate > detail::RUN_RATE_FLOOR) {  // false for NaN
    status = STATUS_STALL;
  } else {
    status = STATUS_OK;
  }

  Value health = Value::object();
  health["status"] = std::string(status);
  health["trades_24h"] = t24;
  // Only the stored rate is rounded; the stall test used the raw value, so 2.004 counts as a stall
  // yet records 2.0.
  health["run_rate_7d_per_day"] = number::round_half_even(rate, 2);
  health["bear_count_effective"] = bear;
  health["full_block"] = full_block;
  health["alarm"] = status == STATUS_STALL;
  return health;
}

std::string format_log_line(const Value& health) {
  if (!health.is_object())
    throw TypeError("trade-flow health must be a map, not " + kind_name(health));
  const auto status_it = health.find("status");
  // Entries are converted before status is read, so a bad count throws even on a stall or quiet
  // record.
  const std::int64_t trades = to_int(entry_or_zero(health, "trades_24h"));
  const double rate = to_float(entry_or_zero(health, "run_rate_7d_per_day"));
  const std::int64_t bear = to_int(entry_or_zero(health, "bear_count_effective"));

  // A status that is missing or not text falls through to the ok message.
  const bool has_status = status_it != health.end() && status_it->is_string();
  const std::string status = has_status ? status_it->get<std::string>() : std::string();
  if (has_status && status == STATUS_STALL) {
    return "TRADE_FLOW_STALL: 0 trades in 24h against 7d run-rate of " +
           number::format_fixed(rate, 2) + "/day";
  }
  if (has_status && status == STATUS_QUIET) {
    return "TRADE_FLOW_QUIET: 0 trades in 24h, bear_count=" + std::to_string(bear) + " (expected)";
  }
  return "TRADE_FLOW_OK: " + std::to_string(trades) + " trades in 24h (7d run-rate " +
         number::format_fixed(rate, 2) + "/day)";
}

void log_trade_flow_health(const Value& health) {
  const std::string line = format_log_line(health);
  const auto alarm = health.find("alarm");
  // A missing alarm logs at INFO.
  if (alarm != health.end() && truthy(*alarm)) {
    logger().warning(line);
  } else {
    logger().info(line);
  }
}

Value evaluate_and_log(const Value& trades_24h, const Value& run_rate_7d_per_day,
                       const Value& bear_count_effective) {
  Value health = evaluate(trades_24h, run_rate_7d_per_day, bear_count_effective);
  log_trade_flow_health(health);
  return health;
}

}  // namespace veltrane::activity_health
