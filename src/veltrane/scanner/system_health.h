#pragma once
// The system-health verdict over the fault counts of the last log window, the outcome thresholds
// it reads from the settings provider, and the rate-based classification family.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "veltrane/base/value.h"

namespace veltrane::scanner {

// Length of the log-health window; the scan cycle uses it for its 24-hour cycle count too.
inline constexpr double LOG_HEALTH_WINDOW_HOURS = 24.0;

// (state, reason); the state is "healthy", "degraded" or "unhealthy".
struct HealthVerdict {
  std::string state;
  std::string reason;
  bool operator==(const HealthVerdict&) const = default;
};

// Inputs of classify_system_health. `errors` and `criticals` must always be given.
struct HealthCounts {
  std::int64_t errors;
  std::int64_t warnings = 0;
  std::int64_t criticals;
  std::int64_t fallbacks = 0;  // accepted, not used
  // Stands in for the streak when `cycle_failure_streak` is not given.
  std::int64_t cycle_failures = 0;
  std::optional<std::int64_t> cycle_failure_streak = std::nullopt;
  std::int64_t main_loop_error_streak = 0;
  double window_hours = LOG_HEALTH_WINDOW_HOURS;  // accepted, not used
  bool trade_flow_alarm = false;
  std::int64_t sources_down = 0;
  std::int64_t cycles_24h = 0;  // accepted, not used
  std::int64_t data_quality = 0;
  std::int64_t resilience_engaged = 0;
};

// Reads the thresholds from the active settings provider on every call.
HealthVerdict classify_system_health(const HealthCounts& counts);

struct RateLimits {
  double warn_rate;
  double crit_rate;
  std::int64_t min_count;
};

// "healthy", "degraded" or "unhealthy" for `count` events over `exposure` cycles.
std::string classify_rate(std::int64_t count, std::int64_t exposure, const RateLimits& limits);

namespace detail {

struct OutcomeThresholds {
  std::int64_t k_warn = 12;
  std::int64_t m_streak = 6;
  bool operator==(const OutcomeThresholds&) const = default;
};

// Never throws; absent or unusable settings keep their defaults.
OutcomeThresholds health_outcome_thresholds();

// The rate-thresholds map: rate_min_count (integer) and eight rates (reals), in fixed order.
Value health_thresholds();

std::string health_pct(double rate);
std::string rate_reason(std::string_view label, std::int64_t count, std::int64_t exposure,
                        std::string_view verdict, double t_warn, double t_crit);
std::string healthy_signal_note(std::string_view label, std::int64_t count, std::int64_t exposure);

// Worst to best.
inline constexpr std::array<std::pair<std::string_view, int>, 3> HEALTH_RANK{{
    {"unhealthy", 0},
    {"degraded", 1},
    {"healthy", 2},
}};

}  // namespace detail
}  // namespace veltrane::scanner
