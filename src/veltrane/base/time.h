#pragma once
// UTC instants as microseconds since the epoch, the one ISO 8601 reader, stamp formatting and
// the local date.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane::time {

constexpr std::int64_t kMicrosPerSecond = 1000000;
constexpr std::int64_t kMicrosPerHour = 3600 * kMicrosPerSecond;
constexpr std::int64_t kMicrosPerDay = 24 * kMicrosPerHour;

// A UTC instant; comparable, with microsecond resolution.
struct Instant {
  std::int64_t micros = 0;
  auto operator<=>(const Instant&) const = default;
};

// A calendar date (proleptic Gregorian).
struct Date {
  int year = 1970;
  int month = 1;
  int day = 1;
  auto operator<=>(const Date&) const = default;
};

Instant now_utc();

// The one ISO 8601 reader. Never throws: anything it cannot read gives nullopt. Accepts a date
// ("YYYY-MM-DD", also basic "YYYYMMDD"), optionally followed by "T" or one space and a time
// (HH, HH:MM, HH:MM:SS or basic HHMM, HHMMSS; after the seconds a fraction of 1 to 9 digits
// after "." or ",", kept to the microsecond by truncation), optionally followed by "Z" or an
// offset of the same shapes (+HH, +HH:MM, +HHMM, +HH:MM:SS.ffffff). A value without a zone
// counts as UTC. The calendar is strict (years 1-9999, no Feb 30, hour 24 and second 60
// refused). Surrounding white space is not removed.
std::optional<Instant> parse_iso8601(std::string_view text);

// A time read from text that remembers whether the text named a zone. A naive reading holds its
// wall-clock time as if it were UTC. Naive and zoned times cannot be compared: they come from
// different clocks, and assuming a zone would hide a fault in whoever wrote them.
struct DateTime {
  Instant instant;
  bool zoned = true;
};
// The same forms as parse_iso8601; `zoned` is true when "Z" or an offset was given.
std::optional<DateTime> parse_iso8601_datetime(std::string_view text);
// Negative, zero or positive as a is before, at or after b; throws TypeError when one is naive
// and the other zoned.
int compare(const DateTime& a, const DateTime& b);

// strftime-style formatting in UTC; supports %Y %m %d %H %M %S %j %a %A %b %B %%.
std::string format_utc(Instant t, std::string_view format);
// "%Y-%m-%dT%H:%M:%SZ"
std::string format_stamp(Instant t);

// Days since 1970-01-01 and back.
std::int64_t days_from_civil(const Date& d);
Date civil_from_days(std::int64_t days);
Date utc_date(Instant t);
Instant start_of_day_utc(const Date& d);
// 0 = Monday ... 6 = Sunday
int weekday(const Date& d);
bool is_valid_date(int year, int month, int day);
// 28 to 31; February has 29 days in leap years.
int days_in_month(int year, int month);
// "YYYY-MM-DD"
std::string iso_date(const Date& d);
std::optional<Date> parse_iso_date(std::string_view text);

// Today's date in the machine's local time zone (localtime_r).
Date local_today();
// Local wall-clock fields of an instant (localtime_r): for log lines.
struct LocalTime {
  Date date;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};
LocalTime local_time(Instant t);

}  // namespace veltrane::time
