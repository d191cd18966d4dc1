/*
 * Tests the health classifier and its thresholds. classify_system_health turns a HealthCounts into
 * a state and an exact reason text. It takes its warn floor and streak limit from whichever
 * settings provider the adapters context holds at the time of the call. Tests install providers
 * built from TOML text through set_context, and the fixture's TearDown resets the context so one
 * test's settings never reach the next. The cases pin the order in which rules are checked, how
 * malformed setting values are clamped or ignored, how far a reading gets when a provider throws,
 * and the exact wording of rate-based reasons.
 */
#include "veltrane/scanner/system_health.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "veltrane/adapters/adapters.h"

namespace veltrane::scanner {
namespace {

// Settings read from a small TOML text.
class TableSettings : public adapters::SettingsProvider {
 public:
  // The text is parsed once, and get looks names up only at the table's top level, so an unknown
  // name gives a null node rather than an error.
  explicit TableSettings(std::string_view toml_text) : table_(toml::parse(toml_text)) {}
  const toml::node* get(std::string_view name) const override { return table_.get(name); }

 private:
  toml::table table_;
};

// Answers from a table but fails when asked for one given name.
class FailingSettings : public TableSettings {
 public:
  // Every name except failing_ is answered from the base table. The "none" case below matches no
  // setting name, so it never throws.
  FailingSettings(std::string_view toml_text, std::string failing)
      : TableSettings(toml_text), failing_(std::move(failing)) {}
  // Throwing on one chosen name shows which settings were read before it and whether values
  // already read survive the failure.
  const toml::node* get(std::string_view name) const override {
    if (name == failing_) throw std::runtime_error("settings backend down");
    return TableSettings::get(name);
  }

 private:
  std::string failing_;
};

class SystemHealthTest : public ::testing::Test {
 protected:
  // Without this reset, a provider installed by one test would still decide the thresholds in
  // later tests.
  void TearDown() override { adapters::reset_context(); }
  // Installs p as the settings provider for every later classifier call, until another provider is
  // installed or the context is reset.
  static void use_settings(std::shared_ptr<adapters::SettingsProvider> p) {
    adapters::ContextUpdate update;
    update.settings = std::move(p);
    adapters::set_context(update);
  }
};

// No provider is installed here, so the defaults hold: warn floor 12 and streak limit 6.
TEST_F(SystemHealthTest, RulesDecideInOrderWithExactReasons) {
  struct Case {
    const char* name;
    HealthCounts counts;
    HealthVerdict want;
  };
  // Paired cases fix the order of the rules: criticals beat errors, the trade flow alarm beats
  // sources down, and the cycle streak beats both the main loop streak and errors. cycle_failures
  // counts as the streak only when no streak is given, so 7 trips the limit of 6, but an explicit
  // streak of 0 wins over 9 failures. Warnings never gate health. Fallbacks, window_hours and
  // cycles_24h leave the verdict unchanged. A healthy reason lists its sub-threshold notes in a
  // fixed order.
  const Case cases[] = {
      {"all zero",
       {.errors = 0, .criticals = 0},
       {"healthy", "clean health window (no substantive fault)"}},
      {"errors below floor",
       {.errors = 11, .criticals = 0},
       {"healthy", "clean health window (sub-threshold/info: errors_24h=11 (< K_warn=12))"}},
      {"errors at floor",
       {.errors = 12, .criticals = 0},
       {"degraded", "errors_24h=12 (>= absolute warn floor K_warn=12)"}},
      {"criticals first", {.errors = 40, .criticals = 1}, {"unhealthy", "criticals_24h=1"}},
      {"alarm before sources",
       {.errors = 0, .criticals = 0, .trade_flow_alarm = true, .sources_down = 2},
       {"unhealthy", "trade_flow STALL alarm"}},
      {"sources down",
       {.errors = 0, .criticals = 0, .sources_down = 2},
       {"unhealthy", "source down: 2 (auth_fail/error)"}},
      {"streak at limit",
       {.errors = 0, .criticals = 0, .cycle_failure_streak = 6},
       {"unhealthy",
        "cycle_failure_streak=6 (>= 6 consecutive stuck cycles -- pipeline PAUSE threshold)"}},
      {"failures stand in for absent streak",
       {.errors = 0, .criticals = 0, .cycle_failures = 7},
       {"unhealthy",
        "cycle_failure_streak=7 (>= 6 consecutive stuck cycles -- pipeline PAUSE threshold)"}},
      {"given zero streak is kept",
       {.errors = 0, .criticals = 0, .cycle_failures = 9, .cycle_failure_streak = 0},
       {"healthy", "clean health window (no substantive fault)"}},
      {"main loop streak",
       {.errors = 0, .criticals = 0, .main_loop_error_streak = 6},
       {"unhealthy", "main_loop_error_streak=6 (>= 6 consecutive unhandled main-loop crashes)"}},
      {"streak before main loop and errors",
       {.errors = 50, .criticals = 0, .cycle_failure_streak = 6, .main_loop_error_streak = 9},
       {"unhealthy",
        "cycle_failure_streak=6 (>= 6 consecutive stuck cycles -- pipeline PAUSE threshold)"}},
      {"warnings never gate",
       {.errors = 0, .warnings = 500, .criticals = 0},
       {"healthy",
        "clean health window (sub-threshold/info: warnings_24h=500 (info-only, never gates "
        "health))"}},
      {"all six notes in order",
       {.errors = 3,
        .warnings = 9,
        .criticals = 0,
        .cycle_failure_streak = 2,
        .main_loop_error_streak = 1,
        .data_quality = 1,
        .resilience_engaged = 4},
       {"healthy",
        "clean health window (sub-threshold/info: errors_24h=3 (< K_warn=12), "
        "cycle_failure_streak=2 (< 6), main_loop_error_streak=1 (< 6), "
        "resilience_engaged=4 (fallbacks completed cycle), "
        "data_quality=1 (Stage-2 degrade, universe preserved), "
        "warnings_24h=9 (info-only, never gates health))"}},
      {"unused inputs change nothing",
       {.errors = 11, .criticals = 0, .fallbacks = 10000, .window_hours = 1.5, .cycles_24h = 999},
       {"healthy", "clean health window (sub-threshold/info: errors_24h=11 (< K_warn=12))"}},
  };
  // Both state and reason are compared as whole strings, so any change in wording fails here; the
  // case name is printed to tell which case failed.
  for (const auto& c : cases) {
    EXPECT_EQ(classify_system_health(c.counts), c.want) << c.name;
  }
}

// The defaults are {12, 6}. Values below 1 clamp to 1, as with 0, ' -3 ' and -2. Quoted integers
// are trimmed and parsed, a float truncates (7.9 gives 7), and true gives 1. A quoted decimal,
// text, nan, inf, an array or a date falls back to the default. The kill setting stands in for the
// streak setting only when that one is missing or invalid, so 8 beats 3, while 'abc' lets 4
// through. Names are case-sensitive.
TEST_F(SystemHealthTest, OutcomeThresholdsFromSettings) {
  struct Case {
    const char* toml;
    detail::OutcomeThresholds want;
  };
  const Case cases[] = {
      {"", {12, 6}},
      {"PELLAM_KORVO_HEALTH_ERROR_OUTCOME_WARN = 0", {1, 6}},
      {"PELLAM_KORVO_HEALTH_ERROR_OUTCOME_WARN = '20'", {20, 6}},
      {"PELLAM_KORVO_HEALTH_ERROR_OUTCOME_WARN = ' -3 '", {1, 6}},
      {"PELLAM_KORVO_HEALTH_ERROR_OUTCOME_WARN = 7.9", {7, 6}},
      {"PELLAM_KORVO_HEALTH_ERROR_OUTCOME_WARN = true", {1, 6}},
      {"PELLAM_KORVO_HEALTH_ERROR_OUTCOME_WARN = '12.5'", {12, 6}},
      {"PELLAM_KORVO_HEALTH_ERROR_OUTCOME_WARN = 'twelve'", {12, 6}},
      {"PELLAM_KORVO_HEALTH_ERROR_OUTCOME_WARN = nan", {12, 6}},
      {"PELLAM_KORVO_HEALTH_ERROR_OUTCOME_WARN = inf", {12, 6}},
      {"PELLAM_KORVO_HEALTH_ERROR_OUTCOME_WARN = [1]", {12, 6}},
      {"PELLAM_KORVO_HEALTH_ERROR_OUTCOME_WARN = 2025-01-01", {12, 6}},
      {"PELLAM_CONSECUTIVE_FAILURE_KILL = 3", {12, 3}},
      {"PELLAM_KORVO_HEALTH_CYCLE_FAILURE_STREAK_UNHEALTHY = "
       "'abc'\nPELLAM_CONSECUTIVE_FAILURE_KILL = 4",
       {12, 4}},
      {"PELLAM_KORVO_HEALTH_CYCLE_FAILURE_STREAK_UNHEALTHY = 8\nPELLAM_CONSECUTIVE_FAILURE_KILL = "
       "3",
       {12, 8}},
      {"PELLAM_KORVO_HEALTH_CYCLE_FAILURE_STREAK_UNHEALTHY = -2", {12, 1}},
      {"pellam_korvo_health_error_outcome_warn = 3", {12, 6}},  // names are case-sensitive
  };
  // A fresh provider for each case keeps earlier cases from leaking into later ones.
  for (const auto& c : cases) {
    use_settings(std::make_shared<TableSettings>(c.toml));
    EXPECT_EQ(detail::health_outcome_thresholds(), c.want) << c.toml;
  }
}

// The thresholds are read on every call. A warn floor of 0 clamps to 1, so a single error
// degrades. A streak of -2 clamps to 1, so one stuck cycle is unhealthy. After a reset the
// defaults return, and 1 error is healthy again.
TEST_F(SystemHealthTest, ClassificationUsesThresholdsOfTheCurrentProvider) {
  use_settings(std::make_shared<TableSettings>("PELLAM_KORVO_HEALTH_ERROR_OUTCOME_WARN = 0"));
  EXPECT_EQ(classify_system_health({.errors = 1, .criticals = 0}),
            (HealthVerdict{"degraded", "errors_24h=1 (>= absolute warn floor K_warn=1)"}));

  use_settings(
      std::make_shared<TableSettings>("PELLAM_KORVO_HEALTH_CYCLE_FAILURE_STREAK_UNHEALTHY = -2"));
  EXPECT_EQ(classify_system_health({.errors = 0, .criticals = 0, .cycle_failure_streak = 1}).reason,
            "cycle_failure_streak=1 (>= 1 consecutive stuck cycles -- pipeline PAUSE threshold)");

  adapters::reset_context();
  EXPECT_EQ(classify_system_health({.errors = 1, .criticals = 0}).state, "healthy");
}

// Settings are read in order: error warn, then streak, then kill. Kill is read only because the
// streak value 'x' is invalid. Failing at the first read leaves every default. Failing later keeps
// the warn value 3, while the streak stays at 6. With no failure, kill 0 clamps to 1, giving {3,
// 1}.
TEST_F(SystemHealthTest, FailingProviderEndsTheReadingKeepingWhatWasRead) {
  const char* toml =
      "PELLAM_KORVO_HEALTH_ERROR_OUTCOME_WARN = 3\n"
      "PELLAM_KORVO_HEALTH_CYCLE_FAILURE_STREAK_UNHEALTHY = 'x'\n"
      "PELLAM_CONSECUTIVE_FAILURE_KILL = 0\n";
  struct Case {
    const char* failing;
    detail::OutcomeThresholds want;
  };
  const Case cases[] = {
      {"PELLAM_KORVO_HEALTH_ERROR_OUTCOME_WARN", {12, 6}},
      {"PELLAM_KORVO_HEALTH_CYCLE_FAILURE_STREAK_UNHEALTHY", {3, 6}},
      {"PELLAM_CONSECUTIVE_FAILURE_KILL", {3, 6}},
      {"none", {3, 1}},
  };
  for (const auto& c : cases) {
    use_settings(std::make_shared<FailingSettings>(toml, c.failing));
    EXPECT_EQ(detail::health_outcome_thresholds(), c.want) << c.failing;
  }
}

// A count below min_count is healthy (3 < 5), and so is an exposure of 0 or below. Otherwise rate
// = count / exposure: 5/100 = 0.05 reaches warn, giving degraded, and 10/100 = 0.1 reaches crit,
// giving unhealthy. With min_count 0, 4/100 = 0.04 stays healthy. A crit rate below the warn rate
// is raised to it, so 0.05 then meets crit as well.
TEST_F(SystemHealthTest, RateClassification) {
  struct Case {
    std::int64_t count, exposure;
    RateLimits limits;
    const char* want;
  };
  const Case cases[] = {
      {3, 100, {.warn_rate = 0.05, .crit_rate = 0.1, .min_count = 5}, "healthy"},  // too few events
      {5, 0, {.warn_rate = 0.05, .crit_rate = 0.1, .min_count = 5}, "healthy"},
      {5, -1, {.warn_rate = 0.05, .crit_rate = 0.1, .min_count = 5}, "healthy"},
      {5, 100, {.warn_rate = 0.05, .crit_rate = 0.1, .min_count = 5}, "degraded"},
      {10, 100, {.warn_rate = 0.05, .crit_rate = 0.1, .min_count = 5}, "unhealthy"},
      {4, 100, {.warn_rate = 0.05, .crit_rate = 0.1, .min_count = 0}, "healthy"},
      {5,
       100,
       {.warn_rate = 0.05, .crit_rate = 0.02, .min_count = 5},
       "unhealthy"},  // crit raised to warn
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_rate(c.count, c.exposure, c.limits), c.want) << c.count << "/" << c.exposure;
  }
}

// Fractions print as percentages with two decimals, so 1/3 gives 33.33%. A zero exposure prints
// "n/a (0 cycles)" in place of the rate. A zero denominator drops the "@ percent" part of a note,
// while 3 of 12 shows 25.00%.
TEST_F(SystemHealthTest, RateTexts) {
  EXPECT_EQ(detail::health_pct(0.05), "5.00%");
  EXPECT_EQ(detail::health_pct(1.0 / 3.0), "33.33%");
  EXPECT_EQ(detail::health_pct(0.0), "0.00%");
  EXPECT_EQ(detail::rate_reason("errors", 5, 100, "degraded", 0.05, 0.1),
            "errors=5 (rate=5.00% of 100 cycles, warn>=5.00% crit>=10.00%) -> degraded");
  EXPECT_EQ(detail::rate_reason("errors", 5, 0, "healthy", 0.05, 0.1),
            "errors=5 (rate=n/a (0 cycles) of 0 cycles, warn>=5.00% crit>=10.00%) -> healthy");
  EXPECT_EQ(detail::healthy_signal_note("warnings", 3, 12), "warnings=3 @ 25.00%");
  EXPECT_EQ(detail::healthy_signal_note("warnings", 3, 0), "warnings=3");
}

// The defaults dump in a fixed key order.
TEST_F(SystemHealthTest, RateThresholdsDefaultsAndOverrides) {
  EXPECT_EQ(
      detail::health_thresholds().dump(),
      R"({"rate_min_count":5,"err_warn_rate":0.05,"err_crit_rate":0.1,"cycfail_warn_rate":0.05,)"
      R"("cycfail_crit_rate":0.1,"fallback_warn_rate":0.05,"fallback_crit_rate":0.1,)"
      R"("warn_warn_rate":0.3,"warn_crit_rate":1.0})");

  // The overrides show how values are read. 2.9 truncates to 2. '0.2' parses. Integer 1 and true
  // both become 1.0. 'lots' and [0.5] fall back to the defaults. -7.5 lands in warn_warn_rate
  // without clamping.
  use_settings(
      std::make_shared<TableSettings>("PELLAM_KORVO_HEALTH_RATE_MIN_COUNT = 2.9\n"
                                      "PELLAM_KORVO_HEALTH_ERR_WARN_RATE = '0.2'\n"
                                      "PELLAM_KORVO_HEALTH_ERR_CRIT_RATE = 1\n"
                                      "PELLAM_KORVO_HEALTH_CYCFAIL_WARN_RATE = 'lots'\n"
                                      "PELLAM_KORVO_HEALTH_CYCFAIL_CRIT_RATE = true\n"
                                      "PELLAM_KORVO_HEALTH_FALLBACK_WARN_RATE = [0.5]\n"
                                      "PELLAM_KORVO_HEALTH_WARN_RATE_DEGRADED_PER_CYCLE = -7.5\n"));
  EXPECT_EQ(
      detail::health_thresholds().dump(),
      R"({"rate_min_count":2,"err_warn_rate":0.2,"err_crit_rate":1.0,"cycfail_warn_rate":0.05,)"
      R"("cycfail_crit_rate":1.0,"fallback_warn_rate":0.05,"fallback_crit_rate":0.1,)"
      R"("warn_warn_rate":-7.5,"warn_crit_rate":1.0})");

  // A failure part-way keeps the values read before it.
  use_settings(std::make_shared<FailingSettings>(
      "PELLAM_KORVO_HEALTH_RATE_MIN_COUNT = 9\nPELLAM_KORVO_HEALTH_ERR_WARN_RATE = 0.5\n"
      "PELLAM_KORVO_HEALTH_CYCFAIL_WARN_RATE = 0.5\n",
      "PELLAM_KORVO_HEALTH_ERR_CRIT_RATE"));
  // The failure at the err crit read keeps min count 9 and err warn 0.5, read before it.
  // cycfail_warn_rate stays at its default 0.05 even though the TOML sets it, because reading
  // stopped first.
  const Value t = detail::health_thresholds();
  EXPECT_EQ(t["rate_min_count"], 9);
  EXPECT_EQ(t["err_warn_rate"], 0.5);
  EXPECT_EQ(t["cycfail_warn_rate"], 0.05);
}

}  // namespace
}  // namespace veltrane::scanner
