#pragma once
// Configured deadlines (fixed dates and monthly duties) as dated records with the days left
// and an urgency tier.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "veltrane/base/time.h"
#include "veltrane/base/value.h"
#include "veltrane/config.h"

namespace veltrane::deadlines {

inline constexpr std::int64_t URGENT_THRESHOLD = 30;
inline constexpr std::int64_t CRITICAL_THRESHOLD = 14;
// The entries used when none are given; nothing adds to it.
inline const std::vector<config::DeadlineEntry> DEADLINES{};

struct DeadlineOptions {
  // Not given: DEADLINES. An empty list stays empty.
  std::optional<std::vector<config::DeadlineEntry>> entries{};
};

// One DeadlineRecord {key, label, due ("YYYY-MM-DD"), days_remaining, tier, action} per entry,
// in entry order, as a list. `ref` defaults to today's local date. Throws TypeError for a fixed
// entry whose due is not a calendar date or a monthly one whose day_of_month is not a whole
// number, ValueError for a day_of_month below 1, KeyError for a missing field.
Value compute_deadlines(std::optional<time::Date> ref = std::nullopt,
                        const DeadlineOptions& options = {});
// The records whose tier is "expired", "critical" or "urgent".
Value urgent_deadlines(std::optional<time::Date> ref = std::nullopt,
                       const DeadlineOptions& options = {});

// "expired" below 0, "critical" up to CRITICAL_THRESHOLD, "urgent" up to URGENT_THRESHOLD,
// else "normal".
std::string escalation_tier(std::int64_t days);
// due - ref in whole days.
std::int64_t days_remaining(const time::Date& due, const time::Date& ref);

namespace detail {
time::Date resolve_due(const config::DeadlineEntry& entry, const time::Date& ref);
// The day_of_month (clamped to the month's length) of this month when not before ref, else of
// the next month.
time::Date next_monthly_due(std::int64_t day_of_month, const time::Date& ref);
}  // namespace detail

}  // namespace veltrane::deadlines
