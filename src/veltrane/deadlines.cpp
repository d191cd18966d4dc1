/*
 * Turns each configured deadline entry into a dated record. resolve_due picks the next due date: a
 * fixed calendar date, or a monthly day clamped to the month's length. days_remaining counts whole
 * days from the reference date, and escalation_tier maps that count to a tier. compute_deadlines
 * builds one record per entry, in entry order, from the given entries or else DEADLINES.
 * urgent_deadlines reruns it and keeps the records outside the normal tier. A missing field raises
 * KeyError through field, ahead of any type check on its value.
 */
#include "veltrane/deadlines.h"

#include <algorithm>
#include <string_view>

#include "veltrane/base/error.h"

namespace veltrane::deadlines {

namespace {

// The entry's value under `key`, which must be present (it may be null).
const toml::node* field(const config::DeadlineEntry& entry, std::string_view key) {
  // Presence is checked apart from the value, so a missing key gives KeyError while a present key
  // of the wrong kind reaches the callers' TypeError checks.
  if (!entry.contains(key)) throw KeyError("'" + std::string(key) + "'");
  return entry.get(key);
}

}  // namespace

namespace detail {

time::Date next_monthly_due(std::int64_t day_of_month, const time::Date& ref) {
  // A day of 0 or less is refused here. A day above the month's length is allowed and clamps down,
  // so 31 means the last day of every month.
  if (day_of_month < 1) throw ValueError("day is out of range for month");
  auto clamp = [&](int year, int month) {
    const auto day = std::min<std::int64_t>(day_of_month, time::days_in_month(year, month));
    return time::Date{year, month, static_cast<int>(day)};
  };
  const time::Date this_month = clamp(ref.year, ref.month);
  // A due date equal to ref counts as this month's, with 0 days left. Example: day_of_month 15
  // with ref on the 20th of December: this month's 15th is before ref, so the year rolls over and
  // the 15th of next January is returned.
  if (this_month >= ref) return this_month;
  return ref.month == 12 ? clamp(ref.year + 1, 1) : clamp(ref.year, ref.month + 1);
}

time::Date resolve_due(const config::DeadlineEntry& entry, const time::Date& ref) {
  const toml::node* kind = field(entry, "kind");
  // Any kind other than the text "monthly", including a missing value, takes the fixed-date path
  // below.
  if (kind != nullptr && kind->is_string() && kind->as_string()->get() == "monthly") {
    const toml::node* day = field(entry, "day_of_month");
    if (day == nullptr || !day->is_integer()) {
      throw TypeError("day_of_month must be a whole number");
    }
    return next_monthly_due(day->as_integer()->get(), ref);
  }
  const toml::node* due = field(entry, "due");
  if (due == nullptr || !due->is_date()) throw TypeError("due must be a calendar date");
  const toml::date& d = due->as_date()->get();
  return time::Date{d.year, d.month, d.day};
}

}  // namespace detail

std::string escalation_tier(std::int64_t days) {
  // Checked from the lowest band up, so with thresholds 14 and 30: 0 and 14 are critical, 15 and
  // 30 are urgent, 31 is normal, and -1 is expired.
  if (days < 0) return "expired";
  if (days <= CRITICAL_THRESHOLD) return "critical";
  if (days <= URGENT_THRESHOLD) return "urgent";
  return "normal";
}

std::int64_t days_remaining(const time::Date& due, const time::Date& ref) {
  // Difference of day ordinals, so it is negative when due is before ref. Monthly entries never
  // give a negative count, because next_monthly_due returns a date not before ref.
  return time::days_from_civil(due) - time::days_from_civil(ref);
}

Value compute_deadlines(std::optional<time::Date> ref, const DeadlineOptions& options) {
  // Today is fixed once, so every entry is measured against the same date.
  const time::Date today = ref.value_or(time::local_today());
  const auto& entries = options.entries ? *options.entries : DEADLINES;
  Value records = Value::array();
  for (const auto& entry : entries) {
    const time::Date due = detail::resolve_due(entry, today);
    const std::int64_t days = days_remaining(due, today);
    Value record = Value::object();
    record["key"] = config::node_to_value(field(entry, "key"));
    record["label"] = config::node_to_value(field(entry, "label"));
    record["due"] = time::iso_date(due);
    record["days_remaining"] = days;
    record["tier"] = escalation_tier(days);
    record["action"] = config::node_to_value(field(entry, "action"));
    records.push_back(std::move(record));
  }
  return records;
}

Value urgent_deadlines(std::optional<time::Date> ref, const DeadlineOptions& options) {
  Value pressing = Value::array();
  // compute_deadlines returns a fresh list, so its records can be moved out rather than copied.
  for (auto& record : compute_deadlines(ref, options)) {
    if (record["tier"] != "normal") pressing.push_back(std::move(record));
  }
  return pressing;
}

}  // namespace veltrane::deadlines
