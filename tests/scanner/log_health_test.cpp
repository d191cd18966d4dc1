/*
 * Tests read_log_health, which reads a log file and builds an ordered record of fault counts,
 * failure streaks, bear counts and a health verdict for the 24 hours ending at the as_of instant.
 * Nearly every expectation is checked against detail::read_log_health_reference as well, and the
 * block tests require detail::read_log_health_blocks to give the same record as that reference at
 * many block sizes and vector-width limits. The per-line rules are pinned by a shared table of
 * small logs. Random and hostile logs stress block edges, odd bytes and regex limits.
 * detail::set_vector_width_limit and the adapters context are global, so tests that change them
 * set them back.
 */
#include "veltrane/scanner/log_health.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "veltrane/adapters/adapters.h"
#include "veltrane/base/error.h"
#include "veltrane/base/log.h"
#include "veltrane/base/regex.h"
#include "veltrane/base/text.h"
#include "veltrane/scanner/lifecycle.h"

namespace veltrane::scanner {
namespace {

using veltrane::testing::TempDir;
namespace fs = std::filesystem;

// Reference instant for most cases; the first table case shows the window runs from 2025-03-01
// 12:00:00 to 2025-03-02 12:00:00 with both ends included.
constexpr const char* kAsOf = "2025-03-02T12:00:00Z";

// The record the rules should give, listed compactly; built in the record's key order.
struct Want {
  // Expected system_health value, such as "healthy", "degraded", "unhealthy" or "unknown".
  const char* state;
  // Expected system_health_reason; its exact wording is compared.
  const char* reason;
  // All counts default to zero, so a case names only the fields it expects to be non-zero.
  std::int64_t bear_raw = 0, bear_effective = 0;
  std::int64_t errors = 0, warnings = 0, criticals = 0, fallbacks = 0, cycle_failures = 0;
  // data_quality counts lines carrying the case-sensitive "STAGE 2 DEGRADE:" marker, once per
  // line.
  std::int64_t streak = 0, main_loop_streak = 0, data_quality = 0;

  // The key order here is the order the readers emit, and dump comparisons elsewhere depend on it;
  // resilience_engaged is filled from fallbacks because the rules make the two equal.
  Value record() const {
    return Value{{"system_health", state},
                 {"system_health_reason", reason},
                 {"bear_count_raw", bear_raw},
                 {"bear_count_effective", bear_effective},
                 {"errors_24h", errors},
                 {"warnings_24h", warnings},
                 {"criticals_24h", criticals},
                 {"llm_fallbacks_24h", fallbacks},
                 {"cycle_failures_24h", cycle_failures},
                 {"cycle_failure_streak", streak},
                 {"main_loop_error_streak", main_loop_streak},
                 {"data_quality", data_quality},
                 {"resilience_engaged", fallbacks}};
  }
};

// Reason given when nothing, not even a sub-threshold or info-only count, is found; the bear
// counts do not stop it, as the bear cases show.
constexpr const char* kClean = "clean health window (no substantive fault)";

// Every way the log can be absent gives the "unknown" record with all counts zero, from both
// readers.
TEST(ReadLogHealth, MissingLogOrDirectoryGivesTheDefaultRecord) {
  TempDir tmp;
  const std::string want =
      R"({"system_health":"unknown","system_health_reason":"log file missing/unreadable",)"
      R"("bear_count_raw":0,"bear_count_effective":0,"errors_24h":0,"warnings_24h":0,)"
      R"("criticals_24h":0,"llm_fallbacks_24h":0,"cycle_failures_24h":0,"cycle_failure_streak":0,)"
      R"("main_loop_error_streak":0,"data_quality":0,"resilience_engaged":0})";
  // A link whose target never exists, so opening it fails as for a missing file.
  fs::create_symlink(tmp / "gone.log", tmp / "dangling.log");
  for (const fs::path& p : {tmp / "absent.log", tmp.path(), fs::path(), tmp / "dangling.log"}) {
    // Comparing the dumped text checks key order as well as values.
    EXPECT_EQ(read_log_health(p, {.as_of = kAsOf}).dump(), want) << p;
    EXPECT_EQ(detail::read_log_health_reference(p, {.as_of = kAsOf}).dump(), want) << p;
  }
}

// Failures other than "not there" must propagate as OSError rather than fall back to the default
// record.
TEST(ReadLogHealth, OtherOpenFailuresAreRaised) {
  TempDir tmp;
  const auto file = tmp.write("plain", "x");
  // A link pointing at itself makes path resolution loop; the other path runs through a regular
  // file as if it were a directory.
  fs::create_symlink(tmp / "loop.log", tmp / "loop.log");
  for (const fs::path& p : {file / "target.log", tmp / "loop.log"}) {
    EXPECT_THROW(read_log_health(p, {.as_of = kAsOf}), OSError) << p;
    EXPECT_THROW(detail::read_log_health_reference(p, {.as_of = kAsOf}), OSError) << p;
  }
}

TEST(ReadLogHealth, PathHoldingANulIsRaisedNotCutShort) {
  TempDir tmp;
  tmp.write("t.log", "2025-03-02 10:00:00 [eng] CRITICAL: the file before the NUL\n");
  // The length 11 keeps the embedded NUL and ".old"; a reader that stopped at the NUL would open
  // t.log, which exists and holds a CRITICAL line, instead of raising.
  const fs::path nul = tmp.path().string() + std::string("/t.log\0.old", 11);
  EXPECT_THROW(read_log_health(nul, {.as_of = kAsOf}), OSError);
  EXPECT_THROW(detail::read_log_health_reference(nul, {.as_of = kAsOf}), OSError);
}

// An empty file is readable, so it is healthy rather than unknown, with kClean as the reason.
TEST(ReadLogHealth, EmptyLogIsCleanAndKeysKeepTheirOrder) {
  TempDir tmp;
  const auto log = tmp.write("t.log", "");
  EXPECT_EQ(
      read_log_health(log, {.as_of = kAsOf}).dump(),
      R"x({"system_health":"healthy","system_health_reason":"clean health window (no substantive fault)",)x"
      R"("bear_count_raw":0,"bear_count_effective":0,"errors_24h":0,"warnings_24h":0,)"
      R"("criticals_24h":0,"llm_fallbacks_24h":0,"cycle_failures_24h":0,"cycle_failure_streak":0,)"
      R"("main_loop_error_streak":0,"data_quality":0,"resilience_engaged":0})");
}

// One table row: a name for failure messages, the raw log bytes, the as_of text handed to the
// reader, and the expected record.
struct LogCase {
  const char* name;
  std::string log;
  const char* as_of;
  Want want;
};

// Built once and shared by the per-case test and the block test, which joins all logs into one
// file.
const std::vector<LogCase>& log_cases() {
  // The reasons trace the verdict: one critical line makes it unhealthy; a streak of 6 or more
  // does too; otherwise below-threshold counts (errors under K_warn=12, streaks under 6) and
  // info-only counts are listed after "sub-threshold/info:", errors first and warnings last.
  // Example, the benign case: of six lines only "bear_count=x" fails the benign patterns, so
  // errors_24h=1; the benign WARNING still counts, warnings_24h=1; the benign CRITICAL counts as
  // nothing.
  static const std::vector<LogCase> cases = {
      {"window ends are inclusive",
       "2025-03-01 11:59:59 [eng] ERROR: too early\n"
       "2025-03-01 12:00:00 [eng] ERROR: first in window\n"
       "2025-03-02 12:00:00 [eng] ERROR: at reference\n"
       "2025-03-02 12:00:01 [eng] ERROR: after reference\n",
       kAsOf,
       {.state = "healthy",
        .reason = "clean health window (sub-threshold/info: errors_24h=2 (< K_warn=12))",
        .errors = 2}},
      {"stamp with milliseconds and bad calendar stamps",
       "2025-03-02 08:00:00,123 [eng] ERROR: boom\n"
       "2025-02-30 08:00:00 [eng] ERROR: no such day\n"
       "2025-03-02 08:00:60 [eng] ERROR: second 60\n"
       "2025-13-02 08:00:00 [eng] ERROR: month 13\n",
       kAsOf,
       {.state = "healthy",
        .reason = "clean health window (sub-threshold/info: errors_24h=1 (< K_warn=12))",
        .errors = 1}},
      {"unstamped lines count only without a window",
       "[eng] ERROR: continuation\n"
       "2019-01-01 00:00:00 [eng] ERROR: years ago\n",
       kAsOf,
       {.state = "healthy", .reason = kClean}},
      {"as_of with a fraction of many digits keeps the window",
       "2025-03-01 11:59:59 [eng] ERROR: too early\n"
       "2025-03-02 11:00:00 [eng] ERROR: in window\n",
       "2025-03-02T12:00:00.1234567890123Z",
       {.state = "healthy",
        .reason = "clean health window (sub-threshold/info: errors_24h=1 (< K_warn=12))",
        .errors = 1}},
      {"unreadable as_of: every line counts",
       "[eng] ERROR: continuation\n"
       "2019-01-01 00:00:00 [eng] ERROR: years ago\n"
       "2031-01-01 00:00:00 [eng] WARNING: far future\n",
       "not a time",
       {.state = "healthy",
        .reason = "clean health window (sub-threshold/info: errors_24h=2 (< K_warn=12), "
                  "warnings_24h=1 (info-only, never gates health))",
        .errors = 2,
        .warnings = 1}},
      {"benign lines are not errors but still warnings",
       "2025-03-02 10:00:00 [veto] ERROR: BTC_VETO: 3-of-3 BLOCK push notification sent\n"
       "2025-03-02 10:00:01 [veto] WARNING: BTC_VETO: 3-of-3 BLOCK push notification sent\n"
       "2025-03-02 10:00:02 [veto] CRITICAL: BTC_VETO: bear_count=3 action=BLOCK (telemetry-only)\n"
       "2025-03-02 10:00:03 [veto] ERROR: BTC_VETO: bear_count=12 long_action=HOLD\n"
       "2025-03-02 10:00:04 [pay] ERROR: PERMISSION_DENIED: Vivozedir dunning decision is deny\n"
       "2025-03-02 10:00:05 [veto] ERROR: BTC_VETO: bear_count=x long_action=HOLD\n",
       kAsOf,
       {.state = "healthy",
        .reason = "clean health window (sub-threshold/info: errors_24h=1 (< K_warn=12), "
                  "warnings_24h=1 (info-only, never gates health))",
        .errors = 1,
        .warnings = 1}},
      {"leftmost level marker decides; exact marker form",
       "2025-03-02 10:00:00 [eng] INFO: upstream said [x] ERROR: nope\n"
       "2025-03-02 10:00:01 [eng] error: lower case\n"
       "2025-03-02 10:00:02 [eng] ERROR : space before colon\n"
       "2025-03-02 10:00:03 [eng]ERROR: no space\n"
       "2025-03-02 10:00:04 [eng] DEBUG: other level [x] ERROR: counted\n"
       "2025-03-02 10:00:05 [eng]\t \xC2\xA0"
       "CRITICAL: unicode spaces\n"
       "2025-03-02 10:00:06 [eng] WARNINGS: not a level\n",
       kAsOf,
       {.state = "unhealthy", .reason = "criticals_24h=1", .errors = 1, .criticals = 1}},
      {"bear counts: last line of the whole file wins whatever its stamp",
       "2025-02-28 10:00:00 [bear] INFO: Bear Enrichment: raw_bear_count=9 x "
       "effective_bear_count=8\n"
       "2025-03-02 10:00:00 [bear] INFO: Bear Enrichment: raw_bear_count=5 effective_bear_count=4\n"
       "2025-02-27 10:00:00 [bear] INFO: Bear Enrichment: symbols=4 raw_bear_count=3, "
       "effective_bear_count=2\n"
       "2025-03-02 11:00:00 [bear] INFO: Bear Enrichment: raw_bear_count=7 only\n"
       "2025-03-02 11:00:01 [bear] INFO: effective_bear_count=1 raw_bear_count=1 Bear "
       "Enrichment:\n",
       kAsOf,
       {.state = "healthy", .reason = kClean, .bear_raw = 3, .bear_effective = 2}},
      {"bear counts from an unstamped continuation line",
       "2025-03-02 11:00:01 [bear] INFO: Bear Enrichment: raw_bear_count=5 effective_bear_count=4\n"
       "   Bear Enrichment: raw_bear_count=12 effective_bear_count=11\n",
       kAsOf,
       {.state = "healthy", .reason = kClean, .bear_raw = 12, .bear_effective = 11}},
      {"failure number is set, not raised, and reset clears it",
       "2025-03-02 10:00:00 [eng] ERROR: consecutive failure #3\n"
       "2025-03-02 10:05:00 [eng] WARNING: 2 consecutive failures\n",
       kAsOf,
       {.state = "healthy",
        .reason = "clean health window (sub-threshold/info: errors_24h=1 (< K_warn=12), "
                  "cycle_failure_streak=2 (< 6), warnings_24h=1 (info-only, never gates health))",
        .errors = 1,
        .warnings = 1,
        .cycle_failures = 1,
        .streak = 2}},
      {"reset after failures",
       "2025-03-02 10:00:00 [eng] ERROR: consecutive failure #3\n"
       "2025-03-02 10:05:00 [eng] INFO: 2 consecutive failures\n"
       "2025-03-02 10:10:00 [eng] INFO: Consecutive failure counter reset (was consecutive failure "
       "#2)\n",
       kAsOf,
       {.state = "healthy",
        .reason = "clean health window (sub-threshold/info: errors_24h=1 (< K_warn=12))",
        .errors = 1,
        .cycle_failures = 1}},
      {"any case sets the streak and counts a failure",
       "2025-03-02 10:00:00 [eng] INFO: CONSECUTIVE FAILURES #4\n",
       kAsOf,
       {.state = "healthy",
        .reason = "clean health window (sub-threshold/info: cycle_failure_streak=4 (< 6))",
        .cycle_failures = 1,
        .streak = 4}},
      {"streak at the limit",
       "2025-03-02 10:00:00 [eng] INFO: consecutive failures -- halting soon\n"
       "2025-03-02 10:00:01 [eng] INFO: cycle aborted after 6 consecutive failures\n",
       kAsOf,
       {.state = "unhealthy",
        .reason =
            "cycle_failure_streak=6 (>= 6 consecutive stuck cycles -- pipeline PAUSE threshold)",
        .cycle_failures = 2,
        .streak = 6}},
      {"failure numbers in other digits and beyond 64 bits",
       "2025-03-02 10:00:00 [eng] INFO: consecutive failure #\xD9\xA3\n"  // Arabic-Indic three
       "2025-03-02 10:00:01 [eng] INFO: consecutive failure #99999999999999999999\n",
       kAsOf,
       {.state = "healthy",
        .reason = "clean health window (sub-threshold/info: cycle_failure_streak=3 (< 6))",
        .cycle_failures = 2,
        .streak = 3}},
      {"an unconvertible number gives at least 1",
       "2025-03-02 10:00:01 [eng] INFO: 99999999999999999999 consecutive failures\n",
       kAsOf,
       {.state = "healthy",
        .reason = "clean health window (sub-threshold/info: cycle_failure_streak=1 (< 6))",
        .streak = 1}},
      {"main loop errors and recovery",
       "2025-03-02 10:00:00 [main] ERROR: Unhandled error in main loop: KeyError\n"
       "2025-03-02 10:05:00 [main] ERROR: Unhandled error in main loop: KeyError\n"
       "2025-03-02 10:10:00 [main] ERROR: unhandled ERROR in main loop\n"
       "2025-03-02 10:15:00 [main] INFO: Cycle complete.   Next scheduled in 300s\n",
       kAsOf,
       {.state = "healthy",
        .reason = "clean health window (sub-threshold/info: errors_24h=3 (< K_warn=12))",
        .errors = 3,
        .cycle_failures = 3}},
      {"main loop recovery across Unicode white space",
       "2025-03-02 10:00:00 [main] ERROR: Unhandled error in main loop\n"
       "2025-03-02 10:05:00 [main] INFO: CYCLE COMPLETE.\xC2\xA0\xE3\x80\x80next scheduled\n"
       "2025-03-02 10:06:00 [main] ERROR: unhandled error in main loop\n"
       "2025-03-02 10:07:00 [main] INFO: cycle complete.\xC2\xA0x next scheduled\n",
       kAsOf,
       {.state = "healthy",
        .reason = "clean health window (sub-threshold/info: errors_24h=2 (< K_warn=12), "
                  "main_loop_error_streak=1 (< 6))",
        .errors = 2,
        .cycle_failures = 2,
        .main_loop_streak = 1}},
      {"main loop streak at the limit",
       "2025-03-02 10:00:00 [main] INFO: Cycle complete.Next scheduled\n"
       "2025-03-02 10:00:01 [main] INFO: Unhandled error in main loop\n"
       "2025-03-02 10:00:02 [main] INFO: Unhandled error in main loop\n"
       "2025-03-02 10:00:03 [main] INFO: Unhandled error in main loop\n"
       "2025-03-02 10:00:04 [main] INFO: Unhandled error in main loop\n"
       "2025-03-02 10:00:05 [main] INFO: Unhandled error in main loop\n"
       "2025-03-02 10:00:06 [main] INFO: Unhandled error in main loop; consecutive failure counter "
       "reset\n",
       kAsOf,
       {.state = "unhealthy",
        .reason = "main_loop_error_streak=6 (>= 6 consecutive unhandled main-loop crashes)",
        .cycle_failures = 5,
        .main_loop_streak = 6}},
      {"fallbacks count once per line and equal resilience",
       "2025-03-02 10:00:00 [llm] WARNING: gemini fallback, then Gemini Fallback again\n"
       "2025-03-02 10:00:01 [llm] INFO: used GEMINI fallback\n"
       "2025-03-02 10:00:02 [llm] INFO: Fell back to Gemini\n"
       "2025-03-02 10:00:03 [llm] INFO: gemini-fallback is not the phrase\n",
       kAsOf,
       {.state = "healthy",
        .reason = "clean health window (sub-threshold/info: resilience_engaged=3 (fallbacks "
                  "completed cycle), "
                  "warnings_24h=1 (info-only, never gates health))",
        .warnings = 1,
        .fallbacks = 3}},
      {"data quality is case-sensitive",
       "2025-03-02 10:00:00 [data] WARNING: STAGE 2 DEGRADE: universe kept STAGE 2 DEGRADE:\n"
       "2025-03-02 10:00:01 [data] WARNING: stage 2 degrade: lower\n",
       kAsOf,
       {.state = "healthy",
        .reason = "clean health window (sub-threshold/info: data_quality=1 (Stage-2 degrade, "
                  "universe preserved), "
                  "warnings_24h=2 (info-only, never gates health))",
        .warnings = 2,
        .data_quality = 1}},
      {"undecodable bytes and every kind of line end",
       "2025-03-02 10:00:00 [eng] ERROR: bad \xFF\xFE bytes\r"
       "2025-03-02 10:00:01 [eng] ERROR: torn \xE2\x82\r\n"
       "2025-03-02 10:00:02 [eng] ERROR: ok\r\r\n"
       "2025-03-02 10:00:03 [eng] ERROR: last line without end",
       kAsOf,
       {.state = "healthy",
        .reason = "clean health window (sub-threshold/info: errors_24h=4 (< K_warn=12))",
        .errors = 4}},
      {"lines outside the window leave the streaks alone",
       "2025-03-02 10:00:00 [eng] INFO: consecutive failure #2\n"
       "2025-03-02 10:00:01 [main] INFO: Unhandled error in main loop\n"
       "consecutive failure counter reset\n"
       "Cycle complete. Next scheduled\n"
       "2025-03-03 10:00:00 [eng] INFO: consecutive failure counter reset\n",
       kAsOf,
       {.state = "healthy",
        .reason = "clean health window (sub-threshold/info: cycle_failure_streak=2 (< 6), "
                  "main_loop_error_streak=1 (< 6))",
        .cycle_failures = 2,
        .streak = 2,
        .main_loop_streak = 1}},
      {"caseless patterns match non-ASCII case variants",
       "2025-03-02 10:00:00 [eng] INFO: con\xC5\xBF"
       "ecutive failure #5\n",  // LATIN SMALL LETTER LONG S
       kAsOf,
       {.state = "healthy",
        .reason = "clean health window (sub-threshold/info: cycle_failure_streak=5 (< 6))",
        .cycle_failures = 1,
        .streak = 5}},
  };
  // Further rules shown by the rows: bear counts come from the last line in the file holding "Bear
  // Enrichment:", then raw, then effective, with any text between, whatever its stamp; a later "N
  // consecutive failures" or "#N" sets the streak rather than adding to it; "Cycle complete." then
  // "next scheduled" across any white space resets the main-loop streak; CR, CRLF and LF all end
  // lines, so "\r\r\n" makes an empty line.
  return cases;
}

// Each case is written to its own file and read by both readers, so the fast path and the plain
// rules are held to the same expected record.
TEST(ReadLogHealth, CountsStreaksAndVerdictFollowTheLineRules) {
  TempDir tmp;
  int i = 0;
  for (const auto& c : log_cases()) {
    // The counter keeps each case in its own file.
    const auto log = tmp.write("case" + std::to_string(i++) + ".log", c.log);
    const LogHealthOptions options{.as_of = c.as_of};
    EXPECT_EQ(read_log_health(log, options), c.want.record()) << c.name;
    EXPECT_EQ(detail::read_log_health_reference(log, options), c.want.record())
        << c.name << " (plain)";
  }
}

// The reference reader is the oracle here; the block reader must agree with it for every as_of,
// limit and block size.
TEST(ReadLogHealth, BlockEdgesAnywhereGiveTheSameRecord) {
  // All case logs in one file, read with tiny blocks so that edges fall inside multi-byte
  // characters, between CR and LF and inside the anchors.
  TempDir tmp;
  std::string all;
  // The added newline stops a case whose last line has no line end from running into the next
  // case.
  for (const auto& c : log_cases()) all += c.log + "\n";
  const auto log = tmp.write("all.log", all);
  // These cover an unreadable as_of, one with no zone, a fraction, a +01:00 offset and a year-one
  // instant at the bottom of the calendar.
  for (const char* as_of : {kAsOf, "garbage", "2025-03-02T10:00:02", "2025-03-02T12:00:00.5Z",
                            "2025-03-03T11:00:00.999999+01:00", "0001-01-01T05:00:00"}) {
    const Value want = detail::read_log_health_reference(log, {.as_of = as_of});
    // Each limit value is tried with each block size.
    for (int width : {2, 1, 0}) {
      detail::set_vector_width_limit(width);
      // A block of 1 puts an edge after every byte; 4096 leaves few edges.
      for (std::size_t block : {1, 2, 3, 5, 7, 16, 61, 4096}) {
        EXPECT_EQ(detail::read_log_health_blocks(log, {.as_of = as_of}, block), want)
            << "block " << block << " as_of " << as_of << " vector width " << width;
      }
    }
    // Back to 2 so the next as_of, and later tests, do not run with the last setting of 0.
    detail::set_vector_width_limit(2);
  }
}

TEST(ReadLogHealth, RandomLogsMatchThePlainRules) {
  // Lines assembled from the phrases the rules look for, the near misses around them, odd
  // bytes and every kind of line end.
  const std::vector<std::string> pieces = {"2025-03-02 10:00:00 ",
                                           "2025-03-01 11:59:59 ",
                                           "2025-03-02 12:00:00,5 ",
                                           "2025-03-03 00:00:00 ",
                                           "2025-02-29 10:00:00 ",
                                           "0001-01-01 00:00:00 ",
                                           "2025-03-02 1\xD9\xA0:00:00 ",
                                           "2025-03-01 12:00:00 ",
                                           "9999-12-31 23:59:59 ",
                                           "2025-03-02 10:00:0",
                                           "2025-03-02 12:00:00:",
                                           "[eng] ",
                                           "]",
                                           " ",
                                           "\t",
                                           "\xC2\xA0",
                                           "ERROR:",
                                           "WARNING:",
                                           "CRITICAL:",
                                           "INFO:",
                                           "error:",
                                           "Bear Enrichment:",
                                           "raw_bear_count=12",
                                           "effective_bear_count=7",
                                           "=\xD9\xA4",
                                           "gemini fallback",
                                           "GEMINI",
                                           "fell back to gemini",
                                           "consecutive failure",
                                           "s",
                                           " #",
                                           "#9",
                                           "3",
                                           " consecutive failures",
                                           "--",
                                           "consecutive failure counter reset",
                                           "unhandled error in main loop",
                                           "Cycle complete.",
                                           " next scheduled",
                                           "cycle failed",
                                           "cycle crashed",
                                           "STAGE 2 DEGRADE:",
                                           "BTC_VETO: 3-of-3 BLOCK push notification sent",
                                           "BTC_VETO: bear_count=4 long_action=",
                                           "PERMISSION_DENIED x Vivozedir dunning decision is deny",
                                           "\xFF",
                                           "\xE2\x82",
                                           "\xE2\x82\xAC",
                                           "con\xC5\xBF"
                                           "ecutive failure #2",
                                           "\xE2\x84\xAA",
                                           "\n",
                                           "\r\n",
                                           "\r",
                                           "\n\n"};
  // A fixed seed keeps every round reproducible.
  std::mt19937 rng(20250302);
  TempDir tmp;
  for (int round = 0; round < 40; ++round) {
    std::string log;
    // Each log takes 200 to 599 pieces.
    const int n = 200 + static_cast<int>(rng() % 400);
    // Pieces join with no separator, so stamps, markers and phrases land anywhere in a line and
    // lines end only where a line-end piece is drawn.
    for (int i = 0; i < n; ++i) log += pieces[rng() % pieces.size()];
    // The same name is reused, so each round overwrites the last log.
    const auto path = tmp.write("r.log", log);
    for (const char* as_of : {kAsOf, "x", "2025-03-02T10:00:00.25", "0001-01-01T00:00:00"}) {
      const Value want = detail::read_log_health_reference(path, {.as_of = as_of});
      // 1 << 20 is far larger than any log built here, so the whole file is read as one block.
      for (std::size_t block : {3, 64, 1 << 20}) {
        // ASSERT ends the test at the first mismatch instead of flooding the output for later
        // rounds.
        ASSERT_EQ(detail::read_log_health_blocks(path, {.as_of = as_of}, block), want)
            << "round " << round << " block " << block;
      }
    }
  }
}

TEST(ReadLogHealth, ALineThatHitsTheBacktrackingLimitIsNoMatchAndWarnedOnce) {
  // The bear pattern runs out of PCRE2's backtracking limits on this line.
  std::string hostile = "2025-03-02 10:00:00 [bear] ERROR: ";
  // 100000 repeats make a line of several megabytes on which the bear pattern runs past PCRE2's
  // limits.
  for (int i = 0; i < 100000; ++i)
    hostile += "Bear Enrichment: raw_bear_count=1 effective_bear_count=";
  TempDir tmp;
  // The first line gives valid bear counts; two hostile ERROR lines follow, the last with no line
  // end.
  const auto log = tmp.write("t.log",
                             "2025-03-02 09:00:00 [bear] INFO: Bear Enrichment: raw_bear_count=5 "
                             "effective_bear_count=4\n" +
                                 hostile + "\n" + hostile);
  // The hostile lines still count as errors, but their bear match counts as none, so the counts 5
  // and 4 from the first line stand.
  const Value want = Want{.state = "healthy",
                          .reason =
                              "clean health window (sub-threshold/info: errors_24h=2 (< "
                              "K_warn=12))",
                          .bear_raw = 5,
                          .bear_effective = 4,
                          .errors = 2}
                         .record();
  // One summary per read, giving the number of such lines and the path, not one message per line.
  const std::string warning = "log health: 2 line(s) of " + log.string() +
                              " hit the regular-expression backtracking limit; counted as not "
                              "matching";
  log::LogCapture capture;
  EXPECT_EQ(read_log_health(log, {.as_of = kAsOf}), want);
  // The fast reader logs exactly one warning under the veltrane.scanner logger.
  EXPECT_EQ(capture.messages("veltrane.scanner"), std::vector<std::string>{warning});
  // Cleared so the next two reads can be counted on their own: each must add one warning.
  capture.clear();
  EXPECT_EQ(detail::read_log_health_reference(log, {.as_of = kAsOf}), want);
  EXPECT_EQ(detail::read_log_health_blocks(log, {.as_of = kAsOf}, 4096), want);
  EXPECT_EQ(capture.messages("veltrane.scanner"), (std::vector<std::string>{warning, warning}));
  const auto records = capture.records();
  ASSERT_FALSE(records.empty());
  // The message is logged at warning level.
  EXPECT_EQ(records[0].level, log::Level::kWarning);
}

TEST(ReadLogHealth, HostileShapesMatchThePlainRules) {
  // Lines far longer than a block, undecodable bytes in every line and next to every phrase,
  // every line an error, phrases reached only through non-ASCII case variants, and a last line
  // longer than a block without a line break.
  const std::vector<std::string> phrases = {
      "Bear Enrichment: raw_bear_count=7 effective_bear_count=3",
      "used GEMINI fallback",
      "fell back to Gemini",
      "gem\xFFini fallback",
      "Consecutive failure #4",
      "9 consecutive failures",
      "consecutive failure counter reset",
      "consecutive\xE2\x82 failure #2",
      "Unhandled error in main loop",
      "cycle crashed",
      "Cycle complete. Next scheduled",
      "cycle \xC0\xAFfailed",
      "STAGE 2 DEGRADE:",
      "BTC_VETO: 3-of-3 BLOCK push notification sent",
      "BTC_VETO: bear_count=4 long_action=",
      "PERMISSION_DENIED x Vivozedir dunning decision is deny",
      "con\xC5\xBF"
      "ecutive failure #6",
      "fell bac\xE2\x84\xAA to gemini",
      "\x01\x01",
      "\xED\xA0\x80",
  };
  // Fixed seed, so the hostile log is the same on every run.
  std::mt19937 rng(7);
  const auto pick = [&] { return phrases[rng() % phrases.size()]; };
  std::string log;
  for (int i = 0; i < 300; ++i) {
    // Lines with i divisible by 3 are CRITICAL and the rest ERROR, so every line in this loop is a
    // fault line.
    log += i % 3 ? "2025-03-02 10:00:00 [eng] ERROR: " : "2025-03-02 10:00:00 [eng] CRITICAL: ";
    // An undecodable 0xFF sits between two picked phrases on every line.
    log += pick() + " \xFF " + pick();
    // Line ends vary: i=7 ends in CR, i=5 in CRLF, i=35 in CR since the %7 test comes first, the
    // rest in LF.
    log += i % 7 == 0 ? "\r" : i % 5 == 0 ? "\r\n" : "\n";
  }
  // At least 70000 bytes: more than the 7, 4096 and 65536 byte blocks, less than the 256 KiB one.
  std::string filler;
  while (filler.size() < 70000) filler += "{\"px\": 101.5, \"qty\": 3} ";
  // Six long INFO lines, each holding two fillers and so spanning several blocks at every size
  // below 256 KiB.
  for (int i = 0; i < 6; ++i) {
    log += "2025-03-02 11:00:00 [data] INFO: " + pick() + filler + pick() + filler + pick() + "\n";
  }
  // The last line has no line end and is longer than a 65536-byte block.
  log += "2025-03-02 11:59:59 [data] WARNING: " + filler + pick() + filler + pick();
  TempDir tmp;
  const auto path = tmp.write("hostile.log", log);
  for (const char* as_of : {kAsOf, "garbage"}) {
    const Value want = detail::read_log_health_reference(path, {.as_of = as_of});
    // Makes sure the reference found faults and failures, so the comparisons below are not between
    // near-empty records.
    EXPECT_GT(want["errors_24h"], 0);
    EXPECT_GT(want["cycle_failures_24h"], 0);
    for (int width : {2, 1, 0}) {
      detail::set_vector_width_limit(width);
      // 256 << 10 is 262144 bytes, large enough to hold the longest lines in one block.
      for (std::size_t block : {7, 4096, 65536, 256 << 10}) {
        EXPECT_EQ(detail::read_log_health_blocks(path, {.as_of = as_of}, block), want)
            << "block " << block << " as_of " << as_of << " vector width " << width;
      }
    }
    detail::set_vector_width_limit(2);
  }
}

TEST(ReadLogHealth, OnlyTwoNonAsciiCodePointsMatchAsciiLettersCaselessly) {
  // The reader rules caseless patterns out by their ASCII letters, except on lines holding
  // U+017F or U+212A.
  std::vector<std::pair<char32_t, char>> folds;
  std::vector<Regex> letters;
  // One caseless single-letter pattern per ASCII lowercase letter.
  for (char c = 'a'; c <= 'z'; ++c) letters.emplace_back(std::string("(?i)") + c);
  // Surrogates are skipped because they are not Unicode scalar values and cannot be encoded in
  // UTF-8.
  for (char32_t cp = 0x80; cp < 0x110000; ++cp) {
    if (cp >= 0xD800 && cp < 0xE000) continue;
    std::string s;
    text::append_utf8(s, cp);
    for (char c = 'a'; c <= 'z'; ++c) {
      if (letters[c - 'a'].full_match(s, true)) folds.emplace_back(cp, c);
    }
  }
  // Only LONG S folds to 's' and the KELVIN SIGN to 'k'; any other fold would make the reader's
  // ASCII-letter prefilter drop lines that match.
  EXPECT_EQ(folds, (std::vector<std::pair<char32_t, char>>{{0x17F, 's'}, {0x212A, 'k'}}));
}

TEST(ReadLogHealth, ClassifiesWithTheCurrentSettings) {
  // A settings source backed by one TOML table, installed through the adapters context.
  class Settings : public adapters::SettingsProvider {
   public:
    // Lowers the absolute error warn floor from its default of 12 to 2.
    Settings() : table_(toml::parse("PELLAM_KORVO_HEALTH_ERROR_OUTCOME_WARN = 2")) {}
    const toml::node* get(std::string_view name) const override { return table_.get(name); }

   private:
    toml::table table_;
  };
  adapters::ContextUpdate update;
  update.settings = std::make_shared<Settings>();
  adapters::set_context(update);
  TempDir tmp;
  const auto log = tmp.write("t.log",
                             "2025-03-02 10:00:00 [eng] ERROR: a\n"
                             "2025-03-02 10:00:01 [eng] ERROR: b\n");
  // The read must happen while the custom settings are installed, since thresholds are looked up
  // at read time.
  const Value r = read_log_health(log, {.as_of = kAsOf});
  // Reset before the checks so later tests go back to the default thresholds.
  adapters::reset_context();
  // Two errors reach the lowered floor of 2, so the verdict is degraded; under the default of 12
  // the same log would be healthy.
  EXPECT_EQ(r["system_health"], "degraded");
  EXPECT_EQ(r["system_health_reason"], "errors_24h=2 (>= absolute warn floor K_warn=2)");
}

TEST(ParseLogTs, StampAtTheStartOnly) {
  // Expected instants come from parse_ts on ISO text, so both parsers must agree on the instant.
  const auto at = [](const char* iso) { return detail::parse_ts(std::string_view(iso)); };
  struct Case {
    const char* line;
    std::optional<time::Instant> want;
  };
  // A stamp counts only as "YYYY-MM-DD HH:MM:SS" at the very start of the line, with anything
  // after it; the digits may be any Unicode decimal digits; an impossible date or time, year 0, a
  // short field, a "T" separator, a leading space or missing seconds give no stamp.
  const Case cases[] = {
      {"2025-03-02 12:00:00", at("2025-03-02T12:00:00Z")},
      {"2025-03-02 12:00:00,999 [x] INFO: y", at("2025-03-02T12:00:00Z")},
      {"2024-02-29 23:59:59junk", at("2024-02-29T23:59:59Z")},
      {"0001-01-01 00:00:00", at("0001-01-01T00:00:00Z")},
      {"\xEF\xBC\x92"
       "025-03-02 12:00:00",
       at("2025-03-02T12:00:00Z")},                                // FULLWIDTH DIGIT TWO
      {"2025-03-0\xD9\xA2 12:00:00", at("2025-03-02T12:00:00Z")},  // ARABIC-INDIC DIGIT TWO
      {"2025-02-29 12:00:00", std::nullopt},
      {"2025-03-02 24:00:00", std::nullopt},
      {"2025-03-02 12:60:00", std::nullopt},
      {"2025-03-02 12:00:60", std::nullopt},
      {"0000-01-01 00:00:00", std::nullopt},
      {"2025-3-02 12:00:00", std::nullopt},
      {"2025-03-02T12:00:00", std::nullopt},
      {" 2025-03-02 12:00:00", std::nullopt},
      {"2025-03-02 12:00", std::nullopt},
      {"", std::nullopt},
      {"\xE2\x82\xAC", std::nullopt},
      {"2025-03-02 12:00:0\xE2\x82\xAC", std::nullopt},
  };
  for (const auto& c : cases) {
    // No stamp means the line is unstamped; with a readable as_of such lines fall outside the
    // window.
    EXPECT_EQ(detail::parse_log_ts(c.line), c.want) << c.line;
  }
}

TEST(IsBenignLogLine, TheFourKnownPatterns) {
  struct Case {
    const char* line;
    bool want;
  };
  // Each pattern is case-sensitive and wants its parts in order; bear_count must have digits, and
  // "(telemetry-only)" needs its parentheses.
  const Case cases[] = {
      {"x BTC_VETO: bear_count=3 action=BLOCK (telemetry-only) y", true},
      {"BTC_VETO: bear_count=3 action=BLOCK telemetry-only", false},
      {"BTC_VETO: bear_count=15 long_action=SKIP", true},
      {"BTC_VETO: bear_count= long_action=SKIP", false},
      {"BTC_VETO: 3-of-3 BLOCK push notification sent", true},
      {"btc_veto: 3-of-3 BLOCK push notification sent", false},
      {"PERMISSION_DENIED for x; Vivozedir dunning decision is deny", true},
      {"Vivozedir dunning decision is deny PERMISSION_DENIED", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::is_benign_log_line(c.line), c.want) << c.line;
}

TEST(DecimalDigitsValue, EveryDigitThePatternsAcceptHasAValue) {
  // Same \d class the patterns use, so every digit they can capture is checked.
  const Regex digit(R"(\d)");
  int digits = 0;
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    if (cp >= 0xD800 && cp < 0xE000) continue;
    std::string s;
    text::append_utf8(s, cp);
    if (!digit.full_match(s, true)) continue;
    ++digits;
    // Every accepted digit must have a value, or a captured streak or count could not be
    // converted.
    const auto v = detail::decimal_digits_value(s);
    ASSERT_TRUE(v.has_value()) << std::hex << static_cast<std::uint32_t>(cp);
    // Digits come in runs of ten from zero: the zero of this one is a digit too.
    std::string zero;
    text::append_utf8(zero, cp - static_cast<char32_t>(*v));
    EXPECT_TRUE(digit.full_match(zero, true)) << std::hex << static_cast<std::uint32_t>(cp);
  }
  // A floor on the count, so a \d class narrowed to ASCII would fail here.
  EXPECT_GT(digits, 600);

  // The largest int64 converts; one more overflows and gives no value instead of wrapping.
  EXPECT_EQ(detail::decimal_digits_value("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(detail::decimal_digits_value("9223372036854775808"), std::nullopt);
  // Multi-digit strings in non-ASCII digits convert as ordinary base-ten numbers.
  EXPECT_EQ(detail::decimal_digits_value("\xEF\xBC\x91\xEF\xBC\x90"), 10);  // fullwidth "10"
  // An empty string has no value.
  EXPECT_EQ(detail::decimal_digits_value(""), std::nullopt);
}

}  // namespace
}  // namespace veltrane::scanner
