/*
 * Tests how load_changelog picks a changelog tier: a readable, non-blank changelog file (Tier A),
 * then git history whose subjects are at least half conventional (Tier B), then plain history
 * under a reduced-confidence header (Tier C), and otherwise "none". The fixture gives each test a
 * temporary directory, a captured log and a git ceiling. Real repositories are built with
 * make_repo. Fake git scripts put first on PATH check the exact argument vector, the output
 * parsing, failures and time-outs. The detail helpers for record parsing, subject classification,
 * the conventional share and section text are also tested directly.
 */
#include "veltrane/changelog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "veltrane/base/log.h"
#include "veltrane/base/process.h"

namespace veltrane::changelog {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

// Every case that ends with no changelog logs this as its last message.
constexpr const char* kNoHistory = "changelog: no CHANGELOG.md and no git history; empty.";

class ChangelogTest : public ::testing::Test {
 protected:
  // Git does not climb into the listed directory while searching for a repository. Git run in tmp
  // or below therefore never finds a repository that encloses the temporary directory, so the tmp
  // root and tmp/empty have no history.
  ChangelogTest() : ceiling_("GIT_CEILING_DIRECTORIES", tmp.path().string()) {}

  // A repository under "repo" with commits of the given subjects, oldest first, one a day.
  fs::path make_repo(const std::vector<std::string>& subjects) {
    const fs::path repo = tmp / "repo";
    fs::create_directories(repo);
    git(repo, {"init", "-q"});
    int day = 1;
    for (const auto& subject : subjects) {
      // Appending the day number makes each commit change the file, so repeated subjects still
      // give a non-empty commit.
      tmp.write("repo/file.txt", subject + std::to_string(day));
      git(repo, {"add", "file.txt"});
      char date[32];
      // For example, the first subject gets "2026-03-01T10:00:00Z". The author date set here is
      // the date the expected section headings show.
      std::snprintf(date, sizeof date, "2026-03-%02dT10:00:00Z", day++);
      git(repo, {"commit", "-q", "--date", date, "-m", subject});
    }
    return repo;
  }

  // The -c options supply an identity and turn off signing, so commits work without any user git
  // configuration. A failing call is reported with its subcommand but still returns its output.
  // args must not be empty.
  static std::string git(const fs::path& repo, std::vector<std::string> args) {
    std::vector<std::string> argv = {"git",
                                     "-C",
                                     repo.string(),
                                     "-c",
                                     "user.name=Test",
                                     "-c",
                                     "user.email=test@example.invalid",
                                     "-c",
                                     "commit.gpgsign=false"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = process::run(argv);
    EXPECT_EQ(r.status, 0) << args[0];
    // The output keeps git's trailing newline, which callers cut off before comparing.
    return r.output;
  }

  // A directory holding only a `git` script with this body, to put first on PATH.
  fs::path fake_git(const std::string& body) {
    const fs::path script = tmp.write("fakebin/git", "#!/bin/sh\n" + body + "\n");
    ::chmod(script.c_str(), 0755);
    // The directory, not the script, is returned, so that callers can put it on PATH.
    return script.parent_path();
  }

  // Must stay declared before ceiling_, whose initializer reads tmp.path(); members are built in
  // declaration order.
  TempDir tmp;
  ScopedEnv ceiling_;
  log::LogCapture capture;
};

TEST_F(ChangelogTest, ChangelogFileIsTierAAsRead) {
  // CRLF and a lone CR both become LF, the invalid byte 0xFF becomes U+FFFD, and the trailing
  // blank line with spaces is kept.
  tmp.write("CHANGELOG.md", "# Changelog\r\n\r\n## [1.2] - 2026-03-01\r- fix \xff feed\n  \n");
  const Changelog got = load_changelog(tmp.path());
  EXPECT_EQ(got.tier, "changelog_md");
  EXPECT_EQ(got.text, "# Changelog\n\n## [1.2] - 2026-03-01\n- fix \xef\xbf\xbd feed\n  \n");
  EXPECT_EQ(capture.messages("veltrane.changelog"),
            std::vector<std::string>{"changelog: Tier A (native CHANGELOG.md)"});

  // A byte-order mark is not white space.
  tmp.write("docs/CHANGES.md", "\xef\xbb\xbf");
  capture.clear();
  const Changelog bom = load_changelog(tmp.path(), "docs/CHANGES.md");
  EXPECT_EQ(bom.tier, "changelog_md");
  EXPECT_EQ(bom.text, "\xef\xbb\xbf");
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{"changelog: Tier A (native docs/CHANGES.md)"});

  // An absolute path is used as it is.
  const std::string absolute = (tmp / "docs/CHANGES.md").string();
  // The root argument is ignored when the file path is absolute.
  EXPECT_EQ(load_changelog("/nonexistent", absolute).tier, "changelog_md");
}

TEST_F(ChangelogTest, BlankMissingOrUnreadableFileFallsBackToGit) {
  // Spaces, a tab and U+3000 all count as blank, so this file falls through to git.
  tmp.write("CHANGELOG.md", " \n\t\n\xe3\x80\x80\n");
  fs::create_directories(tmp / "dir.md");
  struct Case {
    std::string path;
    std::vector<std::string> messages;
  };
  std::vector<Case> cases = {
      {"CHANGELOG.md", {kNoHistory}},
      {"missing.md", {kNoHistory}},
      {"dir.md", {kNoHistory}},
      // A regular file whose read fails.
      {"/proc/self/mem",
       {"changelog: reading /proc/self/mem failed (OSError); falling back to git", kNoHistory}},
  };
  // Root ignores permission bits, so the unreadable-file case is only added for other users.
  if (::geteuid() != 0) {
    tmp.write("locked.md", "# text");
    ::chmod((tmp / "locked.md").c_str(), 0);
    cases.push_back({"locked.md",
                     {"changelog: reading locked.md failed (PermissionError); falling back to git",
                      kNoHistory}});
  }
  for (const auto& c : cases) {
    capture.clear();
    const Changelog got = load_changelog(tmp.path(), c.path);
    EXPECT_EQ(got.tier, "none") << c.path;
    EXPECT_EQ(got.text, "") << c.path;
    // A missing file or a directory logs nothing before the no-history message. Only a failed read
    // names its exception class.
    EXPECT_EQ(capture.messages(), c.messages) << c.path;
    for (const auto& r : capture.records()) EXPECT_EQ(r.level, log::Level::kWarning);
  }
}

TEST_F(ChangelogTest, ConventionalHistoryIsTierB) {
  const fs::path repo = make_repo({"plain start", "feat(feed): add retry"});
  const Changelog got = load_changelog(repo);
  const std::string h1 = git(repo, {"log", "-1", "--format=%h", "HEAD~1"});
  const std::string h2 = git(repo, {"log", "-1", "--format=%h", "HEAD"});
  EXPECT_EQ(got.tier, "conventional_commits");
  // Sections run newest first with a blank line between them, and Tier B text has no header. Two
  // commits with one conventional subject make a share of 1/2, which is enough.
  EXPECT_EQ(got.text, "## [" + h2.substr(0, h2.size() - 1) + "] - 2026-03-02\n" +
                          "- feat(feed): add retry\n\n" + "## [" + h1.substr(0, h1.size() - 1) +
                          "] - 2026-03-01\n" + "- plain start\n");
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{"changelog: Tier B (conventional commits, n=2)"});
}

TEST_F(ChangelogTest, PlainHistoryIsTierCWithoutMergesAndWithinTheLimit) {
  const fs::path repo = make_repo({"one", "fix: two", "three"});
  // A merge commit never shows.
  git(repo, {"checkout", "-q", "-b", "side"});
  tmp.write("repo/side.txt", "side");
  git(repo, {"add", "side.txt"});
  git(repo, {"commit", "-q", "--date", "2026-03-04T10:00:00Z", "-m", "four"});
  // Returns to the first branch, so the merge brings "four" in as a non-merge commit.
  git(repo, {"checkout", "-q", "-"});
  git(repo, {"merge", "-q", "--no-ff", "-m", "Merge branch side", "side"});

  const Changelog got = load_changelog(repo);
  // One, fix: two, three and four give a share of 1/4, below one half, so this is Tier C; n counts
  // the four non-merge commits.
  EXPECT_EQ(got.tier, "git_log_reduced_confidence");
  EXPECT_TRUE(got.text.starts_with(
      "# Changelog (REDUCED CONFIDENCE: synthesized from raw git log; no CHANGELOG.md and "
      "commits are not conventional)\n\n## ["))
      << got.text;
  EXPECT_EQ(got.text.find("Merge"), std::string::npos);
  EXPECT_NE(got.text.find("- four\n"), std::string::npos);
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{"changelog: Tier C (plain git log, REDUCED CONFIDENCE, n=4)"});

  capture.clear();
  // The limit caps how many records are read, and the git_limit option passes it through
  // load_changelog.
  EXPECT_EQ(detail::git_log_records(repo, 2).size(), 2u);
  EXPECT_EQ(load_changelog(repo, "CHANGELOG.md", {.git_limit = 2}).tier,
            "git_log_reduced_confidence");
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{"changelog: Tier C (plain git log, REDUCED CONFIDENCE, n=2)"});
}

TEST_F(ChangelogTest, SubjectThatIsNotUtf8KeepsTheHistory) {
  const fs::path repo = make_repo({"feat: ok"});
  // git commit would re-encode the subject, so the commit object is written by hand.
  auto strip_lf = [](std::string s) { return s.substr(0, s.size() - 1); };
  const std::string tree = strip_lf(git(repo, {"write-tree"}));
  const std::string parent = strip_lf(git(repo, {"rev-parse", "HEAD"}));
  // The 0xE9 byte alone is not valid UTF-8 and is expected back as U+FFFD.
  const fs::path object = tmp.write(
      "commit.txt", "tree " + tree + "\nparent " + parent +
                        "\nauthor T <t@e> 1772445600 +0000\ncommitter T <t@e> 1772445600 +0000\n"
                        "\nfix: caf\xe9 feed\n");
  const std::string sha =
      strip_lf(git(repo, {"hash-object", "-t", "commit", "-w", object.string()}));
  // Makes the hand-written commit the tip, so it is the newest record.
  git(repo, {"update-ref", "HEAD", sha});
  const auto records = detail::git_log_records(repo, 200);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].subject, "fix: caf\xef\xbf\xbd feed");
  EXPECT_EQ(records[0].iso_date, "2026-03-02");
  EXPECT_EQ(records[1].subject, "feat: ok");
  // Both subjects are conventional once decoded, so the undecodable byte does not demote the
  // history.
  EXPECT_EQ(load_changelog(repo).tier, "conventional_commits");
}

TEST_F(ChangelogTest, EmptyRepositoryAndNonRepositoryHaveNoHistory) {
  fs::create_directories(tmp / "empty");
  // The plain directory is checked before git init turns it into a repository without commits.
  // Neither case logs an invocation failure.
  for (bool repository : {false, true}) {
    if (repository) git(tmp / "empty", {"init", "-q"});
    capture.clear();
    const Changelog got = load_changelog(tmp / "empty");
    EXPECT_EQ(got.tier, "none");
    EXPECT_EQ(got.text, "");
    EXPECT_EQ(capture.messages(), std::vector<std::string>{kNoHistory});
  }
}

TEST_F(ChangelogTest, GitIsRunWithTheExactArgumentVectorAndItsOutputParsed) {
  // Records its arguments one a line, then prints lines that test the parsing: a subject
  // holding a unit separator drops its commit; one holding a VT keeps only the part before it.
  const fs::path bin = fake_git(
      "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname \"$0\")/args\"\n"
      "printf 'aaa\\0372026-03-02\\037  fix: one  \\n'\n"
      "printf 'bbb\\0372026-03-01\\037two\\037three\\n'\n"
      "printf '\\n'\n"
      "printf 'ccc\\0372026-02-28\\037feat: four\\013tail\\037x\\n'\n"
      "printf 'ddd\\0372026-02-27\\037\\n'\n"
      "echo noise >&2");
  // The fake git comes first on PATH, so every git call below, including the one made through
  // load_changelog, reads the same scripted output.
  ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  // The space in the path must reach git as a single argument, and the args file shows it on one
  // line.
  const auto records = detail::git_log_records("/some repo", 7);
  // Whitespace around the subject is trimmed. The bbb line, which has a fourth field, is dropped.
  // The blank line and stderr noise are ignored.
  const std::vector<detail::CommitRecord> expected = {
      {"aaa", "2026-03-02", "fix: one"},
      {"ccc", "2026-02-28", "feat: four"},
      {"ddd", "2026-02-27", ""},
  };
  EXPECT_EQ(records, expected);
  EXPECT_EQ(tmp.read("fakebin/args"),
            "-C\n/some repo\nlog\n-n7\n--no-merges\n--date=short\n--pretty=%h%x1f%ad%x1f%s\n");

  // The last subject is empty: the text ends with a line holding only the hyphen.
  EXPECT_EQ(detail::synthesize_sections(records, false),
            "## [aaa] - 2026-03-02\n- fix: one\n\n## [ccc] - 2026-02-28\n- feat: four\n\n"
            "## [ddd] - 2026-02-27\n-\n");
  // Two of three subjects are conventional, giving Tier B; no changelog file exists under that
  // path.
  EXPECT_EQ(load_changelog("/some repo").tier, "conventional_commits");
}

TEST_F(ChangelogTest, GitThatFailsGivesNoRecords) {
  // Only the stalled git is given a short time-out; the others must run to their end, however
  // slowly a loaded machine starts them. A time-out that waited for the stalled git instead of
  // killing it would take its whole 30 s sleep.
  constexpr auto kSleep = 30s;
  struct Case {
    std::string body;  // empty: no git on PATH at all
    std::vector<std::string> messages;
    // Cases that do not set a time-out keep the default.
    std::chrono::milliseconds git_timeout = GIT_TIMEOUT;
  };
  // A non-zero exit discards output that would otherwise parse, and logs no invocation failure.
  const std::vector<Case> cases = {
      {"", {"changelog: git invocation failed (FileNotFoundError)", kNoHistory}},
      {"exec /usr/bin/sleep 30",
       {"changelog: git invocation failed (TimeoutExpired)", kNoHistory},
       300ms},
      {"printf 'aaa\\0372026-03-02\\037fix: x\\n'; exit 1", {kNoHistory}},
  };
  for (const auto& c : cases) {
    capture.clear();
    const fs::path bin = c.body.empty() ? tmp / "emptybin" : fake_git(c.body);
    fs::create_directories(bin);
    // PATH holds only the fake directory. The sleep script therefore names /usr/bin/sleep in full,
    // and the script itself still runs because its shebang is absolute.
    ScopedEnv path("PATH", bin.string());
    const auto start = std::chrono::steady_clock::now();
    const Changelog got =
        load_changelog(tmp.path(), "CHANGELOG.md", {.git_timeout = c.git_timeout});
    // Passing this bound shows that the stalled git was killed at the time-out, not awaited.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kSleep) << c.body;
    EXPECT_EQ(got.tier, "none") << c.body;
    EXPECT_EQ(got.text, "");
    EXPECT_EQ(capture.messages(), c.messages) << c.body;
  }
}

TEST(ConventionalSubjects, Table) {
  struct Case {
    const char* subject;
    bool conventional;
  };
  // Per the table, a known type word matches in any case. It may be followed by one optional
  // scope, which may be empty, then an optional "!" and a colon with no space before it. After the
  // colon there must be white space, including tab or U+3000, and then more text. Longer words
  // such as "fixes" do not match.
  const std::vector<Case> cases = {
      {"feat: add", true},
      {"FIX: caps", true},
      {"fix(): empty scope", true},
      {"refactor(core)!: breaking", true},
      {"chore!: drop", true},
      {"ci:\ttab", true},
      {"fix:no space", false},
      {"fix : blank before", false},
      {"fixes: longer word", false},
      {"feature: longer word", false},
      {"", false},
      {"fix: ", false},
      {"update readme", false},
      {"docs(a)(b): two scopes", false},
      {"style(x: open", false},
      {"Revert: \xe3\x80\x80ideographic space", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::is_conventional(c.subject), c.conventional) << c.subject;
  }
}

TEST(ConventionalShare, HalfIsEnough) {
  using R = detail::CommitRecord;
  // An empty list gives 0.0 rather than a division by zero.
  EXPECT_EQ(detail::fraction_conventional({}), 0.0);
  EXPECT_EQ(detail::fraction_conventional({R{"a", "d", "fix: x"}, R{"b", "d", "x"}}), 0.5);
  EXPECT_DOUBLE_EQ(
      detail::fraction_conventional({R{"a", "d", "fix: x"}, R{"b", "d", "x"}, R{"c", "d", "y"}}),
      1.0 / 3);
  EXPECT_EQ(detail::synthesize_sections({}, false), "");
  // With the flag set, the reduced-confidence header and a blank line come before the sections.
  EXPECT_EQ(detail::synthesize_sections({R{"a", "2026-01-01", "x"}}, true),
            "# Changelog (REDUCED CONFIDENCE: synthesized from raw git log; no CHANGELOG.md and "
            "commits are not conventional)\n\n## [a] - 2026-01-01\n- x\n");
}

}  // namespace
}  // namespace veltrane::changelog
