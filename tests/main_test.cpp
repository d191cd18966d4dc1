/*
 * Tests the command-line entry points. resolve_log_path picks the newest regular file matched by
 * any of several glob patterns under a repository root. noop_push logs a trimmed headline and
 * reports that nothing was sent. check_deadline_entries turns bad deadline settings into
 * ConfigError messages that name the deadline. run_once refuses a root that is not a directory
 * before creating anything, and main handles help and usage errors. File times are set to exact
 * seconds and nanoseconds so the newest-file choice is fixed.
 */
#include "veltrane/main.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "veltrane/base/json.h"
#include "veltrane/base/log.h"

namespace veltrane::main {
namespace {

using veltrane::testing::TempDir;
namespace fs = std::filesystem;

// Sets both access and modification time. Flags 0 make a symlink path act on its target, which the
// link test relies on.
void set_mtime(const fs::path& path, std::int64_t seconds, long nanos = 0) {
  const struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A repository with logs at several depths, a directory and a link that match too.
class ResolveLogPath : public ::testing::Test {
 protected:
  // The directory logs/dir.log matches *.log and has the newest time (9000), so any case that
  // chose it would show that directories are candidates.
  void SetUp() override {
    set_mtime(dir.write("logs/old.log", "a\n"), 1000);
    set_mtime(dir.write("logs/new.log", "b\n"), 2000);
    set_mtime(dir.write("logs/archive/2025/deep.log", "c\n"), 3000);
    set_mtime(dir.write(".hidden/x.log", "d\n"), 500);
    fs::create_directories(dir / "logs/dir.log");
    set_mtime(dir / "logs/dir.log", 9000);
  }
  // Results are absolute paths under the temporary root, matching dir / expected below.
  fs::path resolve(std::vector<std::string> globs) {
    return detail::resolve_log_path(dir.path(), globs);
  }
  TempDir dir;
};

TEST_F(ResolveLogPath, PicksTheNewestRegularFileOfAllPatterns) {
  struct Case {
    std::vector<std::string> globs;
    std::string expected;  // relative to the root
  } cases[] = {
      {{"logs/*.log"}, "logs/new.log"},                   // the directory is never chosen
      {{"logs/**/*.log"}, "logs/archive/2025/deep.log"},  // ** spans levels
      {{"**/*.log"}, "logs/archive/2025/deep.log"},
      {{"**/old.log"}, "logs/old.log"},      // ** also spans no level
      {{".hidden/*.log"}, ".hidden/x.log"},  // dot names match like others
      {{"*/x.log"}, ".hidden/x.log"},
      {{"logs/?ew.log"}, "logs/new.log"},
      {{"logs/[on]ld.log"}, "logs/old.log"},
      {{"logs/[!o]*.log"}, "logs/new.log"},
      {{"logs/OLD.log"}, "logs/OLD.log"},  // case-sensitive: no match
      {{"nothing/*.log", "logs/old.log"}, "logs/old.log"},
      {{"nothing/*.log"}, "nothing/*.log"},  // no match: first pattern as written
      {{"logs/*.txt", "x/*.log"}, "logs/*.txt"},
      {{}, "logs/app.log"},
  };
  // With no match, the first pattern comes back joined to the root unchanged. An empty list falls
  // back to logs/app.log.
  for (const auto& c : cases) {
    EXPECT_EQ(resolve(c.globs), dir / c.expected) << ::testing::PrintToString(c.globs);
  }
}

TEST_F(ResolveLogPath, LinksCountAsTheFileTheyPointTo) {
  // link.log points at old.log, which is then given time 5000, newer than every other file. The
  // result is the link path, not its target.
  fs::create_symlink(dir / "logs/old.log", dir / "logs/link.log");
  set_mtime(dir / "logs/old.log", 5000);
  fs::create_symlink(dir / "missing.log", dir / "logs/broken.log");
  EXPECT_EQ(resolve({"logs/l*.log", "logs/b*.log"}), dir / "logs/link.log");
  EXPECT_EQ(resolve({"logs/broken.log"}), dir / "logs/broken.log");  // broken: not a candidate
}

TEST_F(ResolveLogPath, EqualTimesGoToTheFirstGathered) {
  // With equal seconds and nanoseconds the pattern listed first wins. A lead of one nanosecond
  // then decides.
  set_mtime(dir / "logs/old.log", 7000, 5);
  set_mtime(dir / "logs/new.log", 7000, 5);
  EXPECT_EQ(resolve({"logs/old.log", "logs/new.log"}), dir / "logs/old.log");
  EXPECT_EQ(resolve({"logs/new.log", "logs/old.log"}), dir / "logs/new.log");
  set_mtime(dir / "logs/old.log", 7000, 6);  // nanoseconds count
  EXPECT_EQ(resolve({"logs/new.log", "logs/old.log"}), dir / "logs/old.log");
}

TEST_F(ResolveLogPath, EmptyAndAbsolutePatternsAreRefused) {
  // An empty pattern or one starting with / raises ValueError, even when an earlier pattern is
  // valid.
  EXPECT_THROW(resolve({""}), ValueError);
  EXPECT_THROW(resolve({"/var/log/*.log"}), ValueError);
  EXPECT_THROW(resolve({"logs/*.log", "/x"}), ValueError);
}

TEST(NoopPush, LogsTheTrimmedTitleAndSendsNothing) {
  log::LogCapture capture;
  // Leading and trailing spaces and the newline are trimmed from the title before logging. The
  // body does not appear in the log.
  const Value a = detail::noop_push("  Veltrane daily brief \n", "body");
  const Value b = detail::noop_push("", "");
  EXPECT_EQ(json::dumps(a), R"({"pushed": false, "reason": "no_push_configured"})");
  // The result is the same whatever title and body are given.
  EXPECT_EQ(a, b);
  EXPECT_EQ(
      capture.messages("veltrane.__main__"),
      (std::vector<std::string>{"VELTRANE_HEADLINE: Veltrane daily brief", "VELTRANE_HEADLINE: "}));
}

TEST(CheckDeadlineEntries, NamesTheDeadlineAndTheProblem) {
  // Each row is the body of one [[deadlines]] table, and an empty error means the entry must pass.
  struct Case {
    std::string toml;
    std::string error;  // empty: accepted
  } cases[] = {
      {"key = 'a'\ndue = 2026-03-01", ""},
      {"key = 'a'\nkind = 'monthly'\nday_of_month = 1", ""},
      {"key = 'a'\nkind = 'monthly'\nday_of_month = 45", ""},  // clamped to the month's end
      {"key = 'a'\nkind = 'Monthly'\ndue = 2026-03-01", ""},   // not "monthly": a fixed date
      {"key = 'vps'\ndue = '2026-03-01'",
       "deadline 'vps': due is a quoted text, not a date (write it unquoted: due = 2026-03-01)"},
      {"key = 'vps'", "deadline 'vps': due is missing (write a date: due = 2026-12-31)"},
      {"key = 'vps'\ndue = 2026-03-01T10:00:00",
       "deadline 'vps': due is a date with a time of day, not a date"},
      {"key = 'vps'\ndue = 20260301", "deadline 'vps': due is a whole number, not a date"},
      {"key = 'tax'\nkind = 'monthly'",
       "deadline 'tax': day_of_month is missing (monthly deadline)"},
      {"key = 'tax'\nkind = 'monthly'\nday_of_month = 0",
       "deadline 'tax': day_of_month must be at least 1, got 0"},
      {"key = 'tax'\nkind = 'monthly'\nday_of_month = -3",
       "deadline 'tax': day_of_month must be at least 1, got -3"},
      {"key = 'tax'\nkind = 'monthly'\nday_of_month = 1.5",
       "deadline 'tax': day_of_month is a real number, not a whole number"},
      {"key = 'tax'\nkind = 'monthly'\nday_of_month = '10'",
       "deadline 'tax': day_of_month is a quoted text, not a whole number"},
      {"kind = 'monthly'", "deadline '': day_of_month is missing (monthly deadline)"},
  };
  for (const auto& c : cases) {
    // A fresh TempDir per row keeps each config file separate.
    TempDir dir;
    const auto cfg = config::load(dir.write("v.toml", "[[deadlines]]\n" + c.toml + "\n"));
    std::vector<config::DeadlineEntry> entries;
    for (const auto& spec : cfg.deadlines()) entries.push_back(spec.as_dict());
    if (c.error.empty()) {
      EXPECT_NO_THROW(detail::check_deadline_entries(entries)) << c.toml;
      continue;
    }
    try {
      detail::check_deadline_entries(entries);
      ADD_FAILURE() << "accepted: " << c.toml;
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.toml;
    }
  }
}

TEST(RunOnce, RefusesARepositoryRootThatIsNotADirectoryBeforeWritingAnything) {
  TempDir dir;
  dir.write("file", "x");
  // A missing path and a regular file must both be refused, and the message must contain the
  // quoted path.
  for (const std::string root : {"missing", "file"}) {
    const auto cfg = config::load(
        dir.write("v.toml", "repo_root = '" + (dir / root).string() + "'\n[llm]\napi_key = 'k'\n"));
    try {
      run_once(cfg);
      ADD_FAILURE() << root;
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(quote((dir / root).string())), std::string::npos)
          << e.what();
    }
  }
  // Only file and v.toml remain, so run_once created nothing in the directory before refusing.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(Main, UsageErrorsAndHelpEndBeforeAnythingElse) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Help exits with 0. A missing --config, --config with no value, and an unknown option each exit
  // with 2.
  EXPECT_EQ(main({"--help"}), 0);
  EXPECT_EQ(main({}), 2);
  EXPECT_EQ(main({"--config"}), 2);
  EXPECT_EQ(main({"--config", "x.toml", "--bogus"}), 2);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // rfind from position 0 checks that stdout starts with the usage line.
  EXPECT_EQ(out.rfind("usage: veltrane [-h] --config CONFIG", 0), 0u) << out;
  EXPECT_NE(err.find("the following arguments are required: --config"), std::string::npos) << err;
}

}  // namespace
}  // namespace veltrane::main
