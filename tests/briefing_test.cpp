/*
 * Tests the briefing layer. compute_delta compares a cycle's diagnosis records, ledger states and
 * source health with the prior report header. Its delta feeds format_brief and write_brief and is
 * filtered by route_pushes for urgent items. Separately, build_open_items adds age and recurrence
 * read from earlier report headers, and its rows feed format_digest and write_digest, with
 * fixes_shipped_this_week choosing recently dated changelog headings. Inputs are mostly
 * JSON-parsed Values, so missing, null and wrongly typed members are easy to feed in. Golden files
 * hold the full expected briefs and digests, file tests run inside a TempDir, and tests with 100k+
 * slugs catch per-slug scans.
 */
#include "veltrane/briefing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"
#include "veltrane/base/error.h"
#include "veltrane/base/file.h"
#include "veltrane/base/log.h"
#include "veltrane/base/regex.h"
#include "veltrane/report.h"

namespace veltrane::briefing {
namespace {

namespace fs = std::filesystem;
using veltrane::testing::TempDir;

Value parse(std::string_view json_text) { return Value::parse(json_text); }

// Reads a golden file from the briefing folder under VELTRANE_FIXTURES_DIR as raw bytes, so line
// endings must match exactly.
std::string fixture(const std::string& name) {
  return file::read_bytes(fs::path(VELTRANE_FIXTURES_DIR) / "briefing" / name);
}

// Sorted because directory_iterator yields entries in no specified order.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Slugs for the tests with many of them: text order is number order, and they are as long as
// real slugs (too long to be kept inside the string object).
std::string numbered_slug(int i) {
  char text[32];
  // Six zero-padded digits keep text order equal to number order up to 999999.
  std::snprintf(text, sizeof text, "diagnosis_%06d", i);
  return text;
}

// Gathers slugs in list order so a whole delta list can be compared with one expected vector.
std::vector<std::string> slugs_of(const Value& entries) {
  std::vector<std::string> slugs;
  for (const Value& e : entries) slugs.push_back(e["slug"].get<std::string>());
  return slugs;
}

// ---- Delta -------------------------------------------------------------------------------------

TEST(SlugPriorityMap, ReadsMapsAndBareSlugs) {
  // Map entries have their slug trimmed and are dropped when it is blank. Bare slugs are kept as
  // written, even empty ones, and other kinds such as 42 are skipped. A map's own priority wins
  // over the priorities table, bare slugs take theirs from the table, and table values are
  // upper-cased (p0 gives P0). A later duplicate replaces the value but keeps the first position,
  // which is why feed_gap comes first holding P2.
  Value meta = parse(R"({"as_of": "x", "diagnoses": [
      {"slug": " feed_gap ", "priority": "p1"},
      "bare",
      " spaced ",
      "",
      {"slug": "  ", "priority": "P0"},
      {"slug": "no_priority"},
      42,
      {"slug": "feed_gap", "priority": "P2"}
    ], "priorities": {"bare": "p0", " spaced ": "P3", "feed_gap": "P0"}})");
  EXPECT_EQ(detail::slug_priority_map(meta).dump(),
            R"({"feed_gap":"P2","bare":"P0"," spaced ":"P3","":"","no_priority":""})");
  EXPECT_EQ(detail::slug_priority_map(Value()).dump(), "{}");
  EXPECT_EQ(detail::slug_priority_map(parse(R"({"diagnoses": null})")).dump(), "{}");
  EXPECT_EQ(detail::slug_priority_map(parse(R"({"diagnoses": ["a"]})")).dump(), R"({"a":""})");
}

// Null and empty text, array or object all read as an empty header. Any other kind, including a
// non-empty array, throws TypeError.
TEST(SlugPriorityMap, NullAndEmptyHeadersGiveNothingOtherKindsRaise) {
  for (const char* meta : {"null", R"("")", "[]", "{}"}) {
    EXPECT_EQ(detail::slug_priority_map(parse(meta)).dump(), "{}") << meta;
  }
  for (const char* meta : {R"("x")", R"([{"slug": "a"}])", "0", "false"}) {
    EXPECT_THROW(detail::slug_priority_map(parse(meta)), TypeError) << meta;
  }
}

// A cycle with every kind of change at once; checks the whole record, key order included.
TEST(ComputeDelta, BuildsEveryListInItsOrder) {
  // Record slugs and evidence bases are trimmed, and the basis is upper-cased and kept only when
  // it is VERIFIED or INFERRED, so "guess" becomes empty. A record without a title takes its slug,
  // and the blank-slug record is dropped.
  Value records = parse(R"([
      {"slug": " feed_gap ", "title": "Price feed gaps", "priority": "P0", "evidence_basis": " verified "},
      {"slug": "stop_loss", "title": "Stop loss drift", "priority": "P1", "evidence_basis": "INFERRED"},
      {"slug": "steady", "title": "Unchanged", "priority": "P2", "evidence_basis": "VERIFIED"},
      {"slug": "acked", "title": "Acked old title", "priority": "P0", "evidence_basis": "VERIFIED"},
      {"slug": "acked", "title": "Acked new title", "priority": "P0", "evidence_basis": "VERIFIED"},
      {"slug": "untitled", "priority": "P3", "evidence_basis": "guess"},
      {"slug": "   ", "title": "no slug"}
    ])");
  Value priorities =
      parse(R"({"stop_loss": "P1", "steady": "P2", "acked": "P0", "untitled": "P3"})");
  // Only slugs in the prior header count as seen. stop_loss moves from P2 to P1 and so escalates,
  // steady is unchanged, and gone has no record this cycle, so it yields nothing.
  Value prior = parse(R"({"as_of": "2026-01-06T14:00:00Z",
      "diagnoses": [{"slug": "stop_loss", "priority": "P2"}, {"slug": "steady", "priority": "P2"},
                    {"slug": "gone", "priority": "P1"}]})");
  // The ACKNOWLEDGED state keeps acked out of new diagnoses. A resolution is reported only when
  // its state's ts is strictly after the prior as_of: dust, one second later, is kept, while
  // same_second, no_ts and no_state, which has no state record at all, are dropped.
  Value states = parse(R"({
      "acked": {"slug": "acked", "state": "ACKNOWLEDGED", "ts": "2026-01-01T00:00:00Z"},
      "dust": {"slug": "dust", "state": "RESOLVED", "ts": "2026-01-06T14:00:01Z"},
      "same_second": {"state": "RESOLVED", "ts": "2026-01-06T14:00:00Z"},
      "no_ts": {"state": "RESOLVED"}})");
  // Every reopens key is listed, even one with no record. elsewhere takes its slug as title and an
  // empty priority, and acked takes the title of its last record.
  Value reopens = parse(R"({"acked": ["priority_rank worsened 2 -> 0"], "elsewhere": []})");
  Value resolutions = parse(R"({"dust": "RESOLVED-VERIFIED", "same_second": "RESOLVED-VERIFIED",
      "no_ts": "RESOLUTION-UNVERIFIED", "no_state": "RESOLUTION-UNVERIFIED"})");
  // Current entries are matched by name against the prior list. Non-map entries are skipped, a
  // missing status reads as empty text, and a name absent before (new_src) or a status unchanged
  // gives no flip. A repeated current entry flips again, and a name that vanished gives nothing.
  Value health = parse(R"([{"name": "binance", "status": "auth_fail"}, "junk",
      {"name": "kraken", "status": "ok"}, {"name": "new_src", "status": "error"},
      {"name": "coinbase"}, {"name": "binance", "status": "auth_fail"}])");
  Value prior_health = parse(R"([{"name": "binance", "status": "ok"}, 7,
      {"name": "kraken", "status": "ok"}, {"name": "coinbase", "status": "ok"},
      {"name": "vanished", "status": "ok"}])");

  // Designated initialisers must follow the member order of DeltaInputs; omitted members stay
  // default, and the tests treat that as null.
  Delta delta = compute_delta({.diag_records = records,
                               .priorities = priorities,
                               .prior_meta = prior,
                               .reopens = reopens,
                               .resolutions = resolutions,
                               .ledger_states = states,
                               .source_health = health,
                               .prior_source_health = prior_health});
  // Comparing dumped texts also checks the key order inside each entry and the fixed order of the
  // five lists.
  EXPECT_EQ(delta.dump(2), parse(R"({
  "new_diagnoses": [
    {"slug": "feed_gap", "title": "Price feed gaps", "priority": "P0", "evidence_basis": "VERIFIED"},
    {"slug": "untitled", "title": "untitled", "priority": "P3", "evidence_basis": ""}
  ],
  "escalations": [
    {"slug": "stop_loss", "title": "Stop loss drift", "priority": "P1", "from": "P2",
     "evidence_basis": "INFERRED"}
  ],
  "reopens": [
    {"slug": "acked", "title": "Acked new title", "priority": "P0",
     "reasons": ["priority_rank worsened 2 -> 0"]},
    {"slug": "elsewhere", "title": "elsewhere", "priority": "", "reasons": []}
  ],
  "resolutions": [
    {"slug": "dust", "verdict": "RESOLVED-VERIFIED", "ts": "2026-01-06T14:00:01Z"}
  ],
  "source_flips": [
    {"name": "binance", "from": "ok", "to": "auth_fail"},
    {"name": "coinbase", "from": "ok", "to": ""},
    {"name": "binance", "from": "ok", "to": "auth_fail"}
  ]
})")
                               .dump(2));
}

// Ranks compare case-insensitively: p2 to p1 escalates and reports "from" upper-cased as P2, while
// the current priority stays as written. A prior entry with no priority escalates to P3 with an
// empty "from". An equal or less urgent rank, or two unranked texts, gives nothing.
TEST(ComputeDelta, EscalationNeedsAStrictlyMoreUrgentRank) {
  struct Case {
    const char* prior;    // JSON of the prior header entry's priority member, or "" for none
    const char* current;  // this cycle's priority
    const char* from;     // expected escalation's "from", or nullptr for no entry
  };
  const Case cases[] = {
      {R"("P2")", "P1", "P2"},     {R"("P1")", "P1", nullptr},
      {R"("P1")", "P2", nullptr},  {"", "P3", ""},
      {R"("p2")", "p1", "P2"},     {R"("P2")", "P4", nullptr},
      {R"("X")", "junk", nullptr}, {R"("P3")", "P0", "P3"},
  };
  for (const Case& c : cases) {
    // An empty c.prior leaves the priority member out of the entry altogether.
    std::string entry = std::string(R"({"slug": "s")") +
                        (*c.prior ? std::string(R"(, "priority": )") + c.prior : "") + "}";
    Value prior = parse(R"({"as_of": "", "diagnoses": [)" + entry + "]}");
    Value records = Value::array({{{"slug", "s"}, {"priority", c.current}}});
    // The header lists s, so the record can never be new; only the escalations list can hold it.
    Delta d = compute_delta({.diag_records = records, .prior_meta = prior});
    EXPECT_TRUE(d["new_diagnoses"].empty()) << entry << " " << c.current;
    if (c.from == nullptr) {
      EXPECT_TRUE(d["escalations"].empty()) << entry << " " << c.current;
    } else {
      ASSERT_EQ(d["escalations"].size(), 1u) << entry << " " << c.current;
      EXPECT_EQ(d["escalations"][0]["from"], c.from);
      EXPECT_EQ(d["escalations"][0]["priority"], c.current);  // kept as given
    }
  }
}

// A key present in the priorities map wins even when it holds empty text (a). A slug missing from
// the map falls back to the record's own priority (b), and with neither the priority is empty (c).
TEST(ComputeDelta, PriorityComesFromTheMapThenTheRecord) {
  Value records = parse(R"([{"slug": "a", "priority": "P0"}, {"slug": "b", "priority": "P1"},
                            {"slug": "c"}])");
  Delta d = compute_delta({.diag_records = records, .priorities = parse(R"({"a": ""})")});
  EXPECT_EQ(d["new_diagnoses"][0]["priority"], "");
  EXPECT_EQ(d["new_diagnoses"][1]["priority"], "P1");
  EXPECT_EQ(d["new_diagnoses"][2]["priority"], "");
}

// An empty header means nothing was listed before, so every record is new. Duplicates stay, and
// ACCEPTED_RISK keeps ok_acc out. With no as_of to compare, any resolution whose state has a
// non-empty ts is reported, so e, whose ts is empty, is left out.
TEST(ComputeDelta, NoPriorReportListsEverythingNewAndEveryStampedResolution) {
  Value records = parse(R"([{"slug": "x", "priority": "P1"}, {"slug": "x", "priority": "P1"},
                            {"slug": "ok_acc", "priority": "P0"}])");
  Value states = parse(R"({"ok_acc": {"state": "ACCEPTED_RISK"}, "r": {"state": "RESOLVED",
                           "ts": "2020-01-01T00:00:00Z"}, "e": {"state": "RESOLVED", "ts": ""}})");
  Delta d = compute_delta({.diag_records = records,
                           .prior_meta = Value::object(),
                           .resolutions = parse(R"({"r": "RESOLVED-VERIFIED", "e": "X"})"),
                           .ledger_states = states});
  EXPECT_EQ(d["new_diagnoses"].size(), 2u);  // duplicates kept, accepted risk left out
  EXPECT_TRUE(d["escalations"].empty());
  ASSERT_EQ(d["resolutions"].size(), 1u);
  EXPECT_EQ(d["resolutions"][0]["slug"], "r");
}

// Bare prior slugs are not trimmed while record slugs are, so " s " never matches "s". The record
// counts as new, and no escalation is found.
TEST(ComputeDelta, BareSlugWithBlanksInPriorHeaderDoesNotMatchTrimmedSlug) {
  Value prior = parse(R"({"diagnoses": [" s "], "priorities": {" s ": "P3"}})");
  Delta d = compute_delta(
      {.diag_records = parse(R"([{"slug": "s", "priority": "P0"}])"), .prior_meta = prior});
  EXPECT_EQ(d["new_diagnoses"].size(), 1u);
  EXPECT_TRUE(d["escalations"].empty());
}

// With every input null the delta still holds all five lists, empty and in fixed order.
TEST(ComputeDelta, AllNullInputsGiveTheEmptyDelta) {
  Delta d = compute_delta({});
  EXPECT_EQ(
      d.dump(),
      R"({"new_diagnoses":[],"escalations":[],"reopens":[],"resolutions":[],"source_flips":[]})");
  EXPECT_TRUE(delta_is_empty(d));
}

// Null and empty values ("", [], {}) stand for an empty map wherever the delta reads one.
TEST(ComputeDelta, NullAndEmptyValuesCountAsEmptyMaps) {
  // One record with no other input is the baseline; every empty value passed in place of a map
  // must leave the result byte for byte the same.
  const Value records = parse(R"([{"slug": "a", "priority": "P1"}])");
  const Value expected = compute_delta({.diag_records = records});
  ASSERT_EQ(expected["new_diagnoses"].size(), 1u);
  for (const char* text : {"null", R"("")", "[]", "{}"}) {
    const Value empty = parse(text);
    // Gives slug a a state record that is itself an empty value: it must neither suppress a nor
    // supply a ts for a's resolution.
    Value state_of_a = Value::object();
    state_of_a["a"] = empty;
    const DeltaInputs cases[] = {
        {.diag_records = records, .priorities = empty},
        {.diag_records = records, .prior_meta = empty},
        {.diag_records = records, .reopens = empty},
        {.diag_records = records, .resolutions = empty},
        {.diag_records = records, .ledger_states = empty},
        // a state record, read for suppression and for a resolution's time stamp
        {.diag_records = records,
         .resolutions = parse(R"({"a": "RESOLVED-VERIFIED"})"),
         .ledger_states = state_of_a},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      EXPECT_EQ(compute_delta(cases[i]).dump(), expected.dump()) << text << " case " << i;
    }
  }
}

// Each row puts one wrong kind where a map or a text is read: a non-map record, a non-map header,
// a scalar for a map, a text state record, or a compared priority that is a number, an array or a
// bool. Each must throw TypeError.
TEST(ComputeDelta, WrongShapesRaise) {
  const Value one = parse(R"([{"slug": "a"}])");
  const Value listed = parse(R"({"diagnoses": [{"slug": "a", "priority": "P2"}]})");
  const DeltaInputs cases[] = {
      {.diag_records = parse(R"(["slug"])")},
      {.diag_records = parse("[[]]")},  // an empty record is still not a map
      {.priorities = parse(R"(["P1"])")},
      {.prior_meta = parse(R"("x")")},
      {.reopens = parse("0")},
      {.resolutions = parse("false")},
      {.ledger_states = parse("[1]")},
      {.diag_records = one, .ledger_states = parse(R"({"a": "ACKNOWLEDGED"})")},
      // a priority compared with the prior header's must be text or null
      {.diag_records = one, .priorities = parse(R"({"a": 5})"), .prior_meta = listed},
      {.diag_records = one, .priorities = parse(R"({"a": ["P0"]})"), .prior_meta = listed},
      {.diag_records = parse(R"([{"slug": "a", "priority": true}])"), .prior_meta = listed},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_THROW(compute_delta(cases[i]), TypeError) << "case " << i;
  }
  // Only a compared priority is ranked: a new slug keeps whatever it holds, and null ranks as the
  // empty text.
  EXPECT_EQ(compute_delta({.diag_records = one,
                           .priorities = parse(R"({"a": 5})")})["new_diagnoses"][0]["priority"],
            5);
  // A null or empty value as a compared priority ranks as the empty text, which is never more
  // urgent than P2, so no escalation appears.
  for (const char* empty : {"null", R"("")", "[]", "{}"}) {
    EXPECT_TRUE(compute_delta({.diag_records = one,
                               .priorities = parse(std::string(R"({"a": )") + empty + "}"),
                               .prior_meta = listed})["escalations"]
                    .empty())
        << empty;
  }
}

// delta_is_empty treats a null delta, a missing list and an empty list alike; one entry in any
// list makes the delta non-empty.
TEST(DeltaPredicates, EmptinessSuppressionAndBasis) {
  EXPECT_TRUE(delta_is_empty(Value()));
  EXPECT_TRUE(delta_is_empty(Value::object()));
  EXPECT_TRUE(delta_is_empty(parse(R"({"new_diagnoses": null, "reopens": []})")));
  EXPECT_FALSE(delta_is_empty(parse(R"({"source_flips": [{"name": "a"}]})")));

  // RESOLVED and ACCEPTED_RISK suppress, and ACKNOWLEDGED suppresses unless the slug has a reopens
  // entry. OPEN, a state record without a state member, and a slug with no record do not suppress.
  // Slugs are looked up as given, so " b" misses.
  Value states = parse(R"({"a": {"state": "ACKNOWLEDGED"}, "b": {"state": "ACCEPTED_RISK"},
                           "c": {"state": "RESOLVED"}, "d": {"state": "OPEN"}, "e": {}})");
  Value reopens = parse(R"({"a": ["worse"]})");
  EXPECT_FALSE(is_suppressed("a", states, reopens));
  EXPECT_TRUE(is_suppressed("a", states, Value()));
  EXPECT_TRUE(is_suppressed("b", states, reopens));
  EXPECT_TRUE(is_suppressed("c", states, reopens));
  EXPECT_FALSE(is_suppressed("d", states, reopens));
  EXPECT_FALSE(is_suppressed("e", states, reopens));
  EXPECT_FALSE(is_suppressed(" b", states, reopens));  // looked up as given
  EXPECT_FALSE(is_suppressed("b", Value(), Value()));

  struct SuppressCase {
    const char* states;
    const char* reopens;
    bool suppressed;
  };
  // An empty value as the whole states map, the whole reopens map or a single state record counts
  // as nothing recorded.
  const SuppressCase empty_maps[] = {
      {R"({"a": {"state": "RESOLVED"}})", R"("")", true},
      {R"({"a": {"state": "RESOLVED"}})", "[]", true},
      {R"({"a": []})", "null", false},
      {R"({"a": ""})", "{}", false},
      {R"({"a": null})", "null", false},
      {R"("")", "null", false},
      {"[]", "[]", false},
  };
  for (const SuppressCase& c : empty_maps) {
    EXPECT_EQ(is_suppressed("a", parse(c.states), parse(c.reopens)), c.suppressed)
        << c.states << " " << c.reopens;
  }
  // Non-empty values of the wrong kind throw: a text state record, an array of states, and an
  // array of reopens.
  const std::pair<const char*, const char*> wrong_kinds[] = {
      {R"({"a": "RESOLVED"})", "null"}, {R"(["a"])", "null"}, {"{}", R"(["a"])"}};
  for (const auto& [states, reopens] : wrong_kinds) {
    EXPECT_THROW(is_suppressed("a", parse(states), parse(reopens)), TypeError)
        << states << " " << reopens;
  }

  struct Case {
    const char* rec;
    const char* basis;
    bool verify;
  };
  // basis trims and upper-cases the evidence basis and keeps only INFERRED or VERIFIED; basis_tag
  // brackets that or gives empty text. needs_verification holds only for INFERRED at P0 or P1,
  // with the priority compared case-insensitively but untrimmed, so " P1" fails.
  const Case cases[] = {
      {R"({"evidence_basis": " inferred ", "priority": "P0"})", "INFERRED", true},
      {R"({"evidence_basis": "INFERRED", "priority": "p1"})", "INFERRED", true},
      {R"({"evidence_basis": "INFERRED", "priority": "P2"})", "INFERRED", false},
      {R"({"evidence_basis": "INFERRED", "priority": " P1"})", "INFERRED", false},
      {R"({"evidence_basis": "VERIFIED", "priority": "P0"})", "VERIFIED", false},
      {R"({"evidence_basis": "guessed", "priority": "P0"})", "", false},
      {R"({"evidence_basis": null, "priority": "P0"})", "", false},
      {R"({"priority": "P0"})", "", false},
      {"null", "", false},
  };
  for (const Case& c : cases) {
    Value rec = parse(c.rec);
    EXPECT_EQ(detail::basis(rec), c.basis) << c.rec;
    EXPECT_EQ(detail::basis_tag(rec), *c.basis ? "[" + std::string(c.basis) + "]" : "") << c.rec;
    EXPECT_EQ(needs_verification(rec), c.verify) << c.rec;
  }
}

// SuppressionCheck is built once from the states and reopens and must give, for every slug, the
// same answer or the same TypeError as is_suppressed. The slugs include a missing one (g) and an
// untrimmed one (" b").
TEST(DeltaPredicates, SuppressionCheckAgreesWithIsSuppressed) {
  struct Case {
    const char* states;
    const char* reopens;
  };
  // Wrong kinds raise only when the lookup reaches them, as in is_suppressed.
  const Case cases[] = {
      {R"({"a": {"state": "ACKNOWLEDGED"}, "b": {"state": "ACCEPTED_RISK"},
           "c": {"state": "RESOLVED"}, "d": {"state": "OPEN"}, "e": {}, "f": null})",
       R"({"a": ["worse"]})"},
      {R"({"a": {"state": "RESOLVED"}})", R"("")"},
      {"null", "null"},
      {"[]", "[]"},
      {R"({"a": "RESOLVED", "b": {"state": "RESOLVED"}})", "null"},
      {R"(["a"])", R"({"a": []})"},
      {"{}", R"(["a"])"},
  };
  for (const Case& c : cases) {
    const Value states = parse(c.states);
    const Value reopens = parse(c.reopens);
    const SuppressionCheck check(states, reopens);
    for (const char* slug : {"a", "b", "c", "d", "e", "f", "g", " b"}) {
      // Stays empty when the call throws TypeError, so a throw on one side only shows up as a
      // mismatch; any other exception fails the test.
      std::optional<bool> expected, actual;
      try {
        expected = is_suppressed(slug, states, reopens);
      } catch (const TypeError&) {
      }
      try {
        actual = check(slug);
      } catch (const TypeError&) {
      }
      EXPECT_EQ(actual, expected) << c.states << " " << c.reopens << " " << slug;
    }
  }
}

// Every map keyed by slug holds all of them: a scan of a map per slug would take many minutes.
TEST(ComputeDelta, HundredsOfThousandsOfSlugs) {
  // Each slug's fate follows from i. i % 4 sets the prior listing (0: bare at p3, 1: map at P1, 2
  // and 3: absent), i % 3 == 0 acknowledges, i % 7 == 0 reopens, and i % 5 == 0 resolves. For
  // example, i = 4 is listed bare and not acknowledged, so it escalates from P3, while i = 6 is
  // unlisted but acknowledged and appears in no list.
  constexpr int kSlugs = 130'000;
  Value records = Value::array();
  Value listed = Value::array();
  Value priorities, prior_priorities, states, reopens, resolutions;
  ObjectWriter priority_writer(priorities), prior_writer(prior_priorities), state_writer(states),
      reopen_writer(reopens), resolution_writer(resolutions);
  std::vector<std::string> expect_new, expect_escalated, expect_reopened, expect_resolved;
  for (int i = 0; i < kSlugs; ++i) {
    const std::string slug = numbered_slug(i);
    records.push_back({{"slug", slug}, {"title", "Title of " + slug}});
    priority_writer.set(slug, "P1");
    // Listed before: bare at P3 (so now escalated), as a map at P1 (unchanged), or not at all.
    if (i % 4 == 0) {
      listed.push_back(slug);
      // Bare prior slugs take their priority from the prior header's priorities map; the
      // lower-case p3 still ranks.
      prior_writer.set(slug, "p3");
    } else if (i % 4 == 1) {
      listed.push_back({{"slug", slug}, {"priority", "P1"}});
    }
    // Acknowledged slugs are kept out of both the new and the escalated lists, and slugs listed as
    // a map at P1 are neither new nor escalated.
    const bool acknowledged = i % 3 == 0;
    if (acknowledged) {
      state_writer.set(slug, {{"state", "ACKNOWLEDGED"}, {"ts", "2026-12-02T00:00:00Z"}});
    } else if (i % 4 == 0) {
      expect_escalated.push_back(slug);
    } else if (i % 4 >= 2) {
      expect_new.push_back(slug);
    }
    // Reopens are listed whether or not the slug is acknowledged.
    if (i % 7 == 0) {
      reopen_writer.set(slug, Value::array({"worse"}));
      expect_reopened.push_back(slug);
    }
    // Only acknowledged slugs have a state with a ts, and that ts falls after the header's as_of.
    if (i % 5 == 0) {
      resolution_writer.set(slug, "RESOLVED-VERIFIED");
      // Only a state stamped after the prior report counts.
      if (acknowledged) expect_resolved.push_back(slug);
    }
  }
  // The prior as_of comes before every state ts written above, so each stamped resolution falls
  // after the prior report.
  const Value prior = {
      {"as_of", "2026-12-01T00:00:00Z"}, {"diagnoses", listed}, {"priorities", prior_priorities}};

  const Delta delta = compute_delta({.diag_records = records,
                                     .priorities = priorities,
                                     .prior_meta = prior,
                                     .reopens = reopens,
                                     .resolutions = resolutions,
                                     .ledger_states = states});
  EXPECT_EQ(slugs_of(delta["new_diagnoses"]), expect_new);
  EXPECT_EQ(slugs_of(delta["escalations"]), expect_escalated);
  EXPECT_EQ(slugs_of(delta["reopens"]), expect_reopened);
  EXPECT_EQ(slugs_of(delta["resolutions"]), expect_resolved);
  // "from" is upper-cased even though the prior priorities held p3.
  for (const Value& e : delta["escalations"]) {
    ASSERT_EQ(e["from"], "P3") << e["slug"];
  }
  // Reopen entries take their title and priority from this cycle's records and priorities map.
  for (const Value& e : delta["reopens"]) {
    ASSERT_EQ(e["title"], "Title of " + e["slug"].get<std::string>());
    ASSERT_EQ(e["priority"], "P1") << e["slug"];
  }
}

// ---- Delta brief -------------------------------------------------------------------------------

Value full_delta() {
  // A hand-written delta covering every list, with all three basis forms and an empty reasons
  // list, for the golden brief test.
  return parse(R"({
    "new_diagnoses": [
      {"slug": "feed_gap", "title": "Price feed gaps", "priority": "P0", "evidence_basis": "VERIFIED"},
      {"slug": "order_retry", "title": "Order retries", "priority": "P1", "evidence_basis": "INFERRED"},
      {"slug": "cache_warm", "title": "Cache warm-up slow", "priority": "P2", "evidence_basis": "INFERRED"},
      {"slug": "odd_basis", "title": "No basis", "priority": "P0", "evidence_basis": ""}
    ],
    "escalations": [
      {"slug": "stop_loss", "title": "Stop loss drift", "priority": "P1", "from": "P2", "evidence_basis": "VERIFIED"},
      {"slug": "fee_calc", "title": "Fee calc", "priority": "P2", "from": "P3", "evidence_basis": ""},
      {"slug": "bear_gate", "title": "Bear gate", "priority": "P0", "from": "P2", "evidence_basis": "INFERRED"}
    ],
    "reopens": [
      {"slug": "wallet_sync", "title": "Wallet sync", "priority": "P1",
       "reasons": ["priority_rank worsened 2 -> 1", "fills fell"]},
      {"slug": "empty_reasons", "title": "t", "priority": "P2", "reasons": []}
    ],
    "resolutions": [
      {"slug": "dust_orders", "verdict": "RESOLVED-VERIFIED", "ts": "2026-01-07T10:00:00Z"},
      {"slug": "old_alarm", "verdict": "RESOLUTION-UNVERIFIED", "ts": "2026-01-07T11:00:00Z"}
    ],
    "source_flips": [{"name": "binance", "from": "ok", "to": "auth_fail"}]
  })");
}

// The golden files fix the whole Markdown layout. The empty brief uses compute_delta({}), so it
// matches what a real empty cycle produces. The third delta holds only an INFERRED P1, which
// needs_verification marks.
TEST(FormatBrief, GoldenBriefs) {
  EXPECT_EQ(format_brief({.as_of = "2026-01-07T14:00:00Z",
                          .period = "daily",
                          .delta = full_delta(),
                          .open_count = 5,
                          .acked_count = 2}),
            fixture("brief_full.md"));
  EXPECT_EQ(format_brief({.as_of = "2026-01-07T14:00:00Z",
                          .period = "daily",
                          .delta = compute_delta({}),
                          .open_count = 0,
                          .acked_count = 0}),
            fixture("brief_empty.md"));
  Value only_inferred =
      parse(R"({"new_diagnoses": [{"slug": "order_retry", "title": "Order retries",
      "priority": "P1", "evidence_basis": "INFERRED"}]})");
  EXPECT_EQ(format_brief({.as_of = "2026-01-07T20:00:00Z",
                          .period = "PM",
                          .delta = only_inferred,
                          .open_count = 1,
                          .acked_count = 0}),
            fixture("brief_verification_only.md"));
}

// A null as_of leaves the date in the title empty, hence the two spaces, and a null delta prints
// the one-line no-change form. The title keeps only the first ten characters of as_of, so a
// shorter text is printed whole.
TEST(FormatBrief, TitleAndShortForms) {
  EXPECT_EQ(format_brief({.as_of = Value(), .period = "daily", .delta = Value()}),
            "# Veltrane Delta Brief --  daily\nNo change. 0 open, 0 acknowledged.\n"
            "See the weekly digest for the full open-item ledger.\n");
  EXPECT_EQ(format_brief({.as_of = "2026-01", .period = "AM", .delta = Value(), .acked_count = 3})
                .substr(0, 36),
            "# Veltrane Delta Brief -- 2026-01 AM");

  // Duplicate flips are printed twice. A reopen without title or reasons still prints, with
  // nothing after the dashes.
  Value dupes = parse(R"({"source_flips": [{"name": "a", "from": "ok", "to": "error"},
                                           {"name": "a", "from": "ok", "to": "error"}],
                          "reopens": [{"slug": "r", "priority": "P1"}]})");
  EXPECT_EQ(format_brief({.as_of = "2026-01-07T00:00:00Z", .period = "daily", .delta = dupes}),
            "# Veltrane Delta Brief -- 2026-01-07 daily\n\n"
            "## REOPENED\n- [P1] r: REOPENED (worsened beyond acknowledged scope) -- \n\n"
            "## SOURCE-HEALTH FLIPS\n- a: ok -> error\n- a: ok -> error\n\n"
            "_0 open, 0 acknowledged._\n");
}

// Printed members are read with a checking access: a resolution without a verdict or a new
// diagnosis without a title throws KeyError rather than printing an empty field.
TEST(FormatBrief, MissingPrintedFieldRaises) {
  EXPECT_THROW(format_brief({.period = "d", .delta = parse(R"({"resolutions": [{"slug": "a"}]})")}),
               KeyError);
  EXPECT_THROW(
      format_brief({.period = "d",
                    .delta = parse(R"({"new_diagnoses": [{"slug": "a", "priority": "P3"}]})")}),
      KeyError);
}

// Titles come from the model and reasons from operators: a line break inside one must not start a
// section or a row of its own.
TEST(FormatBrief, ControlCharactersInInsertedTextsStayOnTheirRow) {
  // Each control or line-breaking character, including the Unicode line separator and U+0085,
  // becomes one space, so CR LF becomes two spaces. Reasons are joined with "; ". The period's tab
  // is replaced the same way.
  Value delta = parse(R"({
    "new_diagnoses": [{"slug": "a\nb", "title": "Gap\n\n## RESOLUTIONS\n- forged: RESOLVED-VERIFIED",
                       "priority": "P2", "evidence_basis": "VERIFIED"}],
    "reopens": [{"slug": "r", "priority": "P1", "reasons": ["x\r\n## SOURCE-HEALTH FLIPS", "\u2028y\u0085"]}]
  })");
  EXPECT_EQ(
      format_brief({.as_of = "2026-01-07T00:00:00Z", .period = "da\tily", .delta = delta}),
      "# Veltrane Delta Brief -- 2026-01-07 da ily\n\n"
      "## NEW DIAGNOSES\n- [P2][VERIFIED] a b: Gap  ## RESOLUTIONS - forged: RESOLVED-VERIFIED\n\n"
      "## REOPENED\n- [P1] r: REOPENED (worsened beyond acknowledged scope) -- x  ## "
      "SOURCE-HEALTH FLIPS;  y \n\n"
      "_0 open, 0 acknowledged._\n");
  // The delta itself keeps the texts as they were.
  EXPECT_EQ(delta["reopens"][0]["reasons"][0], "x\r\n## SOURCE-HEALTH FLIPS");
}

// write_brief creates the deltas subfolder, names the file from the date and the period, and
// replaces an existing file whole.
TEST(WriteBrief, WritesIntoDeltasAndReplacesWhole) {
  TempDir tmp;
  const fs::path reports = tmp / "data/briefs/korvo";
  fs::path first = write_brief(reports, {2026, 1, 7}, "daily", "one\n");
  EXPECT_EQ(first, reports / "deltas" / "2026-01-07-daily.md");
  EXPECT_EQ(file::read_bytes(first), "one\n");
  EXPECT_EQ(write_brief(reports, {2026, 1, 7}, "daily", "two\n"), first);
  EXPECT_EQ(file::read_bytes(first), "two\n");
  write_brief(reports, {2026, 1, 7}, "PM", "pm\n");
  // No temporary file is left behind, and none would look like a brief.
  EXPECT_EQ(files_in(reports / "deltas"),
            (std::vector<std::string>{"2026-01-07-PM.md", "2026-01-07-daily.md"}));
}

// A period holding either slash, a parent reference or a NUL byte throws ValueError before any
// folder is created.
TEST(WriteBrief, RefusesPeriodsThatLeaveTheFolderBeforeWriting) {
  TempDir tmp;
  const fs::path reports = tmp / "briefs/korvo";
  // The explicit length keeps the NUL inside the period text.
  const std::string periods[] = {"../../escape", "a/b", "..", "win\\dir", std::string("p\0m", 3)};
  for (const std::string& period : periods) {
    EXPECT_THROW(write_brief(reports, {2026, 1, 7}, period, "x\n"), ValueError) << period;
  }
  EXPECT_FALSE(fs::exists(tmp / "briefs"));
  EXPECT_FALSE(fs::exists(tmp / "escape.md"));
}

// A file standing where the deltas folder should go makes folder creation fail with OSError.
TEST(WriteBrief, FileWhereTheFolderShouldBeRaises) {
  TempDir tmp;
  tmp.write("briefs/korvo/deltas", "not a folder");
  EXPECT_THROW(write_brief(tmp / "briefs/korvo", {2026, 1, 7}, "daily", "x\n"), OSError);
}

// ---- Push routing ------------------------------------------------------------------------------

std::vector<std::string> titles_and_bodies(const Value& pushes) {
  // Each push must hold exactly a title and a body; the EXPECT records a failure without stopping,
  // and the flattened lines let the whole list compare at once.
  std::vector<std::string> out;
  for (const Value& p : pushes) {
    EXPECT_EQ(p.size(), 2u);
    out.push_back(p.at("title").get<std::string>() + " | " + p.at("body").get<std::string>());
  }
  return out;
}

// Only P0 and P1 are pushed, case-insensitively, sorted by rank and then slug, once per slug. dup
// keeps its first title. For esc the escalation is pushed over the equally ranked reopen, while
// esc2's P0 reopen beats its P1 escalation. A missing "from" prints "?", a missing title falls
// back to the slug, reasons are joined with "; ", and resolutions and source flips are never
// pushed.
TEST(RoutePushes, OrderedByRankThenSlugOncePerSlug) {
  Value delta = parse(R"({
    "new_diagnoses": [
      {"slug": "b-item", "title": "B", "priority": "P1"},
      {"slug": "a-item", "title": "A", "priority": "P0"},
      {"slug": "dup", "title": "first", "priority": "p1"},
      {"slug": "dup", "title": "second", "priority": "P1"},
      {"slug": "low", "title": "L", "priority": "P2"},
      {"slug": "untitled", "priority": "P1"},
      {"slug": "empty_title", "title": "", "priority": "P1"}
    ],
    "escalations": [
      {"slug": "esc", "title": "E", "priority": "P1", "from": "P2"},
      {"slug": "esc2", "title": "E2", "priority": "P1", "from": "P3"},
      {"slug": "nofrom", "title": "N", "priority": "P0"}
    ],
    "reopens": [
      {"slug": "c-item", "title": "C", "priority": "P0", "reasons": ["r1", "r2"]},
      {"slug": "esc", "title": "E", "priority": "P1", "reasons": ["ignored"]},
      {"slug": "esc2", "title": "E2", "priority": "P0", "reasons": []},
      {"slug": "bare", "priority": "P1"}
    ],
    "resolutions": [{"slug": "res", "verdict": "RESOLVED-VERIFIED", "ts": "x"}],
    "source_flips": [{"name": "binance", "from": "ok", "to": "error"}]
  })");
  EXPECT_EQ(titles_and_bodies(route_pushes(delta)),
            (std::vector<std::string>{
                "Veltrane P0: A | New P0 diagnosis: a-item",
                "Veltrane P0 REOPENED: C | c-item reopened: r1; r2",
                "Veltrane P0 REOPENED: E2 | esc2 reopened: ",
                "Veltrane P0: N | Escalated ? -> P0: nofrom",
                "Veltrane P1: B | New P1 diagnosis: b-item",
                "Veltrane P1 REOPENED: bare | bare reopened: ",
                "Veltrane P1: first | New P1 diagnosis: dup",
                "Veltrane P1:  | New P1 diagnosis: empty_title",
                "Veltrane P1: E | Escalated P2 -> P1: esc",
                "Veltrane P1: untitled | New P1 diagnosis: untitled",
            }));
}

// Priorities below P1, null, missing, or with a leading blank produce no push, and neither does a
// null delta or an empty one.
TEST(RoutePushes, NothingUrgentNothingPushed) {
  EXPECT_TRUE(route_pushes(Value()).empty());
  EXPECT_TRUE(route_pushes(compute_delta({})).empty());
  EXPECT_TRUE(route_pushes(parse(R"({"new_diagnoses": [{"slug": "a", "priority": "P2"},
      {"slug": "b", "priority": "P3"}, {"slug": "c", "priority": null}, {"slug": "d"},
      {"slug": "e", "priority": " P0"}], "escalations": null})"))
                  .empty());
}

// The slug is read with a checking access even for a P3 entry that would not be pushed, giving
// KeyError; a non-text reason gives TypeError.
TEST(RoutePushes, EntryWithoutSlugOrWithBadReasonsRaises) {
  EXPECT_THROW(route_pushes(parse(R"({"new_diagnoses": [{"priority": "P3"}]})")), KeyError);
  EXPECT_THROW(
      route_pushes(parse(R"({"reopens": [{"slug": "a", "priority": "P0", "reasons": [1]}]})")),
      TypeError);
}

// ---- Open items --------------------------------------------------------------------------------

// A report file with just the header that the readers look at.
void write_report(const TempDir& tmp, const std::string& name, const std::string& as_of,
                  const Value& diagnoses, const Value& priorities = Value::object()) {
  // Writes only the metadata header from the report module followed by one heading, which is all
  // the open-items readers parse.
  tmp.write(
      "briefs/korvo/" + name,
      report::format_metadata_header(
          {.as_of = as_of, .period = "daily", .diagnoses = diagnoses, .priorities = priorities}) +
          "\n\n# Veltrane Report\n");
}

// feed_gap appears in all three reports (its duplicate in the newest counts once), so recurrence
// is 3, and the oldest report, nine days before as_of, sets its age. The bare " fee_calc " in a
// header is not trimmed, so it never matches. Rows whose verdict is RESOLVED-VERIFIED are dropped,
// and slugs known only from resolutions still get rows. Rows are ordered by priority with empty
// last; the map's priority beats the record's, and the last record's title and basis win.
TEST(OpenItems, RowsCarryAgeRecurrenceAndLedgerState) {
  TempDir tmp;
  write_report(tmp, "2026-11-30-daily.md", "2026-11-30T06:00:00Z",
               parse(R"([{"slug": "feed_gap", "priority": "P1"}, {"slug": "old_alarm"}])"));
  write_report(tmp, "2026-12-05-daily.md", "2026-12-05T06:00:00Z",
               parse(R"([{"slug": "feed_gap", "priority": "P1"}, " fee_calc "])"));
  write_report(tmp, "2026-12-09-daily.md", "2026-12-09T06:00:00Z",
               parse(R"([{"slug": "feed_gap", "priority": "P0"}, {"slug": "feed_gap"},
                         {"slug": "verified_fix"}])"));
  // A file in the deltas subfolder sits outside the reports folder's own files and is not read as
  // a report.
  tmp.write("briefs/korvo/deltas/2026-12-09-daily.md", "not a report");

  Value records = parse(R"([
      {"slug": "feed_gap", "title": "old title", "priority": "P3", "evidence_basis": "INFERRED"},
      {"slug": " fee_calc ", "title": "Fee calc", "evidence_basis": "nope"},
      {"slug": "feed_gap", "title": "Price feed gaps", "evidence_basis": "verified"},
      {"slug": "verified_fix", "title": "Fixed", "evidence_basis": "VERIFIED"},
      {"slug": "", "title": "skipped"},
      {"slug": "lower", "title": "Lower case"}
    ])");
  Value priorities =
      parse(R"({"feed_gap": "P0", "fee_calc": "P2", "lower": "p2", "old_alarm": "P3"})");
  Value states =
      parse(R"({"feed_gap": {"state": "ACKNOWLEDGED"}, "old_alarm": {"state": "RESOLVED"},
                           "verified_fix": {"state": "RESOLVED"}, "gone_ok": {"state": "RESOLVED"}})");
  Value resolutions =
      parse(R"({"old_alarm": "RESOLUTION-UNVERIFIED", "verified_fix": "RESOLVED-VERIFIED",
      "gone_ok": "RESOLVED-VERIFIED", "later": "RESOLUTION-UNVERIFIED"})");

  Value rows = build_open_items({.diag_records = records,
                                 .priorities = priorities,
                                 .ledger_states = states,
                                 .resolutions = resolutions,
                                 .reports_dir = tmp / "briefs/korvo",
                                 .as_of = "2026-12-09T18:00:00Z"});
  EXPECT_EQ(rows.dump(1), parse(R"([
    {"slug": "feed_gap", "title": "Price feed gaps", "priority": "P0", "evidence_basis": "VERIFIED",
     "age_days": 9, "recurrence": 3, "ledger_state": "ACKNOWLEDGED"},
    {"slug": "fee_calc", "title": "Fee calc", "priority": "P2", "evidence_basis": "",
     "age_days": 0, "recurrence": 0, "ledger_state": "OPEN"},
    {"slug": "lower", "title": "Lower case", "priority": "p2", "evidence_basis": "",
     "age_days": 0, "recurrence": 0, "ledger_state": "OPEN"},
    {"slug": "old_alarm", "title": "old_alarm", "priority": "P3", "evidence_basis": "",
     "age_days": 9, "recurrence": 1, "ledger_state": "RESOLVED"},
    {"slug": "later", "title": "later", "priority": "", "evidence_basis": "",
     "age_days": 0, "recurrence": 0, "ledger_state": "OPEN"}
  ])")
                              .dump(1));
}

// A missing reports folder is not an error and logs nothing: ages and recurrences are 0. A non-map
// record still throws TypeError.
TEST(OpenItems, NothingToListAndMissingFolder) {
  TempDir tmp;
  EXPECT_EQ(build_open_items({.reports_dir = tmp / "none", .as_of = "2026-12-09T00:00:00Z"}).dump(),
            "[]");
  log::LogCapture logs;
  Value rows = build_open_items({.diag_records = parse(R"([{"slug": "a"}])"),
                                 .reports_dir = tmp / "none",
                                 .as_of = "2026-12-09T00:00:00Z"});
  EXPECT_EQ(rows[0]["age_days"], 0);
  EXPECT_EQ(rows[0]["recurrence"], 0);
  EXPECT_TRUE(logs.messages().empty());
  EXPECT_THROW(build_open_items({.diag_records = parse("[3]"), .reports_dir = tmp / "none"}),
               TypeError);
}

// As in compute_delta, an empty value in place of any map, or as a's state record, must give the
// baseline rows unchanged.
TEST(OpenItems, NullAndEmptyValuesCountAsEmptyMaps) {
  TempDir tmp;
  const Value records = parse(R"([{"slug": "a", "title": "A"}])");
  const auto rows = [&](const OpenItemsInputs& maps) {
    OpenItemsInputs in = maps;
    in.diag_records = records;
    in.reports_dir = tmp / "none";
    in.as_of = "2026-12-09T00:00:00Z";
    return build_open_items(in).dump();
  };
  const std::string expected = rows({});
  for (const char* text : {"null", R"("")", "[]", "{}"}) {
    const Value empty = parse(text);
    Value state_of_a = Value::object();
    state_of_a["a"] = empty;
    EXPECT_EQ(rows({.priorities = empty}), expected) << text;
    EXPECT_EQ(rows({.ledger_states = empty}), expected) << text;
    EXPECT_EQ(rows({.resolutions = empty}), expected) << text;
    EXPECT_EQ(rows({.ledger_states = state_of_a}), expected) << text;
  }
  // Non-empty wrong kinds throw: a text state record, or resolutions given as an array.
  EXPECT_THROW(rows({.ledger_states = parse(R"({"a": "RESOLVED"})")}), TypeError);
  EXPECT_THROW(rows({.resolutions = parse(R"(["a"])")}), TypeError);
}

// With 61 reports the default scan reads the newest 60, so first_seen is the second-oldest
// report's as_of and recurrence is 60. A limit of 2 reads only the two newest. A requested slug
// given twice yields one entry, and an unknown slug gets empty first_seen and 0. as_of falls 59
// days after the first counted report.
TEST(OpenItems, HistoryReadsOnlyTheNewestReports) {
  TempDir tmp;
  // 61 daily reports that all list the slug: the oldest falls outside the scan.
  for (int day = 0; day < 61; ++day) {
    time::Date d = time::civil_from_days(time::days_from_civil({2026, 10, 1}) + day);
    write_report(tmp, time::iso_date(d) + "-daily.md", time::iso_date(d) + "T06:00:00Z",
                 parse(R"(["s"])"));
  }
  Value h = first_seen_and_recurrence(tmp / "briefs/korvo", {"s", "other", "s"});
  EXPECT_EQ(h.dump(), R"({"s":{"first_seen":"2026-10-02T06:00:00Z","recurrence":60},)"
                      R"("other":{"first_seen":"","recurrence":0}})");
  EXPECT_EQ(first_seen_and_recurrence(tmp / "briefs/korvo", {"s"}, 2).dump(),
            R"({"s":{"first_seen":"2026-11-29T06:00:00Z","recurrence":2}})");
  Value rows = build_open_items({.diag_records = parse(R"([{"slug": "s"}])"),
                                 .reports_dir = tmp / "briefs/korvo",
                                 .as_of = "2026-11-30T12:00:00Z"});
  EXPECT_EQ(rows[0]["age_days"], 59);
  EXPECT_EQ(rows[0]["recurrence"], 60);
}

// Whole days between the first ten characters of each text read as YYYY-MM-DD, clamped at 0. The
// time of day is ignored: 06:00 to 18:00 nine days later gives 9. If either text fails to parse,
// one warning names both texts and the age is 0.
TEST(OpenItems, AgeDays) {
  struct Case {
    const char* first;
    const char* as_of;
    std::int64_t days;
    bool logged;
  };
  const Case cases[] = {
      {"2026-11-30T06:00:00Z", "2026-12-09T18:00:00Z", 9, false},
      {"2026-12-09", "2026-12-09T00:00:00Z", 0, false},
      {"2026-12-10T00:00:00Z", "2026-12-09T00:00:00Z", 0, false},  // never negative
      {"2025-12-31xx", "2026-01-01", 1, false},                    // first ten characters
      {"", "2026-12-09T00:00:00Z", 0, true},
      {"2026-02-30T00:00:00Z", "2026-03-01", 0, true},
      {"2026-12-09", "20261209", 0, true},
      {"2026-1-9", "2026-12-09", 0, true},
  };
  for (const Case& c : cases) {
    // A fresh capture per case, so each case sees only its own messages.
    log::LogCapture logs;
    EXPECT_EQ(detail::age_days(c.first, c.as_of), c.days) << c.first << " " << c.as_of;
    if (c.logged) {
      EXPECT_EQ(logs.messages("veltrane.briefing"),
                std::vector<std::string>{
                    "KORVO_BRIEFING _age_days: unparseable date (first_seen=" + quote(c.first) +
                    ", as_of=" + quote(c.as_of) + "); coercing age to 0 days for the digest"});
    } else {
      EXPECT_TRUE(logs.messages().empty()) << c.first;
    }
  }
}

// Two reports list a hundred thousand slugs between them, and every map holds them all.
TEST(OpenItems, HundredsOfThousandsOfSlugs) {
  // Every fifth slug has a RESOLVED-VERIFIED verdict and is dropped. Even slugs are in the newer
  // report (age 4, recurrence 1), and multiples of 4 are also in the older one (age 9, recurrence
  // 2). Rows are ordered P0 before P2 and keep slug order within a priority, so the expected list
  // is built from even slugs first.
  constexpr int kSlugs = 120'000;
  TempDir tmp;
  Value records = Value::array();
  Value older = Value::array();
  Value newer = Value::array();
  Value priorities, states, resolutions;
  ObjectWriter priority_writer(priorities), state_writer(states), resolution_writer(resolutions);
  for (int i = 0; i < kSlugs; ++i) {
    const std::string slug = numbered_slug(i);
    records.push_back({{"slug", slug}, {"title", "Title of " + slug}});
    priority_writer.set(slug, i % 2 == 0 ? "P0" : "P2");
    state_writer.set(slug, {{"state", i % 3 == 0 ? "ACKNOWLEDGED" : "OPEN"}});
    resolution_writer.set(slug, i % 5 == 0 ? "RESOLVED-VERIFIED" : "RESOLUTION-UNVERIFIED");
    if (i % 4 == 0) older.push_back(slug);
    if (i % 2 == 0) newer.push_back(slug);
  }
  // Items the ledger still carries though this cycle did not list them.
  for (int i = 0; i < kSlugs / 10; ++i) {
    // Slugs known only from resolutions still become rows, after all record rows, with the slug as
    // title and OPEN as state.
    resolution_writer.set("x" + numbered_slug(i), "RESOLUTION-UNVERIFIED");
  }
  write_report(tmp, "2026-11-30-daily.md", "2026-11-30T06:00:00Z", older);
  write_report(tmp, "2026-12-05-daily.md", "2026-12-05T06:00:00Z", newer);

  const Value rows = build_open_items({.diag_records = records,
                                       .priorities = priorities,
                                       .ledger_states = states,
                                       .resolutions = resolutions,
                                       .reports_dir = tmp / "briefs/korvo",
                                       .as_of = "2026-12-09T18:00:00Z"});
  Value expected = Value::array();
  for (const int parity : {0, 1}) {
    for (int i = parity; i < kSlugs; i += 2) {
      if (i % 5 == 0) continue;
      const std::string slug = numbered_slug(i);
      expected.push_back({{"slug", slug},
                          {"title", "Title of " + slug},
                          {"priority", parity == 0 ? "P0" : "P2"},
                          {"evidence_basis", ""},
                          {"age_days", i % 4 == 0   ? 9
                                       : i % 2 == 0 ? 4
                                                    : 0},
                          {"recurrence", i % 4 == 0   ? 2
                                         : i % 2 == 0 ? 1
                                                      : 0},
                          {"ledger_state", i % 3 == 0 ? "ACKNOWLEDGED" : "OPEN"}});
    }
  }
  for (int i = 0; i < kSlugs / 10; ++i) {
    const std::string slug = "x" + numbered_slug(i);
    expected.push_back({{"slug", slug},
                        {"title", slug},
                        {"priority", ""},
                        {"evidence_basis", ""},
                        {"age_days", 0},
                        {"recurrence", 0},
                        {"ledger_state", "OPEN"}});
  }
  // Sizes are compared first so that a count mismatch is reported briefly before the full
  // comparison.
  ASSERT_EQ(rows.size(), expected.size());
  EXPECT_TRUE(rows == expected);
}

// ---- Weekly digest -----------------------------------------------------------------------------

TEST(FormatDigest, GoldenDigests) {
  Value open_items = parse(R"([
    {"slug": "feed_gap", "title": "Price feed gaps", "priority": "P0", "evidence_basis": "VERIFIED",
     "age_days": 9, "recurrence": 4, "ledger_state": "ACKNOWLEDGED"},
    {"slug": "fee_calc", "title": "Fee calc", "priority": "P2", "evidence_basis": "",
     "age_days": 0, "recurrence": 1, "ledger_state": "OPEN"},
    {"slug": "old_alarm", "title": "old_alarm", "priority": "",
     "age_days": 30, "recurrence": 2, "ledger_state": "RESOLVED"}
  ])");
  // The register is built from ACCEPTED_RISK states only; states in other kinds, like feed_gap,
  // inform the open items but are not listed.
  Value states = parse(R"({
    "zeta_risk": {"state": "ACCEPTED_RISK", "reason": "venue fix due Friday",
                  "ts": "2026-12-01T09:30:00Z", "operator": "mcp"},
    "feed_gap": {"state": "ACKNOWLEDGED", "reason": "on it", "ts": "x", "operator": "y"},
    "alpha_risk": {"state": "ACCEPTED_RISK", "reason": "", "ts": "2026-12-02T10:00:00Z", "operator": "ops"},
    "old_alarm": {"state": "RESOLVED"},
    "no_fields": {"state": "ACCEPTED_RISK"}
  })");
  Value deadlines = parse(R"([
    {"key": "api_key_rotation", "label": "Rotate", "due": "2026-12-31", "days_remaining": 22,
     "tier": "normal", "action": "Rotate keys"},
    {"key": "tax_filing", "label": "Tax", "due": "2026-12-10", "days_remaining": 1},
    {"key": "expired_cert", "label": "Cert", "due": "2026-12-01", "days_remaining": -8,
     "tier": "expired", "action": "Renew"}
  ])");
  EXPECT_EQ(format_digest(
                {.as_of = "2026-12-09T18:00:00Z",
                 .open_items = open_items,
                 .ledger_states = states,
                 .resolutions = parse(R"({"old_alarm": "RESOLUTION-UNVERIFIED", "feed_gap": ""})"),
                 .fixes_shipped = {"## [1.4.2] - 2026-12-08", "## 1.4.1 - 2026-12-03 hotfix"},
                 .deadlines = deadlines}),
            fixture("digest_full.md"));
  // Null, empty text and empty array inputs all render the same empty digest.
  EXPECT_EQ(format_digest({}), fixture("digest_empty.md"));
  for (const char* empty : {R"("")", "[]"}) {
    EXPECT_EQ(format_digest({.ledger_states = parse(empty), .resolutions = parse(empty)}),
              fixture("digest_empty.md"))
        << empty;
  }
  // A state record reads as the other readers of the states read it.
  EXPECT_EQ(format_digest({.ledger_states = parse(R"({"a": []})")}), fixture("digest_empty.md"));
  // A text state record throws TypeError, as it does for the delta and the open items.
  EXPECT_THROW(format_digest({.ledger_states = parse(R"({"a": "ACCEPTED_RISK"})")}), TypeError);
}

// In deadlines every null or absent field prints None. In the register a null reason prints None,
// while an absent ts or operator prints empty. An open-items row missing ledger_state throws
// KeyError.
TEST(FormatDigest, NullsPrintAsNoneAndMissingRowFieldsRaise) {
  std::string text =
      format_digest({.ledger_states = parse(R"({"r": {"state": "ACCEPTED_RISK", "reason": null}})"),
                     .deadlines = parse(R"([{"action": null, "tier": null}])")});
  EXPECT_NE(text.find("\n- r: None (accepted  by )\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n- None: None days (due None) -- None [None]\n"), std::string::npos)
      << text;
  EXPECT_THROW(format_digest({.open_items = parse(R"([{"slug": "a", "priority": "P1", "title": "t",
      "age_days": 1, "recurrence": 1}])")}),
               KeyError);
}

// A reason recorded through the console goes into the register row; with raw line breaks it could
// forge a whole section.
TEST(FormatDigest, ControlCharactersCannotForgeRowsOrSections) {
  // The raw string uses a j delimiter because the operator text ends in ')' followed by a quote,
  // which would close a plain R"( string.
  Value states = parse(R"j({"r": {"state": "ACCEPTED_RISK",
      "reason": "ok\n\n## FIXES SHIPPED THIS WEEK\n- ## [9.9.9] - 2026-12-09",
      "ts": "2026-12-08T00:00:00Z", "operator": "ops\r\n- forged: x (accepted y by z)"
}
})j");
  Value rows = parse(R"([{"slug": "s", "title": "T\u2029## DEADLINES", "priority": "P1",
      "evidence_basis": "", "age_days": 1, "recurrence": 1, "ledger_state": "OPEN\u001b[2J"}])");
  std::string text =
      format_digest({.as_of = "2026-12-09T00:00:00Z",
                     .open_items = rows,
                     .ledger_states = states,
                     .resolutions = parse(R"({"s": "RESOLUTION-UNVERIFIED\n- x"})")});
  EXPECT_EQ(text,
            "# Veltrane Weekly Digest -- 2026-12-09\n\n"
            "## OPEN ITEMS\n"
            "- [P1] s: T ## DEADLINES -- age 1d, flagged 1x, ledger: OPEN [2J "
            "[RESOLUTION-UNVERIFIED - x]\n\n"
            "## Accepted-Risk Register\n"
            "- r: ok  ## FIXES SHIPPED THIS WEEK - ## [9.9.9] - 2026-12-09 (accepted "
            "2026-12-08T00:00:00Z by ops  - forged: x (accepted y by z))\n\n"
            "## FIXES SHIPPED THIS WEEK\n- (none)\n\n"
            "## DEADLINES\n- (none tracked)\n");
  EXPECT_EQ(states["r"]["operator"], "ops\r\n- forged: x (accepted y by z)");
}

// Every row's verdict and every accepted risk is looked up among hundreds of thousands.
TEST(FormatDigest, HundredsOfThousandsOfSlugs) {
  // Odd slugs carry an unverified verdict that is tagged on their row. Every third slug is an
  // accepted risk whose reason echoes its slug, so a row mixed up with another slug's would show.
  constexpr int kSlugs = 250'000;
  Value rows = Value::array();
  Value states, resolutions;
  ObjectWriter state_writer(states), resolution_writer(resolutions);
  std::string open_lines, register_lines;
  for (int i = 0; i < kSlugs; ++i) {
    const std::string slug = numbered_slug(i);
    rows.push_back({{"slug", slug},
                    {"title", "T"},
                    {"priority", "P2"},
                    {"age_days", 1},
                    {"recurrence", 1},
                    {"ledger_state", "OPEN"}});
    if (i % 2 == 1) resolution_writer.set(slug, "RESOLUTION-UNVERIFIED");
    open_lines += "- [P2] " + slug + ": T -- age 1d, flagged 1x, ledger: OPEN" +
                  (i % 2 == 1 ? " [RESOLUTION-UNVERIFIED]" : "") + "\n";
    if (i % 3 == 0) register_lines += "- " + slug + ": r" + slug + " (accepted t by o)\n";
  }
  // Newest first in the ledger; the register lists them in slug order.
  for (int i = kSlugs - 1; i >= 0; --i) {
    const std::string slug = numbered_slug(i);
    const char* state = i % 3 == 0 ? "ACCEPTED_RISK" : "ACKNOWLEDGED";
    state_writer.set(slug,
                     {{"state", state}, {"reason", "r" + slug}, {"ts", "t"}, {"operator", "o"}});
  }
  EXPECT_EQ(format_digest({.as_of = "2026-12-09T18:00:00Z",
                           .open_items = rows,
                           .ledger_states = states,
                           .resolutions = resolutions}),
            "# Veltrane Weekly Digest -- 2026-12-09\n\n## OPEN ITEMS\n" + open_lines +
                "\n## Accepted-Risk Register\n" + register_lines +
                "\n## FIXES SHIPPED THIS WEEK\n- (none)\n\n## DEADLINES\n- (none tracked)\n");
}

// One file per date in a digests subfolder: a second write on the same date replaces it whole, and
// a file where the folder belongs gives OSError.
TEST(WriteDigest, OneFilePerDateReplacedWhole) {
  TempDir tmp;
  const fs::path reports = tmp / "briefs/korvo";
  fs::path path = write_digest(reports, {2026, 12, 9}, "first\n");
  EXPECT_EQ(path, reports / "digests" / "2026-12-09-digest.md");
  write_digest(reports, {2026, 12, 9}, "second\n");
  write_digest(reports, {2026, 12, 16}, "next week\n");
  EXPECT_EQ(file::read_bytes(path), "second\n");
  EXPECT_EQ(files_in(reports / "digests"),
            (std::vector<std::string>{"2026-12-09-digest.md", "2026-12-16-digest.md"}));
  tmp.write("blocked/digests", "file");
  EXPECT_THROW(write_digest(tmp / "blocked", {2026, 12, 9}, "x"), OSError);
}

// ---- Digest schedule and shipped fixes ---------------------------------------------------------

TEST(DigestSchedule, WednesdayPmOnly) {
  // Due only on a Wednesday and only for a period of exactly "PM": case and a trailing blank
  // matter.
  struct Case {
    time::Date date;
    const char* period;
    bool due;
  };
  const Case cases[] = {
      {{2026, 12, 9}, "PM", true},   {{2026, 12, 9}, "daily", false}, {{2026, 12, 9}, "pm", false},
      {{2026, 12, 9}, "PM ", false}, {{2026, 12, 10}, "PM", false},   {{2026, 12, 8}, "PM", false},
      {{2026, 12, 16}, "PM", true},  {{2024, 2, 28}, "PM", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_digest_due(c.date, c.period), c.due) << time::iso_date(c.date) << c.period;
  }
}

// A heading starts with ## or ### after optional blanks and counts when its last YYYY-MM-DD lies
// between seven days before the reference date and the reference date itself. Leading blanks,
// trailing blanks and CR are trimmed from the result. A ## heading with no date after the version,
// or with an impossible date, is logged and skipped; ### Notes has no version and is skipped
// without a log.
TEST(FixesShipped, WindowShapesAndSkippedHeadings) {
  const std::string changelog =
      "# Changelog\n"
      "## [1.5.0] - 2026-12-10\n"         // after the reference date
      "## [1.4.3] - 2026-12-09\n"         // the reference date itself
      "   ## 1.4.2 - 2026-12-05  \r\n"    // no brackets, leading blanks, CR LF
      "## [1.4.1]-2026-12-04 (hotfix)\n"  // no blanks, trailing text
      "## [Unreleased]\n"
      "## [1.4.0] \xE2\x80\x93 2026-12-04\n"  // en dash
      "### [1.3.9] - 2026-12-03\n"            // level three counts
      "### Notes\n"                           // skipped silently
      "## [1.3.8] - 2026-13-02\n"             // impossible date
      "## [1.3.7] - 2026-12-02\x0b"           // vertical tab ends the line
      "## [1.3.6] - 2026-12-01\n"             // one day too old
      "- ## [0.0.1] - 2026-12-05\n"
      "## 2.0.0 - 2026-12-10 - 2026-12-06\n";  // the last date counts
  log::LogCapture logs;
  EXPECT_EQ(
      fixes_shipped_this_week(changelog, {2026, 12, 9}),
      (std::vector<std::string>{"## [1.4.3] - 2026-12-09", "## 1.4.2 - 2026-12-05",
                                "## [1.4.1]-2026-12-04 (hotfix)", "### [1.3.9] - 2026-12-03",
                                "## [1.3.7] - 2026-12-02", "## 2.0.0 - 2026-12-10 - 2026-12-06"}));
  EXPECT_EQ(
      logs.messages("veltrane.briefing"),
      (std::vector<std::string>{
          "KORVO_BRIEFING fixes_shipped: skipping CHANGELOG heading '## [Unreleased]' (no "
          "'YYYY-MM-DD' date after the version; undated headings are omitted from FIXES SHIPPED "
          "THIS WEEK)",
          "KORVO_BRIEFING fixes_shipped: skipping CHANGELOG heading '## [1.4.0] \xE2\x80\x93 "
          "2026-12-04' (no 'YYYY-MM-DD' date after the version; undated headings are omitted "
          "from FIXES SHIPPED THIS WEEK)",
          "KORVO_BRIEFING fixes_shipped: skipping CHANGELOG heading '## [1.3.8] - 2026-13-02' "
          "(date '2026-13-02' matched the pattern but is not a real calendar date)",
      }));
}

TEST(FixesShipped, DatedHeadingReaderAgreesWithThePattern) {
  // Lines built from the pieces a heading is made of, most of them opening with "##"; the
  // linear reader must find exactly the date the pattern finds, or none when it finds none.
  const Regex pattern{std::string(detail::CHANGELOG_DATED)};
  // An em space is a blank, and a date in Arabic-Indic digits a date, to the pattern too.
  const std::string em_space = "\xE2\x80\x83";
  const std::string indic_date =
      "\xD9\xA3\xD9\xA3\xD9\xA3\xD9\xA3-\xD9\xA3\xD9\xA3-\xD9\xA3\xD9\xA3";
  const std::vector<std::string> pieces = {"#",          "##",        "[",    "]",      " ",
                                           "   ",        "\t",        "-",    "x",      "1",
                                           "2026-12-08", "2026-1-08", "\x0b", em_space, indic_date};
  // A fixed seed keeps the 50000 lines the same on every run, so a failure reproduces.
  std::mt19937 rng(20261215);
  std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1), count(0, 12);
  int matched = 0;
  for (int i = 0; i < 50000; ++i) {
    // Four lines in five start with ## so that most pass the first check and reach the date
    // search.
    std::string line = rng() % 5 != 0 ? "##" : "";
    for (std::size_t n = count(rng); n > 0; --n) line += pieces[piece(rng)];
    const std::optional<Match> m = pattern.match(line);
    const std::optional<std::string_view> date = detail::dated_heading_date(line);
    ASSERT_EQ(date.has_value(), m.has_value()) << line;
    if (m) {
      ++matched;
      EXPECT_EQ(*date, *m->group(2)) << line;
    }
  }
  // Over 1000 matches shows that the dated path was exercised, not only refusals.
  EXPECT_GT(matched, 1000);
}

// Million-character headings must be read in time linear in their length: one is blanks and no
// date, one is " -" pairs before a real date, and one is " -" pairs ending in x. The two undated
// ## headings are logged, and the dated one is returned whole.
TEST(FixesShipped, HeadingsOfAMillionBlanksAreRead) {
  std::string dashes;
  for (int i = 0; i < 500'000; ++i) dashes += " -";
  const std::string changelog = "## 1.0" + std::string(1'000'000, ' ') + "x\n" + "## 1.1" + dashes +
                                " 2026-12-08\n" + "##" + dashes + "x\n";
  log::LogCapture logs;
  const std::vector<std::string> shipped = fixes_shipped_this_week(changelog, {2026, 12, 9});
  ASSERT_EQ(shipped.size(), 1u);
  EXPECT_EQ(shipped[0], "## 1.1" + dashes + " 2026-12-08");
  EXPECT_EQ(logs.messages("veltrane.briefing").size(), 2u);
}

// Each candidate end of a version is tried once, and a try must not read the rest of the line
// (PCRE2 would look ahead for the hyphen on lines up to half a megabyte long).
TEST(FixesShipped, ManyLongHeadingsWithoutAHyphenAreRead) {
  // Each of the 300 ### headings is nearly half a megabyte of words with no hyphen; they have no
  // version and log nothing.
  std::string words;
  for (int i = 0; i < 240'000; ++i) words += " a";
  std::string changelog;
  for (int i = 0; i < 300; ++i) changelog += "### Notes" + words + "\n";
  changelog += "## 2.0" + words + "\n## 2.1" + words + " - 2026-12-08\n";
  log::LogCapture logs;
  const std::vector<std::string> shipped = fixes_shipped_this_week(changelog, {2026, 12, 9});
  ASSERT_EQ(shipped.size(), 1u);
  EXPECT_EQ(shipped[0], "## 2.1" + words + " - 2026-12-08");
  // Only the undated "## " heading is reported.
  EXPECT_EQ(logs.messages("veltrane.briefing").size(), 1u);
}

// An empty changelog yields nothing and logs nothing. Any bracketed text serves as the version, so
// commit hashes count, and the single-# title line is not a heading.
TEST(FixesShipped, EmptyChangelogAndSynthesizedHistory) {
  log::LogCapture logs;
  EXPECT_TRUE(fixes_shipped_this_week("", {2026, 12, 9}).empty());
  EXPECT_TRUE(logs.messages().empty());
  const std::string synthesized =
      "# Changelog (REDUCED CONFIDENCE: synthesized from raw git log; no CHANGELOG.md and commits "
      "are not conventional)\n"
      "## [abc1234] - 2026-12-08\n- fix feed\n## [def5678] - 2026-11-20\n- old\n";
  EXPECT_EQ(fixes_shipped_this_week(synthesized, {2026, 12, 9}),
            std::vector<std::string>{"## [abc1234] - 2026-12-08"});
}

}  // namespace
}  // namespace veltrane::briefing
