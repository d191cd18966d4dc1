#include "veltrane/mcp/queries.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "veltrane/base/error.h"
#include "veltrane/base/file.h"
#include "veltrane/base/json.h"
#include "veltrane/base/time.h"

namespace veltrane::mcp {
namespace {

namespace fs = std::filesystem;
using veltrane::testing::TempDir;

const fs::path kFixtures = VELTRANE_FIXTURES_DIR "/mcp";

std::string golden(const std::string& name) { return file::read_bytes(kFixtures / name); }

// A configuration file in `dir` whose repository root is `repo`, plus any further TOML lines.
config::VeltraneConfig make_config(const TempDir& dir, const fs::path& repo,
                                   const std::string& extra = "") {
  const fs::path path =
      dir.write("veltrane.toml", "repo_root = " + json::dumps(repo.string()) + "\n" + extra);
  return config::load(path);
}

// The fixture target repository, copied so that a test may change it.
fs::path copy_fixture_repo(const TempDir& dir) {
  const fs::path repo = dir / "repo";
  fs::copy(kFixtures / "repo", repo, fs::copy_options::recursive);
  return repo;
}

const char* const kDeadline =
    "[[deadlines]]\nkey = \"license\"\nlabel = \"Exchange license\"\nkind = \"fixed\"\n"
    "due = 2026-01-20\naction = \"Renew the exchange license\"\n";

TEST(McpQueries, NothingOnDiskYet) {
  TempDir dir;
  const auto cfg = make_config(dir, dir / "empty");
  EXPECT_EQ(latest_brief(cfg), NO_BRIEF_YET);
  EXPECT_EQ(status_snapshot(cfg), NO_STATUS_YET);
  EXPECT_EQ(open_items(cfg), Value::array());
  EXPECT_EQ(
      digest(cfg),
      "# Veltrane Weekly Digest -- \n\n## OPEN ITEMS\n- (none)\n\n## Accepted-Risk Register\n"
      "- (empty)\n\n## FIXES SHIPPED THIS WEEK\n- (none)\n\n## DEADLINES\n- (none tracked)\n");
  EXPECT_FALSE(fs::exists(dir / "empty"));  // queries create nothing
}

TEST(McpQueries, DataAndReportsDirectories) {
  TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  const fs::path real = fs::canonical(dir / "real");
  struct Case {
    std::string toml;
    fs::path data;
  } cases[] = {
      {"repo_root = " + json::dumps((dir / "link").string()), real / "data/veltrane"},
      {"repo_root = " + json::dumps((dir / "link").string()) + "\noutput_dir = \"out/x\"",
       real / "out/x"},
      {"repo_root = " + json::dumps((dir / "link").string()) + "\noutput_dir = \"/srv/veltrane\"",
       "/srv/veltrane"},
      {"output_dir = \"d\"", fs::current_path() / "d"},
  };
  for (const auto& c : cases) {
    const auto cfg = config::load(dir.write("c.toml", c.toml));
    EXPECT_EQ(data_dir(cfg), c.data) << c.toml;
    EXPECT_EQ(reports_dir(cfg), c.data / "briefs" / "korvo") << c.toml;
  }
}

TEST(McpQueries, LatestBriefIsTheLastNameInByteOrder) {
  struct Case {
    std::vector<std::string> names;
    std::string expected;  // the file whose text comes back, or "" for none
  } cases[] = {
      {{"2026-01-06-daily.md", "2026-01-07-PM.md"}, "2026-01-07-PM.md"},
      {{"2026-01-07-PM.md", "2026-01-07-daily.md"}, "2026-01-07-daily.md"},
      {{"2026-01-07-daily.txt", "notes"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto cfg = make_config(dir, dir / "repo");
    const fs::path deltas = reports_dir(cfg) / "deltas";
    fs::create_directories(deltas);
    for (const auto& name : c.names) dir.write((deltas / name).string(), "brief " + name);
    EXPECT_EQ(latest_brief(cfg),
              c.expected.empty() ? std::string(NO_BRIEF_YET) : "brief " + c.expected);
  }
}

TEST(McpQueries, TextFilesAreReadWithTheirLineBreaksAsLineFeeds) {
  TempDir dir;
  const fs::path repo = dir / "repo";
  const auto cfg = make_config(dir, repo);
  dir.write((reports_dir(cfg) / "deltas" / "2026-01-07-daily.md").string(),
            "# Brief\r\n\r\n- one\r- two\n");
  EXPECT_EQ(latest_brief(cfg), "# Brief\n\n- one\n- two\n");
  dir.write((repo / "CHANGELOG.md").string(), "## [1.0.0]\r\n- fix\r## [0.9.0]\r\n");
  EXPECT_EQ(detail::changelog_text(cfg), "## [1.0.0]\n- fix\n## [0.9.0]\n");
}

TEST(McpQueries, LatestBriefThatCannotBeReadFails) {
  TempDir dir;
  const auto cfg = make_config(dir, dir / "repo");
  fs::create_directories(reports_dir(cfg) / "deltas" / "2026-01-07-daily.md");
  EXPECT_THROW(latest_brief(cfg), IsADirectoryError);
  fs::remove(reports_dir(cfg) / "deltas" / "2026-01-07-daily.md");
  dir.write((reports_dir(cfg) / "deltas" / "2026-01-07-daily.md").string(), "bad \xff byte");
  EXPECT_THROW(latest_brief(cfg), UnicodeDecodeError);
}

TEST(McpQueries, StatusSnapshotFromTheSavedSnapshot) {
  const std::string rendered =
      "## STATUS SNAPSHOT\n- Book: 3 active positions\n"
      "- Performance: honest P&L basis UNAVAILABLE this run (dashboard layer not reachable)\n"
      "- Bear count: 0 (raw)\n- Pipeline: 0 cycles in 24h\n- System: unknown";
  struct Case {
    std::string snapshot;
    std::string expected;  // "TypeError" when the call must fail
  } cases[] = {
      {R"({"knowledge": {"status": {"active_positions": 3}}})", rendered},
      {"not json", std::string(NO_STATUS_YET)},
      {"[1, 2]", std::string(NO_STATUS_YET)},
      {R"({"knowledge": {"status": {}}})", std::string(NO_STATUS_YET)},
      {R"({"knowledge": null})", std::string(NO_STATUS_YET)},
      {R"({"knowledge": {}})", std::string(NO_STATUS_YET)},
      {R"({"knowledge": [1]})", "TypeError"},
      {R"({"knowledge": {"status": "busy"}})", "TypeError"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto cfg = make_config(dir, dir / "repo");
    dir.write((data_dir(cfg) / "korvo" / "system-snapshot.json").string(), c.snapshot);
    if (c.expected == "TypeError") {
      EXPECT_THROW(status_snapshot(cfg), TypeError) << c.snapshot;
    } else {
      EXPECT_EQ(status_snapshot(cfg), c.expected) << c.snapshot;
    }
  }
}

TEST(McpQueries, ReferenceDateIsTheDateWrittenInAsOf) {
  const time::Date today = time::local_today();
  struct Case {
    std::string as_of;
    time::Date expected;
  } cases[] = {
      {"2026-01-07T23:30:00Z", {2026, 1, 7}},
      {"2026-01-07", {2026, 1, 7}},
      {"2026-01-07+05:00 and more", {2026, 1, 7}},
      {"20260107", today},
      {"2026-02-30", today},
      {"yesterday", today},
      {"", today},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::ref_date(c.as_of), c.expected) << c.as_of;
}

// The fixture's newest report lists a slug with blanks around it at P0, a bare slug text and an
// item without a priority; its changelog holds a byte that is not UTF-8, and the ledger switch is
// off. Every row still comes out, the P0 first.
TEST(McpQueries, OpenItemsOfTheFixture) {
  TempDir dir;
  const auto cfg = make_config(dir, copy_fixture_repo(dir), "ledger_enabled = false\n");
  EXPECT_EQ(json::dumps(open_items(cfg), {.indent = 2}) + "\n", golden("open_items.json"));
}

TEST(McpQueries, DigestOfTheFixture) {
  TempDir dir;
  const auto cfg = make_config(dir, copy_fixture_repo(dir), kDeadline);
  EXPECT_EQ(digest(cfg), golden("digest.md"));
  EXPECT_EQ(digest(cfg, {.as_of = ""}), golden("digest.md"));
  // Nothing is written by the query.
  EXPECT_EQ(fs::file_size(reports_dir(cfg) / "digests" / "2026-01-07-digest.md"), 9u);
}

TEST(McpQueries, AsOfSetsTheAgesTheWeekOfFixesAndTheDeadlines) {
  TempDir dir;
  const auto cfg = make_config(dir, copy_fixture_repo(dir), kDeadline);
  const Value items = open_items(cfg, {.as_of = "2026-01-17"});
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[0]["slug"], "feed_gap");
  EXPECT_EQ(items[0]["age_days"], 18);
  EXPECT_EQ(items[1]["age_days"], 10);
  const std::string later = digest(cfg, {.as_of = "2026-01-17T00:00:00Z"});
  EXPECT_NE(later.find("# Veltrane Weekly Digest -- 2026-01-17\n"), std::string::npos);
  EXPECT_NE(later.find("## FIXES SHIPPED THIS WEEK\n- (none)\n"), std::string::npos);
  EXPECT_NE(
      later.find("- license: 3 days (due 2026-01-20) -- Renew the exchange license [critical]"),
      std::string::npos);
}

TEST(McpQueries, NewestReportWithoutHeaderLeavesOnlyTheCarriedOverItems) {
  TempDir dir;
  const fs::path repo = copy_fixture_repo(dir);
  const auto cfg = make_config(dir, repo);
  dir.write((reports_dir(cfg) / "2026-01-08-daily.md").string(), "# no header\n");
  const Value items = open_items(cfg);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["slug"], "old_leak");
  EXPECT_EQ(items[0]["ledger_state"], "RESOLVED");
}

TEST(McpQueries, HeaderDiagnosesOfTheWrongKindFail) {
  for (const std::string diagnoses : {"{\"a\": 1}", "\"feed_gap\"", "[1]", "[null]"}) {
    TempDir dir;
    const auto cfg = make_config(dir, dir / "repo");
    dir.write((reports_dir(cfg) / "2026-01-07-daily.md").string(),
              "<!-- korvo_metadata\n{\"as_of\": \"2026-01-07T06:00:00Z\", \"diagnoses\": " +
                  diagnoses + "}\n-->\n");
    EXPECT_THROW(open_items(cfg), TypeError) << diagnoses;
    EXPECT_THROW(digest(cfg), TypeError) << diagnoses;
  }
}

TEST(McpQueries, ALaterRecordOfTheSameSlugSetsItsPriorityEvenToNone) {
  struct Case {
    const char* diagnoses;
    const char* priority;
  } cases[] = {
      {R"([{"slug": "dup", "priority": "P3"}, {"slug": " dup ", "priority": "P0"}])", "P0"},
      {R"([{"slug": "dup", "priority": "P0"}, {"slug": "dup", "title": "Later"}])", ""},
      {R"([{"slug": "dup", "priority": "P0"}, {"slug": "dup", "priority": null}])", ""},
      {R"([{"slug": "dup", "priority": "P0"}, "dup"])", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto cfg = make_config(dir, dir / "repo");
    dir.write((reports_dir(cfg) / "2026-01-07-daily.md").string(),
              "<!-- korvo_metadata\n{\"as_of\": \"2026-01-07T06:00:00Z\", \"diagnoses\": " +
                  std::string(c.diagnoses) + "}\n-->\n");
    const Value items = open_items(cfg);
    ASSERT_EQ(items.size(), 1u) << c.diagnoses;
    EXPECT_EQ(items[0]["priority"], c.priority) << c.diagnoses;
  }
}

TEST(McpQueries, TitlesComeFromTheNewestReportAndSlugsAreTrimmed) {
  TempDir dir;
  const auto cfg = make_config(dir, copy_fixture_repo(dir));
  EXPECT_EQ(detail::titles_from_reports(cfg),
            Value::parse(R"({"edge_decay": "Edge decay on alt pairs",
                             "feed_gap": "Price feed gap after reconnect",
                             "no_prio": "Diagnosis without a priority",
                             "thin_book": "Thin order book",
                             "old_leak": "Order book memory growth"})"));
}

// A newest report that lists hundreds of thousands of slugs: their priorities and titles are
// gathered by hash, not by a scan of those gathered so far.
TEST(McpQueries, OpenItemsAndTitlesOfHundredsOfThousandsOfSlugs) {
  constexpr int kSlugs = 150'000;
  TempDir dir;
  const auto cfg = make_config(dir, dir / "repo");
  Value diagnoses = Value::array();
  Value titles;
  ObjectWriter title_writer(titles);
  auto slug_of = [](int i) {
    char text[32];
    std::snprintf(text, sizeof text, "diagnosis_%06d", i);
    return std::string(text);
  };
  for (int i = 0; i < kSlugs; ++i) {
    const std::string slug = slug_of(i);
    diagnoses.push_back({{"slug", " " + slug},
                         {"title", "Title of " + slug},
                         {"priority", i % 2 == 0 ? "P3" : "P1"}});
    title_writer.set(slug, "Title of " + slug);
  }
  // Listed again as bare texts: these lose their priority and title.
  for (int i = 0; i < kSlugs; i += 4) diagnoses.push_back(slug_of(i));
  dir.write((reports_dir(cfg) / "2026-01-07-daily.md").string(),
            "<!-- korvo_metadata\n" +
                json::dumps(Value{{"as_of", "2026-01-07T06:00:00Z"}, {"diagnoses", diagnoses}}) +
                "\n-->\n");

  EXPECT_TRUE(detail::titles_from_reports(cfg) == titles);
  const Value items = open_items(cfg);
  ASSERT_EQ(items.size(), static_cast<std::size_t>(kSlugs));
  // P1 first, then P3, then the bare texts without a priority, each run in slug order.
  std::size_t at = 0;
  for (const int first : {1, 2, 0}) {
    for (int i = first; i < kSlugs; i += first == 1 ? 2 : 4) {
      const std::string slug = slug_of(i);
      const Value& item = items[at++];
      ASSERT_EQ(item["slug"], slug);
      ASSERT_EQ(item["priority"], first == 1 ? "P1" : first == 2 ? "P3" : "");
      ASSERT_EQ(item["title"], first == 0 ? slug : "Title of " + slug);
      ASSERT_EQ(item["recurrence"], 1);
    }
  }
}

TEST(McpQueries, ChangelogTextFromTheConfiguredFile) {
  TempDir dir;
  const fs::path repo = copy_fixture_repo(dir);
  // Undecodable bytes are replaced, as the scan cycle reads the file.
  EXPECT_NE(detail::changelog_text(make_config(dir, repo)).find("price feed \xef\xbf\xbd\n"),
            std::string::npos);
  EXPECT_EQ(detail::changelog_text(make_config(dir, repo, "changelog_path = \"NOPE.md\"\n")), "");
  EXPECT_EQ(detail::changelog_text(make_config(dir, repo, "changelog_path = \"data\"\n")), "");
  const fs::path elsewhere = dir.write("elsewhere/CHANGES.md", "## [9.9.9] - 2026-01-06\n");
  EXPECT_EQ(detail::changelog_text(make_config(
                dir, repo, "changelog_path = " + json::dumps(elsewhere.string()) + "\n")),
            "## [9.9.9] - 2026-01-06\n");
  // Without a changelog the resolution stays unverified and no fix is listed as shipped.
  fs::remove(repo / "CHANGELOG.md");
  const std::string text = digest(make_config(dir, repo));
  EXPECT_NE(text.find("## FIXES SHIPPED THIS WEEK\n- (none)\n"), std::string::npos);
  EXPECT_NE(text.find("ledger: RESOLVED [RESOLUTION-UNVERIFIED]"), std::string::npos);
}

TEST(McpQueries, LedgerStatesWhateverTheSwitchSays) {
  TempDir dir;
  const auto cfg = make_config(dir, copy_fixture_repo(dir), "ledger_enabled = false\n");
  const Value states = detail::ledger_states(cfg);
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states["edge_decay"]["state"], "ACKNOWLEDGED");
  EXPECT_EQ(states["old_leak"]["state"], "RESOLVED");
}

}  // namespace
}  // namespace veltrane::mcp
