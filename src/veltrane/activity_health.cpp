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

std::string kind_of(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::array:
      return "list";
    case Value::value_t::object:
      return "map";
    default:
      return v.type_name();
  }
}

// Strict conversions: ValueError for content that is not a number of the kind, TypeError for
// another kind, OverflowError for a number out of range.
std::int64_t to_int(const Value& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw OverflowError("integer too large to convert: " + to_text(v));
    }
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double x = v.get<double>();
    if (std::isnan(x)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(x)) throw OverflowError("cannot convert float infinity to integer");
    const double t = std::trunc(x);
    // 2^63 is the first real beyond int64.
    if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) {
      throw OverflowError("real too large to convert to integer: " + to_text(v));
    }
    return static_cast<std::int64_t>(t);
  }
  if (v.is_string()) {
    const auto& text = v.get_ref<const std::string&>();
    int overflow = 0;
    if (auto n = number::parse_whole_number(text, &overflow)) return *n;
    if (overflow != 0) {
      throw OverflowError("integer too large to convert: " + repr(v));
    }
    throw ValueError("invalid literal for int() with base 10: " + repr(v));
  }
  throw TypeError("cannot convert " + kind_of(v) + " to an integer");
}

double to_float(const Value& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    if (auto x = number::parse_real(v.get_ref<const std::string&>())) return *x;
    throw ValueError("could not convert string to float: " + repr(v));
  }
  throw TypeError("cannot convert " + kind_of(v) + " to a float");
}

// Lenient forms for the rules: an unconvertible value is absent, an out-of-range one still
// throws.
std::optional<std::int64_t> try_int(const Value& v) {
  try {
    return to_int(v);
  } catch (const ValueError&) {
    return std::nullopt;
  } catch (const TypeError&) {
    return std::nullopt;
  }
}

std::optional<double> try_float(const Value& v) {
  try {
    return to_float(v);
  } catch (const ValueError&) {
    return std::nullopt;
  } catch (const TypeError&) {
    return std::nullopt;
  }
}

// A present entry as it is, a missing one as 0.
const Value& entry_or_zero(const Value& health, const char* key) {
  static const Value kZero = 0;
  auto it = health.find(key);
  return it != health.end() ? *it : kZero;
}

}  // namespace

double compute_run_rate_per_day(const Value& trades_7d) {
  const auto n = try_int(trades_7d);
  if (!n) return 0.0;
  return static_cast<double>(std::max<std::int64_t>(0, *n)) / 7.0;
}

Value evaluate(const Value& trades_24h, const Value& run_rate_7d_per_day,
               const Value& bear_count_effective) {
  const std::int64_t t24 = std::max<std::int64_t>(0, try_int(trades_24h).value_or(0));
  const double rate = try_float(run_rate_7d_per_day).value_or(0.0);
  const std::int64_t bear = try_int(bear_count_effective).value_or(0);
  const bool full_block = bear >= detail::FULL_BLOCK;

  std::string_view status;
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
  health["run_rate_7d_per_day"] = number::round_half_even(rate, 2);
  health["bear_count_effective"] = bear;
  health["full_block"] = full_block;
  health["alarm"] = status == STATUS_STALL;
  return health;
}

std::string format_log_line(const Value& health) {
  if (!health.is_object())
    throw TypeError("trade-flow health must be a map, not " + kind_of(health));
  const auto status_it = health.find("status");
  const std::int64_t trades = to_int(entry_or_zero(health, "trades_24h"));
  const double rate = to_float(entry_or_zero(health, "run_rate_7d_per_day"));
  const std::int64_t bear = to_int(entry_or_zero(health, "bear_count_effective"));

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
