/*
 * Tests the calendar and clock helpers: day numbers and civil dates in both directions, date
 * validity and weekdays, ISO 8601 parsing into microsecond instants, strftime-style formatting,
 * local time under a chosen zone, and the zoned/naive DateTime comparison. An Instant counts
 * microseconds from the Unix epoch, so every expected value below is built from the microsecond
 * constants. Most tests are tables run in a loop, and each failure prints the input that caused
 * it. The LocalTime tests change the process-wide TZ variable through ScopedTz and depend on tzset
 * rereading it.
 */
#include "veltrane/base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "veltrane/base/error.h"

namespace veltrane::time {
namespace {

// Durations in microseconds, the unit of Instant::micros; kUs is 1 so that fraction expectations
// read as plain microsecond counts.
constexpr std::int64_t kUs = 1;
constexpr std::int64_t kSec = kMicrosPerSecond;
constexpr std::int64_t kMin = 60 * kSec;
constexpr std::int64_t kHour = kMicrosPerHour;
// 2025-01-15T00:00:00Z
constexpr std::int64_t kJan15 = 1736899200 * kSec;

// The table pins days_from_civil at both ends of years 1 to 9999 and across the century leap
// rules. The loop then walks all 3652059 days of that range, which shows that the two functions
// invert each other and that dates rise one step per day with no gap or repeat.
TEST(DaysFromCivil, KnownDaysAndRoundTrip) {
  struct Case {
    Date date;
    std::int64_t days;
  } cases[] = {
      {{1970, 1, 1}, 0},      {{1969, 12, 31}, -1},  {{2000, 2, 29}, 11016},
      {{2025, 1, 15}, 20103}, {{1, 1, 1}, -719162},  {{9999, 12, 31}, 2932896},
      {{1900, 3, 1}, -25508}, {{2100, 3, 1}, 47541},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(days_from_civil(c.date), c.days) << iso_date(c.date);
    EXPECT_EQ(civil_from_days(c.days), c.date) << c.days;
  }
  // Every day of the supported range maps back to itself and follows the one before.
  Date prev = civil_from_days(-719163);
  for (std::int64_t d = -719162; d <= 2932896; ++d) {
    Date cur = civil_from_days(d);
    // ASSERT rather than EXPECT, so a broken conversion stops at the first bad day instead of
    // reporting millions of failures.
    ASSERT_TRUE(is_valid_date(cur.year, cur.month, cur.day)) << d;
    ASSERT_EQ(days_from_civil(cur), d);
    ASSERT_LT(prev, cur);
    prev = cur;
  }
}

// Leap years are divisible by 4, except centuries not divisible by 400: 2000 has a leap day and
// 1900 does not. Years 0 and 10000 fall outside the supported range.
TEST(Calendar, ValidDatesWeekdaysAndInstants) {
  EXPECT_TRUE(is_valid_date(2024, 2, 29));
  EXPECT_TRUE(is_valid_date(2000, 2, 29));
  EXPECT_FALSE(is_valid_date(1900, 2, 29));
  EXPECT_FALSE(is_valid_date(2025, 2, 29));
  EXPECT_FALSE(is_valid_date(2025, 4, 31));
  EXPECT_FALSE(is_valid_date(2025, 13, 1));
  EXPECT_FALSE(is_valid_date(0, 1, 1));
  EXPECT_FALSE(is_valid_date(10000, 1, 1));

  // weekday counts Monday as 0 through Sunday as 6; epoch day 0 gives 3.
  EXPECT_EQ(weekday({1970, 1, 1}), 3);   // Thursday
  EXPECT_EQ(weekday({2025, 1, 13}), 0);  // Monday
  EXPECT_EQ(weekday({2025, 1, 19}), 6);  // Sunday
  // A date before the epoch checks that negative day numbers still map into 0..6.
  EXPECT_EQ(weekday({1969, 12, 29}), 0);

  // start_of_day_utc and utc_date are inverses at day granularity: the last microsecond of a day
  // still belongs to it.
  EXPECT_EQ(start_of_day_utc({2025, 1, 15}).micros, kJan15);
  EXPECT_EQ(utc_date(Instant{kJan15 + 24 * kHour - 1}), (Date{2025, 1, 15}));
  // One microsecond before the epoch falls on the previous day, so utc_date must floor negative
  // instants rather than truncate toward zero.
  EXPECT_EQ(utc_date(Instant{-1}), (Date{1969, 12, 31}));
}

// Parsing accepts the hyphenated and the compact form but needs exactly two digits for month and
// day. It rejects surrounding blanks, any time part, impossible dates and year 0. Formatting pads
// the year to four digits.
TEST(IsoDate, FormatsAndParses) {
  EXPECT_EQ(iso_date({2025, 1, 5}), "2025-01-05");
  EXPECT_EQ(iso_date({1, 12, 31}), "0001-12-31");
  EXPECT_EQ(parse_iso_date("2024-02-29"), (Date{2024, 2, 29}));
  EXPECT_EQ(parse_iso_date("20240229"), (Date{2024, 2, 29}));
  for (const char* bad : {"", "2025-02-29", "2025-1-05", "2025-01-05T00:00", " 2025-01-05",
                          "2025-01-05 ", "0000-01-01", "2025/01/05", "2025-01"}) {
    EXPECT_EQ(parse_iso_date(bad), std::nullopt) << bad;
  }
}

// Each row pairs a text with its expected microseconds. A date alone means midnight UTC, a missing
// zone reads as UTC, and an offset is subtracted to reach UTC: 12:00+02:00 is 12h - 2h = 10h after
// midnight.
TEST(ParseIso8601, AcceptedForms) {
  struct Case {
    const char* text;
    std::int64_t micros;
  } cases[] = {
      {"2025-01-15", kJan15},
      {"20250115", kJan15},
      {"2025-01-15T12:00:00Z", kJan15 + 12 * kHour},
      {"2025-01-15T12:00:00", kJan15 + 12 * kHour},
      {"2025-01-15 12:00:00", kJan15 + 12 * kHour},
      {"2025-01-15T12:34", kJan15 + 12 * kHour + 34 * kMin},
      {"2025-01-15T12", kJan15 + 12 * kHour},
      {"2025-01-15T12Z", kJan15 + 12 * kHour},
      {"20250115T123456", kJan15 + 12 * kHour + 34 * kMin + 56 * kSec},
      {"20250115T1234", kJan15 + 12 * kHour + 34 * kMin},
      {"2025-01-15T123456.5", kJan15 + 12 * kHour + 34 * kMin + 56 * kSec + 500000 * kUs},
      {"20250115T12:34:56", kJan15 + 12 * kHour + 34 * kMin + 56 * kSec},
      // Fractions: padded, truncated past the microsecond, comma as separator.
      {"2025-01-15T00:00:00.5", kJan15 + 500000},
      {"2025-01-15T00:00:00.000001", kJan15 + 1},
      {"2025-01-15T00:00:00.1234567", kJan15 + 123456},
      {"2025-01-15T00:00:00.999999999", kJan15 + 999999},
      {"2025-01-15T12:00:00.1234567890Z", kJan15 + 12 * kHour + 123456},
      {"2025-01-15T00:00:00.99999999999999999999999999+01:00", kJan15 - kHour + 999999},
      {"2025-01-15T00:00:00,25", kJan15 + 250000},
      // Offsets convert to UTC.
      {"2025-01-15T12:00:00+02:00", kJan15 + 10 * kHour},
      {"2025-01-15T12:00:00-02:00", kJan15 + 14 * kHour},
      {"2025-01-15T12:00:00+00:00", kJan15 + 12 * kHour},
      {"2025-01-15T12:00:00-00:00", kJan15 + 12 * kHour},
      {"2025-01-15T12:00:00+0530", kJan15 + 6 * kHour + 30 * kMin},
      {"2025-01-15T12:00:00+05", kJan15 + 7 * kHour},
      {"2025-01-15T12:00+23:59", kJan15 - 11 * kHour - 59 * kMin},
      {"2025-01-15T12:00:00-02:30:15", kJan15 + 14 * kHour + 30 * kMin + 15 * kSec},
      {"2025-01-15T12:00:00-02:30:15.5", kJan15 + 14 * kHour + 30 * kMin + 15 * kSec + 500000},
      {"2025-01-15T00:30:00+01:00", kJan15 - 30 * kMin},
      // Range ends and leap days.
      {"0001-01-01T00:00:00", -62135596800 * kSec},
      {"9999-12-31T23:59:59.999999", 253402300799999999},
      {"2000-02-29", 951782400 * kSec},
      {"1969-12-31T23:59:59", -kSec},
  };
  // ASSERT on has_value keeps the next line from dereferencing an empty result.
  for (const auto& c : cases) {
    auto got = parse_iso8601(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(got->micros, c.micros) << c.text;
  }
}

// Refused texts cover partial and padded forms, out-of-range fields (hour 24, minute 60, second
// 60, offset hour 24, offset minute 60), wrong digit counts, a lower-case z, a zone on a date
// without a time, full-width digits and trailing garbage. Each must give nullopt rather than a
// partial parse.
TEST(ParseIso8601, RefusedFormsGiveNothing) {
  const char* cases[] = {
      "",
      "garbage",
      "2025",
      "2025-01",
      "2025-1-15",
      "2025-01-15T",
      "2025-01-15X12:00",
      "2025-01-15  12:00",
      " 2025-01-15",
      "2025-01-15 ",
      "2025-01-15T12:00:00 ",
      "2025-01-15\t12:00",
      "0000-01-01",
      "10000-01-01",
      "2025-02-29",
      "1900-02-29",
      "2025-04-31",
      "2025-13-01",
      "2025-00-10",
      "2025-01-00",
      "2025-01-15T24:00",
      "2025-01-15T23:60",
      "2025-01-15T23:59:60",
      "2025-01-15T1",
      "2025-01-15T12:0",
      "2025-01-15T12:00:0",
      "2025-01-15T12:00:00.",
      "2025-01-15T12:00.5",
      "2025-01-15T12:0000",
      "2025-01-15T1200:00",
      "2025-01-15T12:00:00Z+01:00",
      "2025-01-15T12:00:00ZZ",
      "2025-01-15T12:00:00z",
      "2025-01-15T12:00:00+24:00",
      "2025-01-15T12:00:00+01:60",
      "2025-01-15T12:00:00+1",
      "2025-01-15T12:00:00+01:",
      "2025-01-15T12:00:00+",
      "2025-01-15Z",
      "2025-01-15+01:00",
      "２０２５-01-15",
      "2025-01-15T12:00:00.5x",
  };
  for (const char* text : cases) {
    // Quotes around the text make the empty and blank-padded cases visible in a failure message.
    EXPECT_EQ(parse_iso8601(text), std::nullopt) << '"' << text << '"';
  }
  // An embedded NUL is not the end of the text.
  EXPECT_EQ(parse_iso8601(std::string_view("2025-01-15\0", 11)), std::nullopt);
}

// Directives use the strftime names. An unknown directive such as %Q and a lone trailing % are
// copied through unchanged, and %% gives one percent sign.
TEST(FormatUtc, Directives) {
  // 999999 microseconds into the second must not round the seconds up: %S still prints 07.
  Instant t{kJan15 + 9 * kHour + 5 * kMin + 7 * kSec + 999999};
  struct Case {
    const char* format;
    const char* want;
  } cases[] = {
      {"%Y-%m-%dT%H:%M:%SZ", "2025-01-15T09:05:07Z"},
      {"%a %A %b %B %j", "Wed Wednesday Jan January 015"},
      {"100%% at %H", "100% at 09"},
      {"%Q%", "%Q%"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(format_utc(t, c.format), c.want) << c.format;

  // %j counts from 001, so the last day of a leap year prints as 366.
  EXPECT_EQ(format_utc(start_of_day_utc({2024, 12, 31}), "%j %a"), "366 Tue");
  EXPECT_EQ(format_utc(start_of_day_utc({2025, 9, 7}), "%A %B %d"), "Sunday September 07");
  // A negative instant formats as the preceding whole second, so formatting floors as utc_date
  // does.
  EXPECT_EQ(format_stamp(Instant{-1}), "1969-12-31T23:59:59Z");
  EXPECT_EQ(format_stamp(Instant{-62135596800 * kSec}), "0001-01-01T00:00:00Z");
}

// format_stamp drops sub-second digits, so only whole-second instants can round-trip. The values
// are the epoch, the last second of a day, a leap day and the last second of year 9999.
TEST(FormatUtc, StampReadsBack) {
  for (std::int64_t s : {std::int64_t{0}, kJan15 / kSec + 86399, std::int64_t{951782400},
                         std::int64_t{253402300799}}) {
    Instant t{s * kSec};
    // Comparing the optional with an Instant is false when parsing failed, so a refused stamp
    // fails here too.
    EXPECT_EQ(parse_iso8601(format_stamp(t)), t) << format_stamp(t);
  }
}

// Sets TZ for one test and restores the previous zone afterwards.
class ScopedTz {
 public:
  // The old value is copied into a std::string because the pointer from getenv may not survive the
  // setenv that follows. had_ tells an unset TZ apart from an empty one, so the destructor can
  // unset rather than set it empty.
  explicit ScopedTz(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    // tzset makes the C library reread TZ; the conversions in the test need the new zone from this
    // point on.
    tzset();
  }
  ~ScopedTz() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// Offsets in POSIX zone strings count west as positive, so "YST5" is five hours behind UTC: 02:00
// UTC minus 5h is 21:00 on the day before. Milliseconds are truncated from microseconds, so 123456
// gives 123 and 999999 gives 999, never rounding into the next second.
TEST(LocalTime, FollowsTheZone) {
  // POSIX zone strings need no zone database: "XST-5:30" is 5h30 east of UTC.
  struct Case {
    const char* tz;
    std::int64_t micros;
    LocalTime want;
  } cases[] = {
      {"UTC0", kJan15 + 12 * kHour + 123456, {{2025, 1, 15}, 12, 0, 0, 123}},
      {"XST-5:30", kJan15 + 20 * kHour, {{2025, 1, 16}, 1, 30, 0, 0}},
      {"YST5", kJan15 + 2 * kHour + 999999, {{2025, 1, 14}, 21, 0, 0, 999}},
      {"UTC0", -1, {{1969, 12, 31}, 23, 59, 59, 999}},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that each case's zone is restored before the next case sets its
    // own.
    ScopedTz tz(c.tz);
    LocalTime got = local_time(Instant{c.micros});
    EXPECT_EQ(got.date, c.want.date) << c.tz;
    EXPECT_EQ(got.hour, c.want.hour) << c.tz;
    EXPECT_EQ(got.minute, c.want.minute) << c.tz;
    EXPECT_EQ(got.second, c.want.second) << c.tz;
    EXPECT_EQ(got.millisecond, c.want.millisecond) << c.tz;
  }
}

TEST(LocalTime, TodayIsTheLocalDate) {
  // Zones 26 hours apart never share a date, so a UTC date would fail one of the two checks.
  Date east, west;
  {
    // Each ScopedTz lives in its own block, so the two zones never nest and TZ is restored after
    // each read.
    ScopedTz tz("EST-14");
    east = local_today();
  }
  {
    ScopedTz tz("WST12");
    west = local_today();
  }
  // "EST-14" is 14h ahead of UTC and "WST12" is 12h behind it. Depending on the UTC hour when the
  // test runs, their local dates differ by 1 or 2 days.
  auto gap = days_from_civil(east) - days_from_civil(west);
  EXPECT_TRUE(gap == 1 || gap == 2) << iso_date(east) << ' ' << iso_date(west);
}

// zoned is true only when the text names Z or an offset. A naive text's instant is its wall clock
// read as UTC, and parse_iso8601 must give the same instant for every case.
TEST(DateTime, RemembersWhetherTheTextNamedAZone) {
  struct Case {
    const char* text;
    bool zoned;
    const char* utc;  // the instant (naive: its wall clock) as a stamp
  } cases[] = {
      {"2026-03-10", false, "2026-03-10T00:00:00Z"},
      {"2026-03-10T12:30:00", false, "2026-03-10T12:30:00Z"},
      {"2026-03-10T12:30:00Z", true, "2026-03-10T12:30:00Z"},
      {"2026-03-10T12:30:00+00:00", true, "2026-03-10T12:30:00Z"},
      {"2026-03-10T14:30:00+02:00", true, "2026-03-10T12:30:00Z"},
      {"2026-03-10T00:30:00-01:00", true, "2026-03-10T01:30:00Z"},
  };
  for (const auto& c : cases) {
    auto t = parse_iso8601_datetime(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->zoned, c.zoned) << c.text;
    EXPECT_EQ(format_stamp(t->instant), c.utc) << c.text;
    EXPECT_EQ(parse_iso8601(c.text), t->instant) << c.text;
  }
  // Text after the zone designator makes the whole parse fail.
  EXPECT_FALSE(parse_iso8601_datetime("2026-03-10T12:30:00Zulu"));
  EXPECT_FALSE(parse_iso8601_datetime("10 March"));
}

// compare orders values of one kind by instant and returns -1, 0 or 1. It throws TypeError when a
// naive and a zoned value meet, in either order. 13:00+00:30 is 12:30 UTC, which is half an hour
// after the zoned noon.
TEST(DateTime, NaiveAndZonedDoNotCompare) {
  const DateTime naive = *parse_iso8601_datetime("2026-03-10T12:00:00");
  const DateTime zoned = *parse_iso8601_datetime("2026-03-10T12:00:00Z");
  const DateTime later = *parse_iso8601_datetime("2026-03-10T13:00:00+00:30");
  EXPECT_EQ(compare(zoned, later), -1);
  EXPECT_EQ(compare(later, zoned), 1);
  EXPECT_EQ(compare(naive, naive), 0);
  EXPECT_THROW(compare(naive, zoned), TypeError);
  EXPECT_THROW(compare(zoned, naive), TypeError);
}

// Same leap rule as is_valid_date: 2100 is a century not divisible by 400, so its February has 28
// days.
TEST(Calendar, DaysInMonth) {
  EXPECT_EQ(days_in_month(2026, 2), 28);
  EXPECT_EQ(days_in_month(2028, 2), 29);
  EXPECT_EQ(days_in_month(2100, 2), 28);
  EXPECT_EQ(days_in_month(2000, 2), 29);
  EXPECT_EQ(days_in_month(2026, 4), 30);
  EXPECT_EQ(days_in_month(2026, 12), 31);
}

}  // namespace
}  // namespace veltrane::time
