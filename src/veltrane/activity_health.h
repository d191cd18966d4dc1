#pragma once
// Trade-flow health: whether a day without closed trades is expected (a full bear block), a
// stall against the 7-day run rate, or fine.
#include <string>
#include <string_view>

#include "veltrane/base/value.h"

namespace veltrane::activity_health {

namespace detail {
// 7-day run rate (trades a day) strictly above which a day without trades is a stall.
inline constexpr double RUN_RATE_FLOOR = 2.0;
// Effective bear count from which a day without trades is expected.
inline constexpr int FULL_BLOCK = 3;
}  // namespace detail

inline constexpr std::string_view STATUS_STALL = "stall";
inline constexpr std::string_view STATUS_QUIET = "quiet";
inline constexpr std::string_view STATUS_OK = "ok";

// Inputs are lenient: an int, real, bool or numeric text converts; anything else (null, other
// kinds, text that is not a number of the kind wanted, a NaN where an integer is wanted) counts
// as 0. Out-of-range numbers (an infinite or beyond-int64 real, or a whole number in text beyond
// int64, where an integer is wanted) throw OverflowError.

// max(0, trades_7d) / 7, unrounded.
double compute_run_rate_per_day(const Value& trades_7d);

// The TradeFlowHealth record: {status, trades_24h, run_rate_7d_per_day (rounded to 2 places,
// half-even), bear_count_effective, full_block, alarm}.
Value evaluate(const Value& trades_24h, const Value& run_rate_7d_per_day,
               const Value& bear_count_effective);

// The log line of a record. Strict: a present entry that does not convert throws ValueError
// (bad text, NaN count) or TypeError (null, other kinds); an out-of-range count throws
// OverflowError.
std::string format_log_line(const Value& health);

// Logs format_log_line on "veltrane.activity_health": WARNING when `alarm` is true, else INFO.
void log_trade_flow_health(const Value& health);

Value evaluate_and_log(const Value& trades_24h, const Value& run_rate_7d_per_day,
                       const Value& bear_count_effective);

}  // namespace veltrane::activity_health
