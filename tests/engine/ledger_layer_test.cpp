/*
 * Checks the ledger layer in three parts. apply_ledger_layer may promote items, changing diagnosis
 * records and priorities in place; it returns a context with states, titles, promoted, reopens and
 * resolutions. operator_decisions folds the ledger down to the latest entry per slug.
 * render_presentation uses that context to write a brief, to write a digest on Wednesday PM, and
 * to route P0 and P1 pushes through push_fn. When llm_ok is false, the layer only folds states and
 * gathers titles, and the presentation sends a single degraded push and writes nothing. Log lines
 * are checked through LogCapture on veltrane.engine.
 */
#include "veltrane/engine/ledger_layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "veltrane/base/error.h"
#include "veltrane/base/file.h"
#include "veltrane/base/json.h"
#include "veltrane/base/log.h"
#include "veltrane/base/text.h"

namespace veltrane::engine {
namespace {

using detail::apply_ledger_layer;
using detail::render_presentation;
using veltrane::testing::TempDir;

Value J(const char* text) { return json::loads(text); }

// prior_reports takes a vector of headers, so a JSON array is split into its elements.
std::vector<Value> list_of(const char* text) {
  std::vector<Value> out;
  for (const Value& v : json::loads(text)) out.push_back(v);
  return out;
}

// A report header listing `slug` at `priority`.
Value header(const std::string& slug, const std::string& priority, const std::string& title) {
  return Value{{"as_of", "2026-12-01T00:00:00Z"},
               {"diagnoses", Value::array({Value{{"slug", slug},
                                                 {"title", title},
                                                 {"priority", priority},
                                                 {"evidence_basis", "VERIFIED"}}})}};
}

// Builds a ledger entry whose condition_snapshot records the priority and its rank, with P0 as 0
// through P3 as 3. Reopening compares this rank with the item's current rank, and a lower number
// means worse.
Value entry(const std::string& slug, const std::string& action, const std::string& priority,
            const std::string& ts = "2026-12-02T10:00:00Z") {
  const Value ranks{{"P0", 0}, {"P1", 1}, {"P2", 2}, {"P3", 3}};
  return Value{
      {"slug", slug},
      {"action", action},
      {"ts", ts},
      {"operator", "ops"},
      {"reason", "seen"},
      {"scope_note", ""},
      {"condition_snapshot", Value{{"priority_rank", ranks[priority]}, {"priority", priority}}}};
}

// Slugs for the tests with many of them, as long as real slugs.
std::string numbered_slug(int i) {
  // Zero-padded to six digits, so every slug has the same length.
  char text[32];
  std::snprintf(text, sizeof text, "diagnosis_%06d", i);
  return text;
}

int count(const std::vector<std::string>& lines, const std::string& wanted) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), wanted));
}

// Logged once when llm_ok is false, and never when the LLM answered.
constexpr const char* kDegradedLayer =
    "KORVO_LEDGER degraded cycle: promotion/resolution-audit/reopen skipped (reason: LLM "
    "unavailable, no diagnoses this run); ledger state not mutated";

// Titles come from this cycle's records first, then from prior headers newest first, since
// prior_reports[0] is the newest. Keys are stripped, but an untitled item uses its unstripped slug
// as the title. Empty, missing, null or 0 slugs and diagnoses that are not lists of objects give
// nothing. Among records the last one for a slug wins, and a record slug of 7 with no title yields
// the key "7" with the title 7.
TEST(LedgerLayer, TitlesPreferThisCycleThenTheNewestHeader) {
  struct Case {
    const char* name;
    const char* records;
    const char* prior;
    const char* titles;
  } cases[] = {
      {"this cycle beats the newest header", R"([{"slug": "a", "title": "Now"}])",
       R"([{"diagnoses": [{"slug": "a", "title": "Before"}]}])", R"({"a": "Now"})"},
      {"newest header beats an older one", "[]",
       R"([{"diagnoses": [{"slug": "a", "title": "Newer"}]},
           {"diagnoses": [{"slug": "a", "title": "Older"}, {"slug": "b", "title": "B"}]}])",
       R"({"a": "Newer", "b": "B"})"},
      {"untitled prior item: trimmed key, untrimmed slug as title", "[]",
       R"([{"diagnoses": [{"slug": "  gap  "}]}])", R"({"gap": "  gap  "})"},
      {"bare slug texts, false slugs and odd diagnoses give nothing",
       R"([{"slug": "", "title": "x"}, {"title": "no slug"}])",
       R"([{"diagnoses": ["a", "b"]}, {"diagnoses": [{"slug": null, "title": "n"}, {"slug": 0}]},
           {"diagnoses": null}, {}, {"diagnoses": "text"}])",
       "{}"},
      {"no prior headers; last record of a slug wins",
       R"([{"slug": "a", "title": "One"}, {"slug": " a", "title": "Two"}, {"slug": 7}])", "[]",
       R"({"a": "Two", "7": 7})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value records = J(c.records);
    Value priorities = Value::object();
    // The ledger is empty and llm_ok is true, so only title gathering affects the result.
    const Value ctx = apply_ledger_layer({.diag_records = records,
                                          .priorities = priorities,
                                          .prior_reports = list_of(c.prior),
                                          .changelog = "",
                                          .ledger_entries = {},
                                          .llm_ok = true});
    EXPECT_EQ(ctx["titles"], J(c.titles));
  }
}

// Each slug's title is looked for among all those gathered so far: by hash, not by a scan.
TEST(LedgerLayer, TitlesOfHundredsOfThousandsOfSlugs) {
  // Every slug is in the older header, the even ones are also in the newer header, and every third
  // one is in this cycle's records. Titles are therefore "Now" for multiples of 3, otherwise "New"
  // for even numbers and "Old" for odd ones.
  constexpr int kSlugs = 200'000;
  Value records = Value::array();
  Value newer = Value::array();
  Value older = Value::array();
  Value expected;
  // ObjectWriter keeps insertion order, which the comparison below depends on.
  ObjectWriter expected_writer(expected);
  for (int i = 0; i < kSlugs; ++i) {
    const std::string slug = numbered_slug(i);
    if (i % 2 == 0) newer.push_back({{"slug", slug}, {"title", "New " + slug}});
    older.push_back({{"slug", slug}, {"title", "Old " + slug}});
    if (i % 3 == 0) records.push_back({{"slug", slug}, {"title", "Now " + slug}});
  }
  // The newest header's slugs come first, then those only the older one names.
  for (const int parity : {0, 1}) {
    for (int i = parity; i < kSlugs; i += 2) {
      const std::string slug = numbered_slug(i);
      expected_writer.set(slug, (i % 3 == 0 ? "Now " : parity == 0 ? "New " : "Old ") + slug);
    }
  }
  Value priorities = Value::object();
  // llm_ok is false, so this also shows that titles are gathered in a degraded cycle.
  const Value ctx = apply_ledger_layer(
      {.diag_records = records,
       .priorities = priorities,
       .prior_reports = {Value{{"diagnoses", newer}}, Value{{"diagnoses", older}}},
       .changelog = "",
       .ledger_entries = {},
       .llm_ok = false});
  ASSERT_EQ(ctx["titles"].size(), expected.size());
  // Comparing with == inside EXPECT_TRUE keeps gtest from printing two 200,000-key objects on a
  // mismatch.
  EXPECT_TRUE(ctx["titles"] == expected);
}

// Four prior headers at P1 plus this cycle make five: the item is promoted before the report.
std::vector<Value> four_p1_headers(const std::string& slug) {
  return std::vector<Value>(4, header(slug, "P1", "Feed gaps"));
}

TEST(LedgerLayer, AnsweredCyclePromotesAuditsAndReopens) {
  // feed_gap also appears at P1 in four prior headers and is promoted to P0. latency has no prior
  // headers and stays at P1.
  Value records = J(R"([
    {"slug": "feed_gap", "title": "Feed gaps", "priority": "P1", "evidence_basis": "VERIFIED"},
    {"slug": "latency", "title": "Slow loop", "priority": "P1", "evidence_basis": "VERIFIED"}])");
  Value priorities = J(R"({"feed_gap": "P1", "latency": "P1"})");
  std::vector<Value> prior = four_p1_headers("feed_gap");
  // Adding cache to the newest header gives it a title, which the changelog audit matches although
  // cache is not listed this cycle.
  prior[0]["diagnoses"].push_back(Value{{"slug", "cache"}, {"title", "Cache warm-up slow"}});
  const std::vector<Value> entries = {
      entry("latency", "ACKNOWLEDGE", "P2"),   // now P1: worse, reopens
      entry("feed_gap", "ACKNOWLEDGE", "P1"),  // promoted to P0 this cycle: reopens as P0
      entry("cache", "RESOLVE", "P2"),         // not listed now; the prior title is audited
      entry("orphan", "RESOLVE", "P2"),        // no title anywhere: its slug is audited
      entry("quiet", "ACCEPT_RISK", "P2"),     // not flagged this cycle: stays closed
      entry("latency", "ACKNOWLEDGE", "P2", "2026-12-03T10:00:00Z"),
  };
  log::LogCapture capture;
  const Value ctx = apply_ledger_layer(
      {.diag_records = records,
       .priorities = priorities,
       .prior_reports = prior,
       .changelog = "## 1.0.1 - 2026-12-02\n- fix: cache warm-up slow after restart\n",
       .ledger_entries = entries,
       .llm_ok = true});

  // The context's keys come in a fixed order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : ctx.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"states", "titles", "promoted", "reopens", "resolutions"}));
  EXPECT_EQ(ctx["promoted"], J(R"(["feed_gap"])"));
  // Promotion writes into both inputs: the priorities map, and the record itself, which gains a
  // promotion_reason. The unpromoted latency record gains no promotion_reason.
  EXPECT_EQ(priorities, J(R"({"feed_gap": "P0", "latency": "P1"})"));
  EXPECT_EQ(records[0]["priority"], "P0");
  EXPECT_TRUE(records[0].contains("promotion_reason"));
  EXPECT_FALSE(records[1].contains("promotion_reason"));
  // The title of cache matches a changelog line, so it is verified. The orphan's slug matches
  // nothing, so it is not. quiet is missing because only RESOLVE entries are audited.
  EXPECT_EQ(ctx["resolutions"],
            J(R"({"cache": "RESOLVED-VERIFIED", "orphan": "RESOLUTION-UNVERIFIED"})"));
  ASSERT_EQ(ctx["reopens"].size(), 2u);
  EXPECT_TRUE(ctx["reopens"].contains("latency"));
  // feed_gap's snapshot rank was 1 and promotion made it 0; latency went from a P2 snapshot to P1.
  // Both count as worse, so both reopen.
  EXPECT_EQ(ctx["reopens"]["feed_gap"], J(R"(["priority_rank worsened 1 -> 0"])"));
  // Folded: one state per slug, in first-entry order, the last entry's stamp.
  ASSERT_EQ(ctx["states"].size(), 5u);
  EXPECT_EQ(ctx["states"].begin().key(), "latency");
  EXPECT_EQ(ctx["states"]["latency"]["ts"], "2026-12-03T10:00:00Z");
  // The action ACCEPT_RISK is folded into the state ACCEPTED_RISK.
  EXPECT_EQ(ctx["states"]["quiet"]["state"], "ACCEPTED_RISK");
  EXPECT_EQ(count(capture.messages("veltrane.engine"), kDegradedLayer), 0);
}

// With no ledger entries, promotion still runs, and the other three maps come back as empty
// objects.
TEST(LedgerLayer, EmptyLedgerStillPromotes) {
  Value records = J(R"([{"slug": "feed_gap", "title": "Feed gaps", "priority": "P1"}])");
  Value priorities = J(R"({"feed_gap": "P1"})");
  const Value ctx = apply_ledger_layer({.diag_records = records,
                                        .priorities = priorities,
                                        .prior_reports = four_p1_headers("feed_gap"),
                                        .changelog = "",
                                        .ledger_entries = {},
                                        .llm_ok = true});
  EXPECT_EQ(ctx["states"], Value::object());
  EXPECT_EQ(ctx["promoted"], J(R"(["feed_gap"])"));
  EXPECT_EQ(ctx["reopens"], Value::object());
  EXPECT_EQ(ctx["resolutions"], Value::object());
}

// The degraded run leaves records and priorities unchanged, although feed_gap qualifies for
// promotion and a RESOLVE entry matches the changelog. The two entries are still folded into
// states, and titles are still gathered.
TEST(LedgerLayer, DegradedCycleOnlyFoldsAndGathersTitles) {
  Value records = J(R"([{"slug": "feed_gap", "title": "Feed gaps", "priority": "P1"}])");
  Value priorities = J(R"({"feed_gap": "P1"})");
  const Value records_before = records;
  const Value priorities_before = priorities;
  log::LogCapture capture;
  const Value ctx = apply_ledger_layer(
      {.diag_records = records,
       .priorities = priorities,
       .prior_reports = four_p1_headers("feed_gap"),
       .changelog = "## 1.0\n- fix: feed gaps\n",
       .ledger_entries = {entry("feed_gap", "RESOLVE", "P2"), entry("x", "ACKNOWLEDGE", "P3")},
       .llm_ok = false});
  EXPECT_EQ(records, records_before);
  EXPECT_EQ(priorities, priorities_before);
  EXPECT_EQ(ctx["states"].size(), 2u);
  EXPECT_EQ(ctx["titles"], J(R"({"feed_gap": "Feed gaps"})"));
  EXPECT_EQ(ctx["promoted"], Value::array());
  EXPECT_EQ(ctx["reopens"], Value::object());
  EXPECT_EQ(ctx["resolutions"], Value::object());
  EXPECT_EQ(count(capture.messages("veltrane.engine"), kDegradedLayer), 1);
}

// A prior header that is not an object raises TypeError. So does a diagnosis record that is not an
// object, even with llm_ok false, because titles are gathered in that case too.
TEST(LedgerLayer, HeadersAndRecordsThatAreNotMapsRaise) {
  Value priorities = Value::object();
  Value records = Value::array();
  EXPECT_THROW(apply_ledger_layer({.diag_records = records,
                                   .priorities = priorities,
                                   .prior_reports = list_of(R"(["not a header"])"),
                                   .changelog = "",
                                   .ledger_entries = {},
                                   .llm_ok = true}),
               TypeError);
  records = J(R"(["feed_gap"])");
  EXPECT_THROW(apply_ledger_layer({.diag_records = records,
                                   .priorities = priorities,
                                   .prior_reports = {},
                                   .changelog = "",
                                   .ledger_entries = {},
                                   .llm_ok = false}),
               TypeError);
}

// Entries for the same slug fold into the latest one, kept at the slug's first position. c has no
// action and is absent from the result. The log line counts 4 entries, 2 sent and 2 folded away.
TEST(OperatorDecisions, LatestEntryPerSlugAndHowManyWereFoldedAway) {
  log::LogCapture capture;
  const Value latest = detail::operator_decisions(
      {entry("a", "ACKNOWLEDGE", "P2"), entry("b", "RESOLVE", "P2"),
       entry("a", "ACCEPT_RISK", "P2", "2026-12-05T00:00:00Z"), Value{{"slug", "c"}}});
  ASSERT_EQ(latest.size(), 2u);
  EXPECT_EQ(latest[0]["slug"], "a");
  // ACCEPT_RISK becomes ACCEPTED_RISK and RESOLVE becomes RESOLVED.
  EXPECT_EQ(latest[0]["state"], "ACCEPTED_RISK");
  EXPECT_EQ(latest[0]["ts"], "2026-12-05T00:00:00Z");
  EXPECT_EQ(latest[1]["state"], "RESOLVED");
  EXPECT_EQ(count(capture.messages("veltrane.engine"),
                  "KORVO_LEDGER evidence: 4 ledger entries, latest per slug sent (2); 2 folded "
                  "away"),
            1);
  capture.clear();
  // A single entry folds nothing away, so no evidence line is logged.
  EXPECT_EQ(detail::operator_decisions({entry("a", "ACKNOWLEDGE", "P2")}).size(), 1u);
  EXPECT_TRUE(capture.messages("veltrane.engine").empty());
}

// ---- presentation ----

struct Push {
  // One recorded call of push_fn.
  std::string title;
  std::string body;
};

// Each test sets these members and then calls present. push_fn records every call and answers
// {"n": k}, where k counts calls from 1.
class Presentation : public ::testing::Test {
 protected:
  // Wednesday.
  static constexpr time::Date kWednesday{2026, 12, 9};

  detail::Presentation present(const time::Date& date, std::string_view period, bool llm_ok) {
    return render_presentation({.reports_dir = reports_dir,
                                .ref_date = date,
                                .period = period,
                                .as_of = "2026-12-09T18:00:00Z",
                                .diag_records = records,
                                .priorities = priorities,
                                .prior_reports = prior,
                                .ledger_ctx = ctx,
                                .source_health_results = sources,
                                .prior_source_health = prior_sources,
                                .changelog = "## [1.4.2] - 2026-12-08\n- fix: feed gaps\n",
                                .deadline_records = deadlines,
                                .llm_ok = llm_ok,
                                .push_fn = push_fn});
  }
  // Briefs are written to deltas/<date>-<period>.md and digests to digests/<date>-digest.md under
  // reports_dir.
  fs::path brief_path(std::string_view name) const { return reports_dir / "deltas" / name; }
  fs::path digest_path() const { return reports_dir / "digests/2026-12-09-digest.md"; }

  TempDir dir;
  // reports_dir is not created in advance, so its absence shows that nothing was written.
  fs::path reports_dir = dir / "briefs/korvo";
  Value records = Value::array();
  Value priorities = Value::object();
  std::vector<Value> prior;
  // The context as apply_ledger_layer would return it for a quiet cycle: all five keys present and
  // empty.
  Value ctx =
      J(R"({"states": {}, "titles": {}, "promoted": [], "reopens": {}, "resolutions": {}})");
  Value sources = Value::array();
  Value prior_sources = Value::array();
  // A single normal-tier deadline, which the digest lists under DEADLINES.
  Value deadlines = J(R"([{"key": "renewal", "label": "Renewal", "due": "2026-12-31",
    "days_remaining": 22, "tier": "normal", "action": "Renew it"}])");
  std::vector<Push> pushes;
  PushFn push_fn = [this](const std::string& title, const std::string& body) {
    pushes.push_back({title, body});
    return Value{{"n", static_cast<std::int64_t>(pushes.size())}};
  };
};

// The degraded run skips the brief and the digest, even on a Wednesday PM. It routes exactly one
// push with the degraded text, and reports_dir is never created.
TEST_F(Presentation, DegradedCycleSendsOnePushAndWritesNothingEvenOnDigestDay) {
  records = J(R"([{"slug": "feed_gap", "title": "Feed gaps", "priority": "P0"}])");
  priorities = J(R"({"feed_gap": "P0"})");
  log::LogCapture capture;
  const detail::Presentation out = present(kWednesday, "PM", false);
  EXPECT_FALSE(out.brief_path);
  EXPECT_FALSE(out.digest_path);
  EXPECT_EQ(out.push_result, J(R"({"routed": 1, "results": [{"n": 1}]})"));
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].title, "Veltrane degraded");
  EXPECT_EQ(pushes[0].body, "Veltrane analysis DEGRADED (LLM unavailable). Status data only.");
  EXPECT_FALSE(fs::exists(reports_dir));
  EXPECT_EQ(count(capture.messages("veltrane.engine"),
                  "KORVO_LEDGER degraded cycle: brief/digest skipped (reason: LLM unavailable); "
                  "sending single operational push"),
            1);
}

// The P0 alpha goes first, then the P1s, with mid ahead of zeta although zeta comes first in the
// records; the P2 low is never pushed. mid was P2 in the prior header, so its body reads as
// escalated, while the others read as new. The day after kWednesday writes a brief but no digest.
TEST_F(Presentation, RoutesEachP0AndP1EventOnceInRankOrder) {
  records = J(R"([
    {"slug": "zeta", "title": "Zeta", "priority": "P1", "evidence_basis": "VERIFIED"},
    {"slug": "alpha", "title": "Alpha", "priority": "P0", "evidence_basis": "VERIFIED"},
    {"slug": "mid", "title": "Mid", "priority": "P1", "evidence_basis": "VERIFIED"},
    {"slug": "low", "title": "Low", "priority": "P2", "evidence_basis": "VERIFIED"}])");
  priorities = J(R"({"zeta": "P1", "alpha": "P0", "mid": "P1", "low": "P2"})");
  prior = {header("mid", "P2", "Mid")};  // mid escalates, the others are new
  const detail::Presentation out = present({2026, 12, 10}, "daily", true);
  ASSERT_TRUE(out.brief_path);
  EXPECT_EQ(*out.brief_path, brief_path("2026-12-10-daily.md"));
  EXPECT_FALSE(out.digest_path);
  EXPECT_EQ(out.push_result, J(R"({"routed": 3, "results": [{"n": 1}, {"n": 2}, {"n": 3}]})"));
  ASSERT_EQ(pushes.size(), 3u);
  EXPECT_EQ(pushes[0].title, "Veltrane P0: Alpha");
  EXPECT_EQ(pushes[1].title, "Veltrane P1: Mid");
  EXPECT_EQ(pushes[1].body, "Escalated P2 -> P1: mid");
  EXPECT_EQ(pushes[2].body, "New P1 diagnosis: zeta");
  EXPECT_NE(file::read_bytes(*out.brief_path).find("_4 open, 0 acknowledged._"), std::string::npos);
}

// The brief's footer counts open and acknowledged items. Two records whose slugs strip to the same
// a give one open and one acknowledged. A reopened acknowledged item counts as open, and the
// RESOLVED b lands in the acknowledged count.
TEST_F(Presentation, CountsAndQuietCycles) {
  struct Case {
    const char* name;
    const char* records;
    const char* states;
    const char* reopens;
    const char* footer;
  } cases[] = {
      {"no prior header, only P2/P3 events",
       R"([{"slug": "a", "title": "A", "priority": "P2"}, {"slug": "b", "title": "B", "priority": "P3"}])",
       "{}", "{}", "2 open, 0 acknowledged."},
      {"a slug listed twice in an acknowledged state",
       R"([{"slug": "a", "title": "A", "priority": "P2"}, {"slug": " a", "title": "A", "priority": "P2"}])",
       R"({"a": {"slug": "a", "state": "ACKNOWLEDGED"}})", "{}", "1 open, 1 acknowledged."},
      {"a reopened item counts as open",
       R"([{"slug": "a", "title": "A", "priority": "P2"}, {"slug": "b", "title": "B", "priority": "P3"}])",
       R"({"a": {"slug": "a", "state": "ACKNOWLEDGED"}, "b": {"slug": "b", "state": "RESOLVED"}})",
       R"({"a": ["priority_rank worsened 3 -> 2"]})", "1 open, 1 acknowledged."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    records = J(c.records);
    priorities = Value::object();
    // Priorities are keyed by the stripped slug, the same way the layer keys them.
    for (const Value& r : records)
      priorities[std::string(text::strip(r["slug"].get<std::string>()))] = r["priority"];
    ctx["states"] = J(c.states);
    ctx["reopens"] = J(c.reopens);
    pushes.clear();
    log::LogCapture capture;
    const detail::Presentation out = present({2026, 12, 10}, "daily", true);
    // With no P0 or P1 items, nothing is routed, and the routing line is logged exactly once; each
    // case gets a fresh capture.
    EXPECT_EQ(out.push_result, J(R"({"routed": 0, "results": []})"));
    EXPECT_TRUE(pushes.empty());
    ASSERT_TRUE(out.brief_path);
    EXPECT_NE(file::read_bytes(*out.brief_path).find(c.footer), std::string::npos)
        << file::read_bytes(*out.brief_path);
    EXPECT_EQ(count(capture.messages("veltrane.engine"),
                    "KORVO_LEDGER push routing: no P0/P1 events this cycle (P2/P3 are "
                    "digest-only by design)"),
              1);
  }
}

// Every slug of the cycle is checked against states and reopens that hold all of them.
TEST_F(Presentation, CountsHundredsOfThousandsOfSlugs) {
  // Half the slugs are ACKNOWLEDGED, 65,000 of them. Every tenth slug has an even index, so all
  // 13,000 reopened slugs are acknowledged ones that turn open. That gives 65,000 + 13,000 =
  // 78,000 open and 65,000 - 13,000 = 52,000 acknowledged.
  constexpr int kSlugs = 130'000;
  Value states, reopens;
  ObjectWriter priority_writer(priorities), state_writer(states), reopen_writer(reopens);
  for (int i = 0; i < kSlugs; ++i) {
    const std::string slug = numbered_slug(i);
    records.push_back({{"slug", slug}, {"title", "T"}, {"priority", "P2"}});
    priority_writer.set(slug, "P2");
    state_writer.set(slug, {{"state", i % 2 == 0 ? "ACKNOWLEDGED" : "OPEN"}});
    if (i % 10 == 0) reopen_writer.set(slug, Value::array({"priority_rank worsened 3 -> 2"}));
  }
  ctx["states"] = std::move(states);
  ctx["reopens"] = std::move(reopens);
  const detail::Presentation out = present({2026, 12, 10}, "daily", true);
  ASSERT_TRUE(out.brief_path);
  const std::string brief = file::read_bytes(*out.brief_path);
  // The counts footer is the brief's last line; on failure only the brief's tail is printed.
  EXPECT_TRUE(text::ends_with(brief, "\n_78000 open, 52000 acknowledged._\n"))
      << brief.substr(brief.size() - std::min<std::size_t>(brief.size(), 200));
  EXPECT_EQ(out.push_result, J(R"({"routed": 0, "results": []})"));
}

TEST_F(Presentation, DigestOnWednesdayPmOnly) {
  records = J(R"([{"slug": "feed_gap", "title": "Feed gaps", "priority": "P2",
                   "evidence_basis": "VERIFIED"}])");
  priorities = J(R"({"feed_gap": "P2"})");
  // The daily period writes no digest even on Wednesday; only PM does. The digest lists the
  // changelog heading in its shipped section, includes the diagnosis as "slug: title", and ends
  // with the DEADLINES section.
  const detail::Presentation daily = present(kWednesday, "daily", true);
  EXPECT_FALSE(daily.digest_path);
  EXPECT_FALSE(fs::exists(digest_path()));
  const detail::Presentation pm = present(kWednesday, "PM", true);
  EXPECT_EQ(*pm.brief_path, brief_path("2026-12-09-PM.md"));
  ASSERT_TRUE(pm.digest_path);
  EXPECT_EQ(*pm.digest_path, digest_path());
  const std::string digest = file::read_bytes(digest_path());
  EXPECT_NE(digest.find("## FIXES SHIPPED THIS WEEK\n- ## [1.4.2] - 2026-12-08\n"),
            std::string::npos)
      << digest;
  const std::string tail =
      "## DEADLINES\n- renewal: 22 days (due 2026-12-31) -- Renew it [normal]\n";
  ASSERT_GE(digest.size(), tail.size());
  EXPECT_EQ(digest.substr(digest.size() - tail.size()), tail) << digest;
  EXPECT_NE(digest.find("feed_gap: Feed gaps"), std::string::npos) << digest;
}

// The second push throws. The exception propagates and the third push is never attempted, but the
// brief written before routing stays on disk.
TEST_F(Presentation, APushThatRaisesStopsTheRestButTheBriefStays) {
  records = J(R"([{"slug": "a", "title": "A", "priority": "P0"},
                  {"slug": "b", "title": "B", "priority": "P0"},
                  {"slug": "c", "title": "C", "priority": "P0"}])");
  priorities = J(R"({"a": "P0", "b": "P0", "c": "P0"})");
  push_fn = [this](const std::string& title, const std::string& body) -> Value {
    pushes.push_back({title, body});
    if (pushes.size() == 2) throw ValueError("gateway down");
    return Value::object();
  };
  EXPECT_THROW(present({2026, 12, 10}, "daily", true), ValueError);
  EXPECT_EQ(pushes.size(), 2u);
  EXPECT_TRUE(fs::is_regular_file(brief_path("2026-12-10-daily.md")));
}

// Dropping any of states, reopens or resolutions raises KeyError, even on the degraded path that
// would otherwise push. No push is sent before the throw. The swap restores ctx for the next key.
TEST_F(Presentation, AContextWithoutItsKeysRaises) {
  for (const char* key : {"states", "reopens", "resolutions"}) {
    SCOPED_TRACE(key);
    Value broken = ctx;
    broken.erase(key);
    ctx.swap(broken);
    EXPECT_THROW(present({2026, 12, 10}, "daily", false), KeyError);
    ctx.swap(broken);
  }
  EXPECT_TRUE(pushes.empty());
}

}  // namespace
}  // namespace veltrane::engine
