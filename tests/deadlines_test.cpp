/*
 * Tests compute_deadlines, urgent_deadlines, escalation_tier and days_remaining against entries
 * built through config::DeadlineSpec::as_dict from small TOML snippets. A fixed entry takes its
 * due date as given, while a monthly entry gets the next day_of_month on or after the reference
 * date, clamped to that month's length. Each record carries days remaining and a tier; one bad
 * entry makes the whole call throw an Error subclass.
 */
#include "veltrane/deadlines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "veltrane/base/error.h"
#include "veltrane/base/json.h"

namespace veltrane::deadlines {
namespace {

// One entry as the configuration makes it from a [[deadlines]] table.
config::DeadlineEntry entry(std::string_view toml_text) {
  return config::DeadlineSpec(toml::parse(toml_text)).as_dict();
}

// Pastes due raw into the TOML, so an unquoted date gives a date value and a quoted one gives a
// string, as the error test uses.
config::DeadlineEntry fixed(const char* key, const char* due) {
  return entry(std::string("key = \"") + key + "\"\nlabel = \"L " + key + "\"\ndue = " + due +
               "\naction = \"renew\"\n");
}

config::DeadlineEntry monthly(std::int64_t day) {
  return entry("key = \"m\"\nkind = \"monthly\"\nday_of_month = " + std::to_string(day) + "\n");
}

// Reference date shared by every test except the monthly cases, which each carry their own.
constexpr time::Date kRef{2026, 3, 15};

TEST(Deadlines, NoEntriesGiveNoRecords) {
  // Whether the call omits entries or passes an empty list, the result is an empty JSON array, not
  // an error.
  EXPECT_EQ(compute_deadlines(kRef), Value::array());
  EXPECT_EQ(compute_deadlines(kRef, {.entries = std::vector<config::DeadlineEntry>{}}),
            Value::array());
  EXPECT_EQ(compute_deadlines(), Value::array());
}

TEST(Deadlines, FixedDatesGetTiersByDaysLeft) {
  // Tiers by days left are 0 to 14 critical, 15 to 30 urgent, above 30 normal, and below 0
  // expired. Records keep input order, and a repeated key yields a second record rather than
  // replacing the first.
  const std::vector<config::DeadlineEntry> entries = {
      fixed("a", "2026-03-15"), fixed("b", "2026-03-29"), fixed("c", "2026-03-30"),
      fixed("d", "2026-04-14"), fixed("e", "2026-04-15"), fixed("f", "2026-03-14"),
      fixed("a", "2027-03-15"),
  };
  const Value records = compute_deadlines(kRef, {.entries = entries});
  std::vector<std::string> got;
  for (const auto& r : records) {
    got.push_back(r["key"].get<std::string>() + " " + r["due"].get<std::string>() + " " +
                  std::to_string(r["days_remaining"].get<std::int64_t>()) + " " +
                  r["tier"].get<std::string>());
  }
  const std::vector<std::string> expected = {
      "a 2026-03-15 0 critical", "b 2026-03-29 14 critical", "c 2026-03-30 15 urgent",
      "d 2026-04-14 30 urgent",  "e 2026-04-15 31 normal",   "f 2026-03-14 -1 expired",
      "a 2027-03-15 365 normal",
  };
  EXPECT_EQ(got, expected);
  // A serialized record holds six fields in this order, with due as an ISO date string.
  EXPECT_EQ(json::dumps(records[0]),
            R"({"key": "a", "label": "L a", "due": "2026-03-15", "days_remaining": 0, )"
            R"("tier": "critical", "action": "renew"})");
}

TEST(Deadlines, MonthlyDueDatesClampToTheMonth) {
  struct Case {
    std::int64_t day;
    time::Date ref;
    const char* due;
    std::int64_t days;
    const char* tier;
  };
  // If the monthly day has not passed in the reference month, that month is used; otherwise the
  // next month is. The day is then clamped to the chosen month's length. For example, day 15 with
  // the reference on the 16th lands 30 days later, and day 45 clamps to day 30 of a 30-day month,
  // 28 days after the 2nd.
  const std::vector<Case> cases = {
      {31, {2026, 2, 10}, "2026-02-28", 18, "urgent"},  // common year
      {31, {2028, 2, 10}, "2028-02-29", 19, "urgent"},  // leap year
      {29, {2100, 2, 1}, "2100-02-28", 27, "urgent"},   // century, not leap
      {15, {2026, 3, 15}, "2026-03-15", 0, "critical"},
      {15, {2026, 3, 16}, "2026-04-15", 30, "urgent"},
      {10, {2026, 12, 20}, "2027-01-10", 21, "urgent"},
      {30, {2026, 1, 31}, "2026-02-28", 28, "urgent"},
      {45, {2026, 4, 2}, "2026-04-30", 28, "urgent"},
      {31, {2026, 4, 30}, "2026-04-30", 0, "critical"},
      {1, {2026, 5, 31}, "2026-06-01", 1, "critical"},
  };
  for (const auto& c : cases) {
    const Value r = compute_deadlines(c.ref, {.entries = std::vector{monthly(c.day)}})[0];
    EXPECT_EQ(r["due"], c.due) << c.day << " " << time::iso_date(c.ref);
    EXPECT_EQ(r["days_remaining"], c.days) << c.day << " " << time::iso_date(c.ref);
    EXPECT_EQ(r["tier"], c.tier) << c.day << " " << time::iso_date(c.ref);
  }
}

TEST(Deadlines, OnlyTheExactKindMonthlyIsMonthly) {
  // The kind comparison is case-sensitive, so Monthly counts as fixed and its due date is used.
  const auto e = entry("key = \"k\"\nkind = \"Monthly\"\nday_of_month = 3\ndue = 2026-03-20\n");
  EXPECT_EQ(compute_deadlines(kRef, {.entries = std::vector{e}})[0]["due"], "2026-03-20");
}

TEST(Deadlines, BadEntriesStopTheComputation) {
  struct Case {
    config::DeadlineEntry e;
    const char* type;
  };
  // Each bad entry follows a valid one, so the throw must abort the whole call rather than skip
  // it. A quoted date, a datetime, a missing due or day_of_month, or a fractional day gives
  // TypeError. Day 0 gives ValueError, and an entry without its keys gives KeyError.
  std::vector<Case> cases = {
      {fixed("q", "\"2026-03-20\""), "TypeError"},        // a quoted date is text
      {fixed("t", "2026-03-20T10:00:00Z"), "TypeError"},  // a time of day
      {entry("key = \"n\"\n"), "TypeError"},              // no due
      {entry("kind = \"monthly\"\n"), "TypeError"},       // no day_of_month
      {entry("kind = \"monthly\"\nday_of_month = 2.5\n"), "TypeError"},
      {monthly(0), "ValueError"},
      {config::DeadlineEntry{}, "KeyError"},
  };
  for (auto& c : cases) {
    std::vector<config::DeadlineEntry> entries = {fixed("ok", "2026-04-01"), c.e};
    try {
      compute_deadlines(kRef, {.entries = entries});
      ADD_FAILURE() << "no error, expected " << c.type;
    } catch (const Error& e) {
      EXPECT_STREQ(e.type_name(), c.type);
    }
  }
}

TEST(Deadlines, UrgentKeepsThePressingOnesInOrder) {
  const std::vector<config::DeadlineEntry> entries = {
      fixed("ten", "2026-03-25"), fixed("forty", "2026-04-24"), fixed("twenty", "2026-04-04"),
      fixed("gone", "2026-01-01")};
  std::vector<std::string> keys;
  // Only records at most the urgent threshold away are kept, expired ones included, in input
  // order: ten and twenty days stay, forty is dropped.
  for (const auto& r : urgent_deadlines(kRef, {.entries = entries})) keys.push_back(r["key"]);
  EXPECT_EQ(keys, (std::vector<std::string>{"ten", "twenty", "gone"}));
}

TEST(Deadlines, TierBoundaries) {
  EXPECT_EQ(escalation_tier(-1), "expired");
  EXPECT_EQ(escalation_tier(0), "critical");
  EXPECT_EQ(escalation_tier(CRITICAL_THRESHOLD), "critical");
  EXPECT_EQ(escalation_tier(CRITICAL_THRESHOLD + 1), "urgent");
  EXPECT_EQ(escalation_tier(URGENT_THRESHOLD), "urgent");
  EXPECT_EQ(escalation_tier(URGENT_THRESHOLD + 1), "normal");
  // days_remaining counts from the second date to the first. Across a leap February's last day it
  // is two days, and from a year's last day back to its first it is -364.
  EXPECT_EQ(days_remaining({2028, 3, 1}, {2028, 2, 28}), 2);
  EXPECT_EQ(days_remaining({2026, 1, 1}, {2026, 12, 31}), -364);
}

}  // namespace
}  // namespace veltrane::deadlines
