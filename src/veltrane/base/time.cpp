/*
 * Converts between instants, counted in microseconds from 1970-01-01 00:00 UTC, and proleptic
 * Gregorian dates; parses ISO 8601 text and formats instants with a small strftime-like set of
 * directives. Parsing moves a Reader cursor through read_date and then read_clock, and
 * days_from_civil turns the fields into microseconds. Formatting goes the other way, with floor
 * division and civil_from_days. Only local_time consults the C library's zone rules, through
 * localtime_r.
 */
#include "veltrane/base/time.h"

#include <cstdio>
#include <ctime>

#include "veltrane/base/error.h"

namespace veltrane::time {

namespace {

// C++ division truncates toward zero, so q is stepped down when a remainder exists and the signs
// differ: -7 / 2 gives -3, then -4.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The result takes the sign of b, so -1 microsecond mod kMicrosPerDay is the last microsecond of
// the day before.
std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

// 1900 is not a leap year; 2000 is.
bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// These tables are indexed by weekday(), where 0 is Monday, and the month tables by month - 1.
constexpr const char* kDayAbbr[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr const char* kDayFull[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                    "Friday", "Saturday", "Sunday"};
constexpr const char* kMonthAbbr[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kMonthFull[] = {"January",   "February", "March",    "April",
                                      "May",       "June",     "July",     "August",
                                      "September", "October",  "November", "December"};

// A forward-only reader over the stamp text; every method leaves the position unchanged when it
// fails, so alternatives can be tried in turn.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  bool done() const { return i_ == s_.size(); }
  char peek() const { return done() ? '\0' : s_[i_]; }
  bool peek_digit() const { return !done() && s_[i_] >= '0' && s_[i_] <= '9'; }

  bool eat(char c) {
    // peek() returns '\0' at the end, so the done() test keeps eat('\0') from succeeding there.
    if (peek() != c || done()) return false;
    ++i_;
    return true;
  }

  // Exactly `n` ASCII digits.
  bool digits(int n, int& out) {
    // The length is checked before any byte is read; i_ never exceeds size, so the subtraction
    // cannot wrap.
    if (s_.size() - i_ < static_cast<std::size_t>(n)) return false;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s_[i_ + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i_ += n;
    out = v;
    return true;
  }

  // "." or "," then at least one digit, kept to the microsecond by truncation.
  bool fraction(int& micros) {
    if (peek() != '.' && peek() != ',') return false;
    std::size_t j = i_ + 1;
    int n = 0, v = 0;
    // Digits past the sixth are consumed but ignored: ".1234567" gives 123456, and ".5" gives 5,
    // scaled below to 500000.
    while (j < s_.size() && s_[j] >= '0' && s_[j] <= '9') {
      if (n < 6) v = v * 10 + (s_[j] - '0');
      ++n;
      ++j;
    }
    if (n == 0) return false;
    for (int k = n; k < 6; ++k) v *= 10;
    micros = v;
    i_ = j;
    return true;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

bool read_date(Reader& r, Date& d) {
  // Accepts extended YYYY-MM-DD or basic YYYYMMDD; once a '-' follows the year, both separators
  // are required.
  if (!r.digits(4, d.year)) return false;
  if (r.eat('-')) {
    if (!r.digits(2, d.month) || !r.eat('-') || !r.digits(2, d.day)) return false;
  } else if (!r.digits(2, d.month) || !r.digits(2, d.day)) {
    return false;
  }
  // Years 0 and above 9999 fail here, so later formatting always sees four-digit years.
  return d.year >= 1 && is_valid_date(d.year, d.month, d.day);
}

// HH[:MM[:SS[.f]]] or the basic HH[MM[SS[.f]]]; the same shape serves the time of day and a
// zone offset. Ranges are checked by the callers.
bool read_clock(Reader& r, int& h, int& m, int& s, int& us) {
  h = m = s = us = 0;
  if (!r.digits(2, h)) return false;
  bool extended = r.peek() == ':';
  // The separator after the hour chooses the form. A basic clock stops when no digit follows, so
  // "12" is 12:00:00. An extended clock stops when no ':' follows, but "12:" fails because the
  // minutes are missing.
  if (extended ? !r.eat(':') : !r.peek_digit()) return true;
  if (!r.digits(2, m)) return false;
  if (extended ? !r.eat(':') : !r.peek_digit()) return true;
  if (!r.digits(2, s)) return false;
  // The fraction is optional and its failure leaves us at 0.
  r.fraction(us);
  return true;
}

}  // namespace

Instant now_utc() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Nanoseconds are truncated to whole microseconds.
  return Instant{static_cast<std::int64_t>(ts.tv_sec) * kMicrosPerSecond + ts.tv_nsec / 1000};
}

std::optional<DateTime> parse_iso8601_datetime(std::string_view text) {
  Reader r(text);
  Date d;
  if (!read_date(r, d)) return std::nullopt;
  // Text holding only a date is read as naive midnight.
  std::int64_t micros = days_from_civil(d) * kMicrosPerDay;
  if (r.done()) return DateTime{Instant{micros}, false};
  if (!r.eat('T') && !r.eat(' ')) return std::nullopt;

  int h, m, s, us;
  if (!read_clock(r, h, m, s, us) || h > 23 || m > 59 || s > 59) return std::nullopt;
  micros += h * kMicrosPerHour + (m * 60 + s) * kMicrosPerSecond + us;

  // 'Z' must end the text and marks the result as zoned.
  if (r.eat('Z')) {
    return r.done() ? std::optional<DateTime>(DateTime{Instant{micros}, true}) : std::nullopt;
  }
  int sign = r.eat('+') ? 1 : r.eat('-') ? -1 : 0;
  if (sign != 0) {
    if (!read_clock(r, h, m, s, us) || h > 23 || m > 59 || s > 59) return std::nullopt;
    // The offset is subtracted to reach UTC: 10:00+02:00 gives 08:00. Without Z or an offset, the
    // wall-clock time is stored as if it were UTC, with zoned false.
    micros -= sign * (h * kMicrosPerHour + (m * 60 + s) * kMicrosPerSecond + us);
  }
  if (!r.done()) return std::nullopt;
  return DateTime{Instant{micros}, sign != 0};
}

std::optional<Instant> parse_iso8601(std::string_view text) {
  auto t = parse_iso8601_datetime(text);
  if (!t) return std::nullopt;
  return t->instant;
}

int compare(const DateTime& a, const DateTime& b) {
  // Mixing naive and zoned values throws instead of comparing wall clocks with UTC.
  if (a.zoned != b.zoned) throw TypeError("can't compare offset-naive and offset-aware datetimes");
  return a.instant < b.instant ? -1 : a.instant == b.instant ? 0 : 1;
}

std::string format_utc(Instant t, std::string_view format) {
  // Floor operations put a pre-1970 instant on the previous day with non-negative seconds: -1
  // microsecond becomes 1969-12-31 at 23:59:59.
  std::int64_t days = floor_div(t.micros, kMicrosPerDay);
  std::int64_t secs = floor_mod(t.micros, kMicrosPerDay) / kMicrosPerSecond;
  Date d = civil_from_days(days);
  auto two = [](std::string& out, int v) {
    out += static_cast<char>('0' + v / 10);
    out += static_cast<char>('0' + v % 10);
  };
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A lone trailing '%' is copied as it stands.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char k = format[++i];
    switch (k) {
      case 'Y': {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%04d", d.year);
        out += buf;
        break;
      }
      case 'm':
        two(out, d.month);
        break;
      case 'd':
        two(out, d.day);
        break;
      case 'H':
        two(out, static_cast<int>(secs / 3600));
        break;
      case 'M':
        two(out, static_cast<int>(secs / 60 % 60));
        break;
      case 'S':
        two(out, static_cast<int>(secs % 60));
        break;
      case 'j': {
        // The day of the year runs from 1 to 366 and is printed as three digits, so 45 gives
        // "045".
        auto yday = days - days_from_civil({d.year, 1, 1}) + 1;
        out += static_cast<char>('0' + yday / 100);
        two(out, static_cast<int>(yday % 100));
        break;
      }
      case 'a':
        out += kDayAbbr[weekday(d)];
        break;
      case 'A':
        out += kDayFull[weekday(d)];
        break;
      case 'b':
        out += kMonthAbbr[d.month - 1];
        break;
      case 'B':
        out += kMonthFull[d.month - 1];
        break;
      case '%':
        out += '%';
        break;
      default:
        // Unknown directives pass through unchanged, as the C library does.
        out += '%';
        out += k;
    }
  }
  return out;
}

std::string format_stamp(Instant t) { return format_utc(t, "%Y-%m-%dT%H:%M:%SZ"); }

// Howard Hinnant's civil-calendar algorithms (proleptic Gregorian, eras of 400 years).
std::int64_t days_from_civil(const Date& d) {
  // Years are counted from March, so a leap day falls last; mp 0 is March and 11 is February.
  std::int64_t y = d.year - (d.month <= 2 ? 1 : 0);
  std::int64_t era = floor_div(y, 400);
  std::int64_t yoe = y - era * 400;
  std::int64_t mp = (d.month + 9) % 12;
  std::int64_t doy = (153 * mp + 2) / 5 + d.day - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 * 365 + 97 = 146097 days; the constant shifts the count so that 1970-01-01 gives
  // 0.
  return era * 146097 + doe - 719468;
}

Date civil_from_days(std::int64_t days) {
  // This is the inverse of days_from_civil: the count is shifted back to March-based eras, then
  // the year of the era, the day of the year and the month are peeled off in turn.
  std::int64_t z = days + 719468;
  std::int64_t era = floor_div(z, 146097);
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  int year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
  return Date{year, month, day};
}

Date utc_date(Instant t) { return civil_from_days(floor_div(t.micros, kMicrosPerDay)); }

Instant start_of_day_utc(const Date& d) { return Instant{days_from_civil(d) * kMicrosPerDay}; }

int weekday(const Date& d) {
  // 1970-01-01 was a Thursday.
  return static_cast<int>(floor_mod(days_from_civil(d) + 3, 7));
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must lie in 1..12, or the table is read out of bounds.
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

bool is_valid_date(int year, int month, int day) {
  return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
         day <= days_in_month(year, month);
}

std::string iso_date(const Date& d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
  return buf;
}

std::optional<Date> parse_iso_date(std::string_view text) {
  Reader r(text);
  Date d;
  // The whole text must be a date; anything left after it fails.
  if (!read_date(r, d) || !r.done()) return std::nullopt;
  return d;
}

Date local_today() { return local_time(now_utc()).date; }

LocalTime local_time(Instant t) {
  // floor_div and floor_mod keep instants before 1970 on the earlier second with a non-negative
  // millisecond.
  time_t secs = static_cast<time_t>(floor_div(t.micros, kMicrosPerSecond));
  tm fields{};
  localtime_r(&secs, &fields);
  LocalTime out;
  out.date = Date{fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday};
  out.hour = fields.tm_hour;
  out.minute = fields.tm_min;
  out.second = fields.tm_sec;
  out.millisecond = static_cast<int>(floor_mod(t.micros, kMicrosPerSecond) / 1000);
  return out;
}

}  // namespace veltrane::time
