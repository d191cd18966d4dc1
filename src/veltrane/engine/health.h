#pragma once
// Trade-flow verdict, the target's cycle count and the system-health verdict revised with the
// two facts the log does not hold: a stalled trade flow and data sources that are down.
#include <cstdint>
#include <filesystem>
#include <string>

#include "veltrane/base/regex.h"
#include "veltrane/base/value.h"
#include "veltrane/scanner/lifecycle.h"
#include "veltrane/scanner/system_health.h"

namespace veltrane::engine {

// The active activity provider's TradeFlowHealth for the lifecycle windows ("24h" and "7d"
// closed_trades) and the log health's bear_count_effective. Provider errors propagate.
Value compute_trade_flow_health(const Value& windows, const Value& log_health);

struct ReclassifyOptions {
  std::int64_t cycles_24h = 0;
};

// Re-runs the health classifier over `log_health`'s counters with the trade-flow alarm and the
// count of sources down, and writes the verdict into `log_health` in place (a record whose
// system_health is "unknown" is left alone). Returns `log_health`. A counter that cannot be read
// as a whole number throws.
Value& reclassify_log_health(Value& log_health, const Value& trade_flow,
                             const Value& source_health_results,
                             const ReclassifyOptions& options = {});

namespace detail {

// Names of the target's cycle files: "YYYYMMDD_HHMMSS_..." carries the cycle's start in UTC.
const Regex& cycle_ts_re();
inline constexpr double LOG_HEALTH_WINDOW_HOURS = scanner::LOG_HEALTH_WINDOW_HOURS;
using scanner::detail::parse_ts;

struct CountCyclesOptions {
  std::string as_of;  // empty or unreadable: the window ends now
};

// Number of "*.json" entries of <repo_root>/data/pellam/cycles stamped within the 24 hours up
// to as_of (both ends included); a name without a valid stamp counts whatever its age. A
// missing directory gives 0.
std::int64_t count_cycles_24h(const std::filesystem::path& repo_root,
                              const CountCyclesOptions& options = {});

// Entries that are maps with status "auth_fail" or "error".
std::int64_t count_sources_down(const Value& source_health_results);

}  // namespace detail
}  // namespace veltrane::engine
