/*
 * Tests the changelog matching used to follow up P0 diagnoses. A title is stripped of one leading
 * DIAG label and cut into lower-cased distinctive terms. It counts as implemented when at least
 * 60% of those terms occur as substrings of the first six non-blank level-2 sections of the
 * changelog, lower-cased. The report tests check how P0 entries are collected from each report and
 * how check_p0_implementation folds several reports into one record per slug. Plain reference
 * versions of the rule are cross-checked on hand-made and random inputs, and the large inputs
 * require the matcher to stay fast where a search per term would not.
 */
#include "veltrane/scanner/changelog_match.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "veltrane/base/regex.h"
#include "veltrane/base/text.h"

namespace veltrane::scanner {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using Terms = std::vector<std::string>;

// Shorthand for Value::parse, so the report cases below can be written as raw JSON text.
Value parse(std::string_view json_text) { return Value::parse(json_text); }

// Level-2 sections "## 1.<i>" from `newest` down to 1, each with one line naming its item.
std::string changelog_sections(int newest) {
  std::string out;
  for (int i = newest; i >= 1; --i) {
    // For example, newest = 2 gives "## 1.2\n- Fixed item2\n## 1.1\n- Fixed item1\n", so the
    // section of item k is the (newest - k + 1)th.
    out += "## 1." + std::to_string(i) + "\n- Fixed item" + std::to_string(i) + "\n";
  }
  return out;
}

// The label is "DIAG-" in any case plus one or more digits, non-ASCII digits included, and it may
// follow leading white space. One ':' or '-' after it is consumed, then the white space after
// that, a newline included. Trailing white space stays, and only a label at the very start is
// removed.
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

// Terms are taken after Unicode lower-casing, so a non-ASCII letter still present splits a term
// while '+' stays inside one. Terms under three characters ("p0", "is", "on") and stop words are
// dropped, and repeats keep their first place.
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

// Stop words match only as whole terms and in any case: "above" goes, while "aboveground" stays,
// and so does "written" though "write" is a stop word.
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

// Sections start at a line beginning with "##" and then white space, so "###", "##NotASection" and
// "# Top" stay inside the current section. A non-blank preamble takes one of the six places.
// Sections are joined with "\n", which doubles the newline between them, and lines ending in "\r"
// keep it.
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

// Matching is by substring in the lower-cased recent text, so "atalog" hits "catalog" and "fix"
// hits "### fixed".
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
  // An empty changelog has no sections, so no title can reach any hits.
  EXPECT_FALSE(matches_changelog("Lifecycle writer", ""));
  // "DIAG-2: for the" yields no terms at all, so it fails even though its words appear in the
  // changelog.
  EXPECT_FALSE(matches_changelog("DIAG-2: for the", "for the diag"));
}

TEST(MatchesChangelog, HitsNeededGrowWithTheTermCount) {
  const std::string words[] = {"alpha",   "bravo", "charlie", "delta", "echo",
                               "foxtrot", "golf",  "hotel",   "india", "juliet"};
  // Each needed count is the smallest hits with hits * 5 >= terms * 3. For 7 terms, 5 hits give 25
  // >= 21 while 4 give 20 < 21, so 5 are needed.
  const std::size_t needed[] = {1, 2, 2, 3, 3, 4, 5, 5, 6, 6};
  // The title is the first `terms` words, and the changelog holds the first `hits` of them, one
  // per line under a single heading.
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

// Map entries carry their own priority, compared without case. Slug and title are stripped, and a
// missing or blank title falls back to the slug. Entries without a slug or without a priority are
// skipped, and duplicates stay in order. Text entries need exactly "P0" in "priorities" under
// their unstripped text, which serves as both slug and title. Non-string text entries are ignored.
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

// Each P0 entry adds one to times_flagged, so the two feed entries in the second report give 2.
// The title comes from the slug's first P0 entry in report order, and a blank title there falls
// back to the slug. The feed P1 entry in the first report is not counted.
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
  // writer's terms (lifecycle, writer, close, events) all occur in the changelog, so it is
  // implemented. feed's terms (feed, title) and margin's single term do not. Keys follow
  // first-seen order.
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
  // With nothing implemented, writer escalates with three flags while feed, with two, does not.
  EXPECT_EQ(bare["writer"].dump(),
            R"({"title":"DIAG-1: Lifecycle writer drops CLOSE events","implemented":false,)"
            R"("times_flagged":3,"escalate":true})");
  EXPECT_EQ(bare["feed"]["escalate"], false);

  // No reports give an empty object, even with a changelog.
  EXPECT_EQ(check_p0_implementation({}, changelog), Value::object());
}

// to_value emits the fields in declaration order, which the dump comparisons above depend on.
TEST(CheckP0Implementation, FollowupRecordKeyOrder) {
  EXPECT_EQ((P0Followup{.title = "t", .implemented = false, .times_flagged = 4, .escalate = true})
                .to_value()
                .dump(),
            R"({"title":"t","implemented":false,"times_flagged":4,"escalate":true})");
}

// ---- against a search per term ----

// The rule spelled out plainly: the recent sections as Regex::split cuts them, each term looked up
// on its own.
std::string reference_recent(std::string_view changelog) {
  // (?m) lets ^ match at every line start, and the lookahead splits before the heading without
  // consuming it, so each heading opens the next piece.
  static const Regex section_start(R"((?m)^(?=##\s))");
  std::vector<std::string> kept;
  for (std::string& section : section_start.split(changelog)) {
    // Blank pieces, such as an empty preamble, are skipped and do not count toward the six.
    if (text::strip(section).empty()) continue;
    kept.push_back(std::move(section));
    if (kept.size() == 6) break;
  }
  return text::lower(text::join(kept, "\n"));
}

bool reference_match(std::string_view diagnosis, std::string_view changelog) {
  const Terms terms = distinctive_terms(diagnosis);
  if (terms.empty()) return false;
  const std::string recent = reference_recent(changelog);
  std::size_t hits = 0;
  // Each distinct term adds at most one hit, wherever and however often it occurs.
  for (const std::string& term : terms) hits += recent.find(term) != std::string::npos;
  // This is hits / terms >= 0.6 in integers, so exactly 60% passes without floating-point
  // rounding.
  return hits * 5 >= terms.size() * 3;
}

// These cases pin both matches_changelog and the reference to the same verdicts where terms share
// prefixes, suffixes or infixes. For "found after a longer term broke off", bcd and abc occur in
// "abcd" while abcx does not, so 2 of 3 gives 10 >= 9.
TEST(MatchesChangelog, TermsInsideOneAnother) {
  struct Case {
    const char* name;
    std::string diagnosis;
    std::string changelog;
    bool expected;
  } cases[] = {
      {"overlapping occurrences", "abab baba", "## 1\nababab", true},
      {"only the shorter of two with one prefix", "abcd abcdef", "## 1\nabcdx", false},
      {"the longer holds the shorter", "abcd abcdef", "## 1\nabcdef", true},
      {"only the shorter of two with one suffix", "cdef abcdef", "## 1\nzcdef", false},
      {"infix, and a third term", "bcde abcdef xyz", "## 1\nabcdef", true},
      {"found after a longer term broke off", "bcd abcx abc", "## 1\nabcd", true},
      {"inside a longer partial match", "bcd abcdef xyz", "## 1\nabcdeg xyz", true},
      {"periodic term", "aaab", "## 1\naaaaab", true},
      {"periodic term missing", "aaab", "## 1\naaaaa", false},
      {"plus signs", "c++ retry+backoff", "## 1\n- C++ and RETRY+BACKOFF", true},
      {"plus sign needed", "retry+backoff", "## 1\nretry backoff", false},
      {"non-ASCII letter ends a term", "caf\xc3\xa9", "## 1\ncaf\xc3\xa9", true},
      {"non-ASCII letter inside", "cafbar",
       "## 1\ncaf\xc3\xa9"
       "bar",
       false},
      {"Kelvin sign lower-cases to k", "kelvin",
       "## 1\n\xe2\x84\xaa"
       "ELVIN",
       true},
      {"no term across a section join", "abcdef", "## 1\nabc\n## 2\ndef", false},
      {"both sides of a join", "abc def", "## 1\nabc\n## 2\ndef", true},
      {"sixth section counts", "item3", changelog_sections(8), true},
      {"seventh does not", "item2", changelog_sections(8), false},
      {"repeated terms count once", "abc abc abc zzz", "## 1\nabc", false},
      {"no terms", "DIAG-3: the", "## 1\nthe diag", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matches_changelog(c.diagnosis, c.changelog), c.expected) << c.name;
    EXPECT_EQ(reference_match(c.diagnosis, c.changelog), c.expected) << c.name;
  }
}

// Random titles and changelogs over a few letters, so that terms overlap and nest in every way;
// title words are mostly cut from the changelog's words, so that many titles match.
TEST(MatchesChangelog, AgreesWithASearchPerTerm) {
  // The fixed seed makes all 10000 rounds reproducible.
  std::mt19937 rng(20240611);
  const auto below = [&](std::size_t n) {
    // Uniform in [0, n - 1]; every call below passes n of at least 1.
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  const auto pick = [&](const std::vector<std::string>& from) { return from[below(from.size())]; };
  // Short overlapping fragments and '+' make terms that nest in and overlap one another.
  const std::vector<std::string> letters = {"a", "b", "c", "+", "ab", "ba", "abc", "cab", "k"};
  const std::vector<std::string> separators = {
      " ", " ", "-", "\t", "\r", "#", ", ", "\xc3\xa9" /* é */, "\xe2\x84\xaa" /* Kelvin sign */};
  // Line starts mix real headings with near misses such as "##" with no white space, "# " and
  // indented text.
  const std::vector<std::string> line_starts = {"## ", "##\t", "##", "# ", "", "", "", " \t"};
  const auto word = [&] {
    std::string w;
    for (std::size_t n = 1 + below(3); n > 0; --n) w += pick(letters);
    return w;
  };
  for (int round = 0; round < 10000; ++round) {
    std::vector<std::string> used;
    std::string changelog;
    for (std::size_t line = below(12); line > 0; --line) {
      changelog += pick(line_starts);
      for (std::size_t n = below(6); n > 0; --n) {
        used.push_back(word());
        // One word in five is upper-cased to exercise lower-casing on both sides.
        changelog += below(5) == 0 ? text::upper(used.back()) : used.back();
        changelog += pick(separators);
      }
      // One line in eight runs into the next, so a heading can appear mid-line, where it must not
      // start a section.
      if (below(8) > 0) changelog += "\n";
    }
    // The production split must equal the reference split before the verdicts are compared.
    ASSERT_EQ(detail::recent_changelog(changelog), reference_recent(changelog)) << changelog;

    // Between zero and four titles, so the batch call is also tried on an empty list.
    std::vector<std::string> diagnoses(below(5));
    for (std::string& d : diagnoses) {
      // A quarter of the titles get a DIAG label for strip_diag_prefix to remove.
      if (below(4) == 0) d = "DIAG-7: ";
      for (std::size_t n = 1 + below(4); n > 0; --n) {
        if (used.empty() || below(4) == 0) {
          d += word();
        } else if (below(2) == 0) {
          d += pick(used);
        } else {
          const std::string w = pick(used);
          const std::size_t from = below(w.size());
          // The substring starts at `from` and is 1 to w.size() - from long, so it never runs past
          // the word.
          d += w.substr(from, 1 + below(w.size() - from));
        }
        d += pick(separators);
      }
    }
    // The batch call must give one verdict per title, each equal to the single-title call and to
    // the reference.
    const std::vector<bool> each = matches_changelog_each(diagnoses, changelog);
    ASSERT_EQ(each.size(), diagnoses.size());
    for (std::size_t i = 0; i < diagnoses.size(); ++i) {
      const bool expected = reference_match(diagnoses[i], changelog);
      ASSERT_EQ(each[i], expected) << "title: " << diagnoses[i] << "\nchangelog:\n" << changelog;
      ASSERT_EQ(matches_changelog(diagnoses[i], changelog), expected) << diagnoses[i];
    }
  }
}

TEST(MatchesChangelogEach, OneVerdictPerTitleInOrder) {
  const std::string changelog = "## 1.2\n- Lifecycle writer emits close events\n- Feed poller\n";
  // An empty list gives an empty result, and an empty changelog gives false for every title.
  EXPECT_EQ(matches_changelog_each({}, changelog), std::vector<bool>{});
  EXPECT_EQ(matches_changelog_each({"DIAG-1", "writer close", "the"}, ""),
            (std::vector<bool>{false, false, false}));
  // Terms shared between titles, and titles without terms between the others.
  EXPECT_EQ(matches_changelog_each({"writer close", "DIAG-2", "writer zebra", "writer", "",
                                    "feed poller zebra", "writer close"},
                                   changelog),
            (std::vector<bool>{true, false, false, true, false, true, true}));
}

// ---- large input ----

TEST(MatchesChangelog, LongPeriodicTermAgainstAPeriodicChangelog) {
  // The term nearly occurs at every offset: comparing it afresh at each one takes hours.
  const std::size_t size = 8u << 20;
  // The title is a single term of 4M 'a' plus 'b', and the changelog is 8M 'a' with no 'b'.
  const std::string term = std::string(size / 2, 'a') + "b";
  const std::string changelog = "## 1.0\n" + std::string(size, 'a');
  EXPECT_FALSE(matches_changelog(term, changelog));
  // With the trailing 'b', the last half of the a's followed by it is exactly the term.
  EXPECT_TRUE(matches_changelog(term, changelog + "b"));
}

// "q0000042": fixed width, so that no term holds another.
std::string numbered_term(std::size_t i) {
  std::string digits = std::to_string(i);
  // Every index used here has at most seven digits, so each term is 8 characters.
  return "q" + std::string(7 - digits.size(), '0') + digits;
}

TEST(MatchesChangelog, TitleOfMegabytesOfDistinctTerms) {
  constexpr std::size_t kTerms = 300000;
  std::string title, present;
  for (std::size_t i = 0; i < kTerms; ++i) {
    title += numbered_term(i) + " ";
    // Indices with i % 5 of 0, 1 or 2 are present, which is 3 of every 5, so 180000 of the 300000
    // terms.
    if (i % 5 < 3) present += numbered_term(i) + " ";
  }
  // Megabytes of the terms' first letter ahead of them, to be passed over for each missing term
  // by a search per term.
  const std::string head = "## 1.0\n" + std::string(4u << 20, 'q') + "\n";
  // 180000 * 5 = 900000 equals 300000 * 3, so the boundary case passes.
  EXPECT_TRUE(matches_changelog(title, head + present));  // exactly 60%
  const std::size_t first_length = numbered_term(0).size() + 1;
  // Removing "q0000000 " (9 characters) leaves 179999 hits, and 899995 < 900000 fails.
  EXPECT_FALSE(matches_changelog(title, head + present.substr(first_length)));
}

TEST(CheckP0Implementation, ThousandsOfTitlesAgainstALargeChangelog) {
  constexpr std::size_t kTitles = 50000;
  Value report = {{"diagnoses", Value::array()}};
  // As above, megabytes of the first letter of every title's missing term.
  std::string changelog = "## 2.0\n" + std::string(4u << 20, 'q') + "\n- broken\n";
  for (std::size_t i = 0; i < kTitles; ++i) {
    report["diagnoses"].push_back({{"slug", "s" + std::to_string(i)},
                                   {"title", numbered_term(i) + " broken"},
                                   {"priority", "P0"}});
    // Even titles find both terms (2 of 2) and odd ones only "broken" (1 of 2, under 60%).
    if (i % 2 == 0) changelog += "- " + numbered_term(i) + "\n";
  }
  // Passing the same report three times flags each slug three times, so every unimplemented odd
  // slug escalates.
  const Value followups = check_p0_implementation({report, report, report}, changelog);
  ASSERT_EQ(followups.size(), kTitles);
  std::size_t i = 0;
  for (const auto& [slug, f] : followups.items()) {
    // The slugs "s0", "s1", … come back in insertion order, not in sorted order, where "s10" would
    // precede "s2".
    ASSERT_EQ(slug, "s" + std::to_string(i));
    ASSERT_EQ(f["implemented"], i % 2 == 0) << i;
    ASSERT_EQ(f["escalate"], i % 2 == 1) << i;
    ++i;
  }
}

}  // namespace
}  // namespace veltrane::scanner
