#include "veltrane/scanner/changelog_match.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace veltrane::scanner {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using Terms = std::vector<std::string>;

Value parse(std::string_view json_text) { return Value::parse(json_text); }

// Level-2 sections "## 1.<i>" from `newest` down to 1, each with one line naming its item.
std::string changelog_sections(int newest) {
  std::string out;
  for (int i = newest; i >= 1; --i) {
    out += "## 1." + std::to_string(i) + "\n- Fixed item" + std::to_string(i) + "\n";
  }
  return out;
}

TEST(StripDiagPrefix, RemovesOneLeadingLabel) {
  struct Case {
    std::string title;
    std::string expected;
  } cases[] = {
      {"DIAG-3: Stale bear enrichment", "Stale bear enrichment"},
      {"diag-12 - Retry backoff", "Retry backoff"},
      {"DIAG-7", ""},
      {"Fix for DIAG-3: x", "Fix for DIAG-3: x"},
      {"  DIAG-4 :: double colon", ": double colon"},
      {"DIAG-1: DIAG-2: second label stays", "DIAG-2: second label stays"},
      {"DIAG-5:\nnext line  ", "next line  "},
      {"intro\nDIAG-6: not at the start", "intro\nDIAG-6: not at the start"},
      {"DIAG-: no digits", "DIAG-: no digits"},
      {"DIAG-\xd9\xa3: Arabic-Indic digit", "Arabic-Indic digit"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_diag_prefix(c.title), c.expected) << c.title;
}

TEST(DistinctiveTerms, LowerCasedDistinctTermsInFirstOrder) {
  struct Case {
    std::string title;
    Terms expected;
  } cases[] = {
      {"DIAG-1: Lifecycle writer drops CLOSE events for orphan_cleanup exits",
       {"lifecycle", "writer", "close", "events", "orphan", "cleanup", "exits"}},
      {"retry+backoff", {"retry+backoff"}},
      {"p0-fix", {"fix"}},
      {"Stale feed: stale STALE feed.", {"stale", "feed"}},
      {"Caf\xc3\xa9 na\xc3\xafve", {"caf"}},  // non-ASCII letters split terms
      {"\xe2\x84\xaa"
       "elvin drift",
       {"kelvin", "drift"}},                        // the Kelvin sign lower-cases to k
      {"\xc4\xb0nstall hook", {"nstall", "hook"}},  // dotted capital I becomes i + U+0307
      {"DIAG-7", {}},
      {"", {}},
      {"It is on me", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(distinctive_terms(c.title), c.expected) << c.title;
}

TEST(DistinctiveTerms, EveryStopWordIsDropped) {
  const std::string stop_words =
      "above after all always and any are because before below but can could diag did does down "
      "drop drops each every few fire fires for from get had has have here how into its last "
      "leak leaks least less many may more most much never new next not now off old one our out "
      "over past per set should some still than that the their them then there they this three "
      "two under use used uses very via was were what when which who why will with would write "
      "writes";
  EXPECT_EQ(distinctive_terms(stop_words), Terms{});
  EXPECT_EQ(distinctive_terms("ABOVE Aboveground written"), (Terms{"aboveground", "written"}));
}

TEST(RecentChangelog, FirstSixNonBlankSectionsLowerCased) {
  struct Case {
    const char* name;
    std::string changelog;
    std::string expected;
  } cases[] = {
      {"heading on the first line", changelog_sections(8),
       "## 1.8\n- fixed item8\n\n## 1.7\n- fixed item7\n\n## 1.6\n- fixed item6\n\n"
       "## 1.5\n- fixed item5\n\n## 1.4\n- fixed item4\n\n## 1.3\n- fixed item3\n"},
      {"preamble takes a place", "# Changelog\nAll notable changes.\n\n" + changelog_sections(8),
       "# changelog\nall notable changes.\n\n\n## 1.8\n- fixed item8\n\n## 1.7\n- fixed item7\n\n"
       "## 1.6\n- fixed item6\n\n## 1.5\n- fixed item5\n\n## 1.4\n- fixed item4\n"},
      {"blank preamble dropped, deeper and shallower headings stay inside",
       "\n \n## 2.0 \xe2\x80\x94 \xc3\x89T\xc3\x89\n### Fixed\n- Lifecycle WRITER\n##NotASection\n"
       "# Top\n## 1.9\r\n- x\n",
       "## 2.0 \xe2\x80\x94 \xc3\xa9t\xc3\xa9\n### fixed\n- lifecycle writer\n##notasection\n"
       "# top\n\n## 1.9\r\n- x\n"},
      {"tab after the number signs", "## A\n##\tB\n", "## a\n\n##\tb\n"},
      {"empty", "", ""},
      {"only white space", " \n\t\n", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::recent_changelog(c.changelog), c.expected) << c.name;
  }
}

TEST(MatchesChangelog, SixtyPercentOfTermsInTheRecentSections) {
  const std::string changelog =
      "# Changelog\n\n"
      "## 2.3.0\n### Fixed\n- Lifecycle WRITER now emits close events\n- Catalog refresh\n"
      "## 2.2.0\n- Retry+backoff for the feed poller\n"
      "## 2.1.0\n- Misc\n## 2.0.0\n- Misc\n## 1.9.0\n- Misc\n"
      "## 1.8.0\n- Orphan cleanup of stale bear positions\n";
  struct Case {
    std::string diagnosis;
    bool expected;
  } cases[] = {
      // lifecycle, writer, close found; orphan, cleanup not (sixth level-2 section): 3 of 5
      {"DIAG-1: Lifecycle writer close orphan cleanup", true},
      // close, events found; orphan, cleanup not: 2 of 4
      {"Close events orphan cleanup", false},
      {"retry+backoff", true},
      {"DIAG-9: Stale bear positions", false},  // only in the seventh section
      {"atalog", true},                         // part of "catalog" counts
      {"feed", true},
      {"DIAG-4", false},  // no terms, never a match
      {"the zebra is on", false},
      {"the fix is on", true},  // inside "### fixed"
      {"for the feed poller", true},
      {"Misc misc MISC widget", false},  // 1 of 2
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matches_changelog(c.diagnosis, changelog), c.expected) << c.diagnosis;
  }
  EXPECT_FALSE(matches_changelog("Lifecycle writer", ""));
  EXPECT_FALSE(matches_changelog("DIAG-2: for the", "for the diag"));
}

TEST(MatchesChangelog, HitsNeededGrowWithTheTermCount) {
  const std::string words[] = {"alpha",   "bravo", "charlie", "delta", "echo",
                               "foxtrot", "golf",  "hotel",   "india", "juliet"};
  const std::size_t needed[] = {1, 2, 2, 3, 3, 4, 5, 5, 6, 6};
  for (std::size_t terms = 1; terms <= 10; ++terms) {
    std::string title;
    for (std::size_t i = 0; i < terms; ++i) title += words[i] + " ";
    for (std::size_t hits = 0; hits <= terms; ++hits) {
      std::string changelog = "## 1.0\n";
      for (std::size_t i = 0; i < hits; ++i) changelog += words[i] + "\n";
      EXPECT_EQ(matches_changelog(title, changelog), hits >= needed[terms - 1])
          << hits << " of " << terms;
    }
  }
}

TEST(ReportP0Slugs, MapEntriesByPriorityTextEntriesByPriorities) {
  struct Case {
    const char* name;
    const char* rep;
    Pairs expected;
  } cases[] = {
      {"map entries",
       R"({"diagnoses": [
            {"slug": " feed ", "title": "  Stale feed  ", "priority": "P0"},
            {"slug": "retry", "title": "Retry", "priority": "P1"},
            {"slug": "lower", "title": "Lower case", "priority": "p0"},
            {"slug": "untitled", "priority": "P0"},
            {"slug": "blank-title", "title": " \t", "priority": "P0"},
            {"slug": "  ", "title": "No slug", "priority": "P0"},
            {"title": "Missing slug", "priority": "P0"},
            {"slug": "no-priority", "title": "x"},
            {"slug": "feed", "title": "Again", "priority": "P0"}],
          "priorities": {}})",
       {{"feed", "Stale feed"},
        {"lower", "Lower case"},
        {"untitled", "untitled"},
        {"blank-title", "blank-title"},
        {"feed", "Again"}}},
      {"text entries",
       R"({"diagnoses": ["DIAG-2: Foo", "DIAG-3: Bar", " DIAG-4 ", "DIAG-5", 7, null, ["x"]],
          "priorities": {"DIAG-2: Foo": "P0", "DIAG-3: Bar": "p0", " DIAG-4 ": "P0",
                         "DIAG-5": "P1"}})",
       {{"DIAG-2: Foo", "DIAG-2: Foo"}, {" DIAG-4 ", " DIAG-4 "}}},
      {"text entry without priorities", R"({"diagnoses": ["DIAG-2: Foo"]})", {}},
      {"null priorities", R"({"diagnoses": ["DIAG-2: Foo"], "priorities": null})", {}},
      {"no diagnoses", R"({"priorities": {"a": "P0"}})", {}},
      {"null diagnoses", R"({"diagnoses": null})", {}},
      {"not a map", R"(["a"])", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::report_p0_slugs(parse(c.rep)), c.expected) << c.name;
  }
}

TEST(CheckP0Implementation, CountsTitlesAndEscalation) {
  std::vector<Value> reports = {
      parse(R"({"as_of": "2025-03-04T06:00:00Z", "period": "daily", "diagnoses": [
          {"slug": "writer", "title": "DIAG-1: Lifecycle writer drops CLOSE events",
           "priority": "P0", "evidence_basis": "VERIFIED"},
          {"slug": "feed", "title": "DIAG-2: Stale price feed", "priority": "P1",
           "evidence_basis": "INFERRED"}],
        "priorities": {"writer": "P0", "feed": "P1"}})"),
      parse(R"({"diagnoses": [
          {"slug": "feed", "title": "DIAG-5: Old feed title", "priority": "P0"},
          {"slug": "writer", "title": "Older writer title", "priority": "P0"},
          {"slug": "feed", "title": "", "priority": "P0"}],
        "priorities": {}})"),
      parse(R"({"diagnoses": [], "priorities": {}})"),
      parse(R"({"diagnoses": [
          {"slug": "writer", "title": "Writer", "priority": "P0"},
          {"slug": "margin", "title": "  ", "priority": "P0"}],
        "priorities": {}})"),
  };
  const std::string changelog = "## 1.2\n- Lifecycle writer emits close events again\n";
  EXPECT_EQ(check_p0_implementation(reports, changelog).dump(), parse(R"({
              "writer": {"title": "DIAG-1: Lifecycle writer drops CLOSE events",
                         "implemented": true, "times_flagged": 3, "escalate": false},
              "feed": {"title": "DIAG-5: Old feed title", "implemented": false,
                       "times_flagged": 2, "escalate": false},
              "margin": {"title": "margin", "implemented": false, "times_flagged": 1,
                         "escalate": false}})")
                                                                    .dump());

  // Without a changelog nothing is implemented and three P0 entries escalate.
  Value bare = check_p0_implementation(reports, "");
  EXPECT_EQ(bare["writer"].dump(),
            R"({"title":"DIAG-1: Lifecycle writer drops CLOSE events","implemented":false,)"
            R"("times_flagged":3,"escalate":true})");
  EXPECT_EQ(bare["feed"]["escalate"], false);

  EXPECT_EQ(check_p0_implementation({}, changelog), Value::object());
}

TEST(CheckP0Implementation, FollowupRecordKeyOrder) {
  EXPECT_EQ((P0Followup{.title = "t", .implemented = false, .times_flagged = 4, .escalate = true})
                .to_value()
                .dump(),
            R"({"title":"t","implemented":false,"times_flagged":4,"escalate":true})");
}

}  // namespace
}  // namespace veltrane::scanner
