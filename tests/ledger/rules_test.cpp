/*
 * Tests the ledger rules with table-driven cases. is_worsened compares the numeric keys shared by
 * two condition objects. compute_reopens uses it to reopen acknowledged or accepted-risk items
 * whose priority rank became more urgent. count_consecutive_p1 and promote_p1_recurrence raise a
 * slug from P1 to P0 after an unbroken run of P1 flags, unless a changelog match shows the slug
 * was implemented. audit_resolutions checks each RESOLVED item against the changelog. Many tests
 * capture the ledger logger to check exact log lines and their order, and the large tests run
 * 20000 slugs against a changelog of several megabytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "veltrane/base/json.h"
#include "veltrane/base/log.h"
#include "veltrane/ledger.h"
#include "veltrane/scanner/changelog_match.h"

namespace veltrane::ledger {
namespace {

// Keeps only the lines of the ledger logger, so lines from other loggers cannot disturb the exact
// comparisons below.
std::vector<std::string> ledger_messages(const log::LogCapture& cap) {
  return cap.messages("veltrane.ledger");
}

// ---- reopens ----

TEST(IsWorsened, ComparesSharedNumericKeysOnly) {
  // Each row pairs a snapshot and a current object with the expected reasons, and an empty list
  // means not worsened. The rows show these rules: errors rising from 10 to 12 counts but 10 to 11
  // does not; a lower priority_rank is worse; the values true, "1" and null are not compared; ts,
  // times_flagged and priority are not compared; keys on one side only are ignored; reasons are
  // sorted by key, with numbers in short form such as 1e+06.
  struct Case {
    const char* snapshot;
    const char* current;
    std::vector<std::string> reasons;
  } cases[] = {
      {R"({"win_rate": 0.5, "net_pnl": 100})",
       R"({"win_rate": 0.44, "net_pnl": 85})",
       {"net_pnl worsened 100 -> 85"}},
      {R"({"errors": 10})", R"({"errors": 12})", {"errors worsened 10 -> 12"}},
      {R"({"errors": 10})", R"({"errors": 11})", {}},  // strict: exactly at the tolerance
      {R"({"priority_rank": 2})", R"({"priority_rank": 1})", {"priority_rank worsened 2 -> 1"}},
      {R"({"priority_rank": 2})", R"({"priority_rank": 3})", {}},
      {R"({"priority_rank": true})", R"({"priority_rank": 0})", {}},
      {R"({"priority_rank": "1"})", R"({"priority_rank": 0})", {}},
      {R"({"priority_rank": null})", R"({"priority_rank": 0})", {}},
      {R"({"ts": 1, "times_flagged": 1, "priority": 1})",
       R"({"ts": 100, "times_flagged": 100, "priority": 100})",
       {}},
      {R"({"only_old": 1})", R"({"only_new": 100})", {}},
      {R"({"z_errors": 1, "a_latency": 2.0, "profit_factor": 1.5})",
       R"({"z_errors": 3, "a_latency": 1000000, "profit_factor": 1.2})",
       {"a_latency worsened 2 -> 1e+06", "profit_factor worsened 1.5 -> 1.2",
        "z_errors worsened 1 -> 3"}},
      {R"({"gap": 0.00001})", R"({"gap": 0.25})", {"gap worsened 1e-05 -> 0.25"}},
      {R"({})", R"({"priority_rank": 0})", {}},
  };
  // Both fields are checked, so worsened must be true exactly when at least one reason is given.
  for (const Case& c : cases) {
    const Worsening w = is_worsened(json::loads(c.snapshot), json::loads(c.current));
    EXPECT_EQ(w.reasons, c.reasons) << c.snapshot << " vs " << c.current;
    EXPECT_EQ(w.worsened, !c.reasons.empty());
  }
  // The third argument tightens the tolerance. With 0.01, a rise from 10 to 10.5 (5%) already
  // counts, while the default lets 10 to 11 (10%) pass.
  EXPECT_TRUE(
      is_worsened(json::loads(R"({"errors": 10})"), json::loads(R"({"errors": 10.5})"), 0.01)
          .worsened);
}

// The current conditions hold only priority_rank. "p1" gives rank 1, and an empty label falls back
// to 99, the least urgent rank in these tests.
TEST(BuildCurrentConditions, HoldsOnlyTheRank) {
  EXPECT_EQ(build_current_conditions("p1").dump(), R"({"priority_rank":1})");
  EXPECT_EQ(build_current_conditions("").dump(), R"({"priority_rank":99})");
}

// Builds one ledger entry in the given state, whose condition snapshot was taken at the given
// priority with one flag.
Value state_with(const char* state, const char* priority) {
  return {
      {"slug", "x"},
      {"action", "ACKNOWLEDGE"},
      {"condition_snapshot", build_condition_snapshot({.priority = priority, .times_flagged = 1})},
      {"state", state}};
}

TEST(ComputeReopens, OnlyWhenMoreUrgentThanAtDecisionTime) {
  const char* labels[] = {"P0", "P1", "P2", "P3"};
  // For each label at decision time, lists the current labels that must reopen the item. Only
  // strictly more urgent labels reopen it, so the same label never does. An unknown label such as
  // "weird" reopens at every label from P0 to P3.
  struct Case {
    const char* decided;
    std::vector<const char*> reopens_at;
  } cases[] = {
      {"P0", {}},
      {"P1", {"P0"}},
      {"P2", {"P0", "P1"}},
      {"P3", {"P0", "P1", "P2"}},
      {"weird", {"P0", "P1", "P2", "P3"}},
  };
  for (const Case& c : cases) {
    for (const char* state : {"ACKNOWLEDGED", "ACCEPTED_RISK"}) {
      for (const char* now : labels) {
        // Each combination gets a fresh states map with one entry, so one result cannot leak into
        // the next. ACKNOWLEDGED and ACCEPTED_RISK must behave alike.
        const Value states = {{"x", state_with(state, c.decided)}};
        const Value reopens = compute_reopens(states, {{"x", now}});
        const bool expected = std::find_if(c.reopens_at.begin(), c.reopens_at.end(), [&](auto p) {
                                return std::string(p) == now;
                              }) != c.reopens_at.end();
        EXPECT_EQ(reopens.contains("x"), expected) << c.decided << " -> " << now << " " << state;
      }
    }
  }
}

TEST(ComputeReopens, ReasonsLogAndOrder) {
  // Besides the two entries that should reopen, this covers a RESOLVED entry, a slug not flagged
  // this cycle, and snapshots that are missing, null, an empty list, a text or a list.
  const Value states = {
      {"b_acc", state_with("ACCEPTED_RISK", "P1")},
      {"a_ack", state_with("ACKNOWLEDGED", "P2")},
      {"resolved", state_with("RESOLVED", "P3")},
      {"unflagged", state_with("ACKNOWLEDGED", "P3")},
      {"no_snapshot", {{"state", "ACKNOWLEDGED"}}},
      {"null_snapshot", {{"state", "ACKNOWLEDGED"}, {"condition_snapshot", nullptr}}},
      {"empty_list_snapshot", {{"state", "ACKNOWLEDGED"}, {"condition_snapshot", Value::array()}}},
      {"text_snapshot", {{"state", "ACKNOWLEDGED"}, {"condition_snapshot", "P3"}}},
      {"list_snapshot", {{"state", "ACCEPTED_RISK"}, {"condition_snapshot", {1, 2}}}},
  };
  // unflagged has no entry here; a missing entry is what marks a slug as not flagged this cycle.
  Value priorities = {{"a_ack", "P1"},         {"b_acc", "P0"},
                      {"resolved", "P0"},      {"no_snapshot", "P0"},
                      {"null_snapshot", "P0"}, {"empty_list_snapshot", "P0"},
                      {"text_snapshot", "P0"}, {"list_snapshot", "P0"}};
  // This copy proves that compute_reopens leaves the priorities it reads unchanged.
  const Value before = priorities;
  log::LogCapture cap;
  const Value reopens = compute_reopens(states, priorities);
  // The result follows the order of states (b_acc before a_ack), not key order. Each reason gives
  // the old and the new rank.
  EXPECT_EQ(
      reopens.dump(),
      R"({"b_acc":["priority_rank worsened 1 -> 0"],"a_ack":["priority_rank worsened 2 -> 1"]})");
  EXPECT_EQ(priorities, before);
  const auto records = cap.records();
  std::vector<std::pair<log::Level, std::string>> got;
  for (const auto& r : records) got.emplace_back(r.level, r.message);
  // Reopens are logged at info level, an unflagged skip at debug level, and a snapshot of the
  // wrong type at warning level with its type named. Missing, null and empty-list snapshots and
  // RESOLVED entries are skipped without any log line.
  EXPECT_EQ(
      got,
      (std::vector<std::pair<log::Level, std::string>>{
          {log::Level::kInfo,
           "KORVO_LEDGER REOPEN slug='b_acc' (worsened beyond acknowledged scope): "
           "priority_rank worsened 1 -> 0"},
          {log::Level::kInfo,
           "KORVO_LEDGER REOPEN slug='a_ack' (worsened beyond acknowledged scope): "
           "priority_rank worsened 2 -> 1"},
          {log::Level::kDebug, "KORVO_LEDGER reopen skip slug='unflagged': not flagged this cycle"},
          {log::Level::kWarning,
           "KORVO_LEDGER reopen skip slug='text_snapshot': condition_snapshot is str, "
           "not an object"},
          {log::Level::kWarning,
           "KORVO_LEDGER reopen skip slug='list_snapshot': condition_snapshot is list, "
           "not an object"},
      }));
}

TEST(ComputeReopens, TwoReasonsJoinedInKeyOrder) {
  // zz is only in the snapshot, so the shared-key rule leaves it out.
  const Value states = {
      {"x",
       {{"state", "ACKNOWLEDGED"}, {"condition_snapshot", {{"priority_rank", 3}, {"zz", 1}}}}}};
  log::LogCapture cap;
  // Current conditions hold only the rank, so only it can worsen.
  EXPECT_EQ(compute_reopens(states, {{"x", "P0"}}).dump(),
            R"({"x":["priority_rank worsened 3 -> 0"]})");
  // Empty or null inputs give an empty result instead of failing.
  EXPECT_TRUE(compute_reopens(Value::object(), {{"x", "P0"}}).empty());
  EXPECT_TRUE(compute_reopens(nullptr, nullptr).empty());
  // Cleared so the check below sees only the RESOLVED call, which must log nothing.
  cap.clear();
  EXPECT_TRUE(compute_reopens({{"x", state_with("RESOLVED", "P3")}}, {{"x", "P0"}}).empty());
  EXPECT_TRUE(ledger_messages(cap).empty());
}

// ---- promotion ----

Value header(std::initializer_list<std::pair<const char*, Value>> listings) {
  // Builds one history header. Each listing becomes a map with slug, title and priority, or a bare
  // slug text when its priority is null, so tests can feed malformed listings.
  Value diagnoses = Value::array();
  for (const auto& [slug, priority] : listings) {
    if (priority.is_null()) {
      diagnoses.push_back(slug);  // a bare slug text
    } else {
      diagnoses.push_back({{"slug", slug}, {"title", slug}, {"priority", priority}});
    }
  }
  return {{"as_of", "2026-01-05T09:00:00Z"}, {"diagnoses", diagnoses}};
}

// Makes one header per label, each listing only the given slug. Index 0 is the newest header, as
// the streak tests below show.
std::vector<Value> headers_at(std::initializer_list<const char*> priorities,
                              const char* slug = "feed_gap") {
  std::vector<Value> out;
  for (const char* p : priorities) out.push_back(header({{slug, p}}));
  return out;
}

TEST(CountConsecutiveP1, UnbrokenRunOfNewestHeaders) {
  // The streak counts the slug's P1 listings from the newest header until one breaks the run. For
  // example, P1,P1,P2,P1,P1,P1 stops at 2. "p1" still counts, but " P1" with a leading space does
  // not. A header without the slug ends the run. So does a header whose first listing of the slug
  // is P2. A slug padded with spaces still matches, but a bare slug text ends the run, and a
  // header with no diagnoses gives 0.
  struct Case {
    std::vector<Value> headers;
    std::int64_t streak;
  } cases[] = {
      {{}, 0},
      {headers_at({"P1", "P1", "P1", "P1"}), 4},
      {headers_at({"P1", "P1", "P2", "P1", "P1", "P1"}), 2},
      {headers_at({"p1", "P1"}), 2},
      {headers_at({" P1", "P1"}), 0},
      {{header({{"feed_gap", "P1"}}), header({{"other", "P1"}}), header({{"feed_gap", "P1"}})}, 1},
      {{header({{"feed_gap", "P2"}, {"feed_gap", "P1"}}), header({{"feed_gap", "P1"}})}, 0},
      {{header({{" feed_gap ", "P1"}}), header({{"feed_gap", nullptr}})}, 1},
      {{Value::object(), header({{"feed_gap", "P1"}})}, 0},
  };
  // An indexed loop, so a failure names its row.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(count_consecutive_p1(cases[i].headers, "feed_gap"), cases[i].streak) << "case " << i;
  }
}

// Four earlier P1 headers plus the current P1 flag make five, the default threshold, so the slug
// is raised.
TEST(PromoteP1Recurrence, FiveConsecutiveFlagsPromote) {
  Value records = Value::array({{{"slug", "feed_gap"},
                                 {"title", "Zzq"},
                                 {"priority", "P1"},
                                 {"evidence_basis", "VERIFIED"}}});
  // other is P2 and must stay untouched.
  Value priorities = {{"other", "P2"}, {"feed_gap", "P1"}};
  log::LogCapture cap;
  // An empty changelog matches nothing, so no implementation is inferred.
  const auto promoted =
      promote_p1_recurrence(records, priorities, headers_at({"P1", "P1", "P1", "P1"}), "");
  EXPECT_EQ(promoted, std::vector<std::string>{"feed_gap"});
  const std::string reason =
      "deterministic promotion: 5 consecutive P1 flags with no inferred implementation (threshold "
      "5)";
  // The record is changed in place. Its priority becomes P0, promotion_reason is added after the
  // existing fields, and evidence_basis is kept.
  EXPECT_EQ(json::dumps(records), json::dumps(Value::array({{{"slug", "feed_gap"},
                                                             {"title", "Zzq"},
                                                             {"priority", "P0"},
                                                             {"evidence_basis", "VERIFIED"},
                                                             {"promotion_reason", reason}}})));
  // The priorities map is updated in place too, keeping its key order.
  EXPECT_EQ(json::dumps(priorities), R"({"other": "P2", "feed_gap": "P0"})");
  EXPECT_EQ(ledger_messages(cap),
            std::vector<std::string>{"KORVO_LEDGER PROMOTED slug='feed_gap' P1->P0: " + reason});
}

TEST(PromoteP1Recurrence, WhatDoesNotPromote) {
  // Each row must leave records and priorities untouched. Three headers plus the current flag make
  // only four. A P2 breaks the run. The current flag is read from the priorities map and must be
  // exactly P1 there, even though headers accept "p1". A bare slug text in the second header cuts
  // the run to one.
  struct Case {
    const char* name;
    std::vector<Value> headers;
    const char* cycle_priority;
  } cases[] = {
      {"four flags", headers_at({"P1", "P1", "P1"}), "P1"},
      {"broken run", headers_at({"P1", "P1", "P2", "P1", "P1", "P1"}), "P1"},
      {"lower-case in the map", headers_at({"P1", "P1", "P1", "P1"}), "p1"},
      {"P2 in the map", headers_at({"P1", "P1", "P1", "P1"}), "P2"},
      {"missing",
       {header({{"feed_gap", "P1"}}), header({{"feed_gap", nullptr}}), header({{"feed_gap", "P1"}}),
        header({{"feed_gap", "P1"}})},
       "P1"},
  };
  for (const Case& c : cases) {
    // The record's own priority does not count; the cycle's map does.
    Value records = Value::array({{{"slug", "feed_gap"}, {"title", "Zzq"}, {"priority", "P1"}}});
    Value priorities = {{"feed_gap", c.cycle_priority}};
    const Value records_before = records, priorities_before = priorities;
    EXPECT_TRUE(promote_p1_recurrence(records, priorities, c.headers, "").empty()) << c.name;
    EXPECT_EQ(records, records_before) << c.name;
    EXPECT_EQ(priorities, priorities_before) << c.name;
  }
}

// Null and empty priorities promote nothing, but a record that is not a map fails as it does
// with a map of priorities.
TEST(PromoteP1Recurrence, NullOrEmptyPrioritiesStillCheckTheRecords) {
  // Four P1 headers plus the current flag reach the threshold, so only the empty priorities stop
  // the promotion.
  const std::vector<Value> headers = headers_at({"P1", "P1", "P1", "P1"});
  // These texts decode to null, an empty string, an empty list and an empty map.
  for (const char* text : {"null", R"("")", "[]", "{}"}) {
    SCOPED_TRACE(text);
    const Value empty = json::loads(text);
    Value priorities = empty;
    Value bad = json::loads(R"([{"slug": "feed_gap", "priority": "P1"}, "feed_gap"])");
    // A record that is a bare text raises TypeError even though no slug can be promoted.
    EXPECT_THROW(promote_p1_recurrence(bad, priorities, headers, ""), TypeError);
    Value records = json::loads(R"([{"slug": "feed_gap", "priority": "P1"}])");
    const Value records_before = records;
    EXPECT_TRUE(promote_p1_recurrence(records, priorities, headers, "").empty());
    EXPECT_EQ(records, records_before);
    // Comparing dumped text tells null, "", [] and {} apart exactly.
    EXPECT_EQ(json::dumps(priorities), json::dumps(empty));
  }
  Value records = json::loads(R"([{"slug": "feed_gap", "priority": "P1"}])");
  Value listed = json::loads(R"(["feed_gap"])");
  // Priorities given as a list are refused with TypeError.
  EXPECT_THROW(promote_p1_recurrence(records, listed, headers, ""), TypeError);
}

TEST(PromoteP1Recurrence, ChangelogSaysImplemented) {
  // Seven headers plus the current flag make eight, above the threshold, yet nothing is promoted
  // because the changelog covers the slug's terms.
  Value records = Value::array({{{"slug", "stale_price_feed"}, {"priority", "P1"}}});
  Value priorities = {{"stale_price_feed", "P1"}};
  const std::string changelog = "## [1.2.0]\n- Fixed the stale price feed watchdog\n";
  log::LogCapture cap;
  // No title: the slug stands in for it, and its terms are all in the changelog.
  EXPECT_TRUE(promote_p1_recurrence(
                  records, priorities,
                  headers_at({"P1", "P1", "P1", "P1", "P1", "P1", "P1"}, "stale_price_feed"),
                  changelog)
                  .empty());
  // The priority stays P1 in both places, and no reason is added.
  EXPECT_EQ(priorities["stale_price_feed"], "P1");
  EXPECT_EQ(records[0]["priority"], "P1");
  EXPECT_FALSE(records[0].contains("promotion_reason"));
  // The skip is logged once, with the streak that would otherwise have promoted the slug.
  EXPECT_EQ(ledger_messages(cap),
            std::vector<std::string>{"KORVO_LEDGER promotion skip slug='stale_price_feed': "
                                     "changelog inference says implemented (8 consecutive P1 "
                                     "flags)"});
}

TEST(PromoteP1Recurrence, FirstEligibleRecordOfASlugOnly) {
  // The first record's title matches the changelog, the second's does not, the third comes after
  // the promotion.
  Value records = Value::array({
      {{"slug", "feed_gap"}, {"title", "known"}, {"priority", "P1"}},
      {{"slug", " feed_gap "}, {"title", "fresh"}, {"priority", "P1"}},
      {{"slug", "feed_gap"}, {"title", "fresh"}, {"priority", "P1"}},
      {{"slug", ""}, {"priority", "P1"}},
  });
  // The empty-slug record never reaches the matcher (seen_titles ends with two titles), so an
  // empty slug is not a candidate.
  Value priorities = {{"feed_gap", "P1"}, {"", "P1"}};
  // reasons_out receives a slug-to-reason entry for each promotion.
  Value reasons = Value::object();
  std::vector<std::string> seen_titles;
  // A caller's matcher gets each title with the whole changelog. Recording the titles shows which
  // records were consulted.
  const Matcher matcher = [&](std::string_view title, std::string_view changelog) {
    seen_titles.emplace_back(title);
    EXPECT_EQ(changelog, "CL");
    return title == "known";
  };
  log::LogCapture cap;
  // n raises the threshold to 8, which seven headers plus the current flag reach exactly.
  const auto promoted = promote_p1_recurrence(
      records, priorities, headers_at({"P1", "P1", "P1", "P1", "P1", "P1", "P1"}), "CL",
      {.n = 8, .matches_fn = matcher, .reasons_out = &reasons});
  EXPECT_EQ(promoted, std::vector<std::string>{"feed_gap"});
  // The padded slug " feed_gap " counts as feed_gap and is promoted. The third record is never
  // consulted, because later records of a promoted slug are passed over.
  EXPECT_EQ(seen_titles, (std::vector<std::string>{"known", "fresh"}));
  EXPECT_EQ(records[0]["priority"], "P1");
  EXPECT_EQ(records[1]["priority"], "P0");
  EXPECT_EQ(records[2]["priority"], "P1");
  EXPECT_FALSE(records[2].contains("promotion_reason"));
  const std::string reason =
      "deterministic promotion: 8 consecutive P1 flags with no inferred implementation (threshold "
      "8)";
  EXPECT_EQ(records[1]["promotion_reason"], reason);
  EXPECT_EQ(json::dumps(reasons), json::dumps(Value{{"feed_gap", reason}}));
  // One skip for the first record and one promotion for the second.
  EXPECT_EQ(ledger_messages(cap).size(), 2u);  // one skip, one promotion

  // Null records and priorities with no headers give an empty result instead of failing.
  Value none = nullptr, no_priorities = nullptr;
  EXPECT_TRUE(promote_p1_recurrence(none, no_priorities, {}, "").empty());
}

// ---- audit ----

TEST(AuditResolutions, EveryResolvedItemAgainstTheChangelog) {
  // Only the exact state RESOLVED is audited, so ACKNOWLEDGED and lower-case "resolved" get no
  // verdict.
  const Value states = {
      {"stale_price_feed", {{"state", "RESOLVED"}}}, {"ack", {{"state", "ACKNOWLEDGED"}}},
      {"funding_drift", {{"state", "RESOLVED"}}},    {"vague", {{"state", "RESOLVED"}}},
      {"null_title", {{"state", "RESOLVED"}}},       {"lower", {{"state", "resolved"}}},
  };
  // A slug with no title here, or with a null title, is matched by its slug text. That is how
  // stale_price_feed and null_title are found in the changelog. ack's title is never used because
  // ack is not resolved.
  const Value titles = {{"funding_drift", "Funding rate drift on perps"},
                        {"vague", "It is not the one"},
                        {"null_title", nullptr},
                        {"ack", "stale price feed"}};
  const std::string changelog =
      "# Changelog\n## [2.0.0]\n- Stale price feed watchdog restarts the venue socket\n"
      "## [1.9.0]\n- null title slug\n";
  log::LogCapture cap;
  const Value verdicts = audit_resolutions(states, changelog, titles);
  // Verdicts follow the order of states, and one log line per verdict is written in the same
  // order.
  EXPECT_EQ(
      json::dumps(verdicts),
      R"({"stale_price_feed": "RESOLVED-VERIFIED", "funding_drift": "RESOLUTION-UNVERIFIED", )"
      R"("vague": "RESOLUTION-UNVERIFIED", "null_title": "RESOLVED-VERIFIED"})");
  EXPECT_EQ(ledger_messages(cap),
            (std::vector<std::string>{
                "KORVO_LEDGER resolve audit slug='stale_price_feed' -> RESOLVED-VERIFIED",
                "KORVO_LEDGER resolve audit slug='funding_drift' -> RESOLUTION-UNVERIFIED",
                "KORVO_LEDGER resolve audit slug='vague' -> RESOLUTION-UNVERIFIED",
                "KORVO_LEDGER resolve audit slug='null_title' -> RESOLVED-VERIFIED"}));

  // With nothing resolved, or with null states, there are no verdicts and no log lines.
  cap.clear();
  EXPECT_TRUE(audit_resolutions({{"ack", {{"state", "ACKNOWLEDGED"}}}}, changelog, titles).empty());
  EXPECT_TRUE(audit_resolutions(nullptr, "", nullptr).empty());
  EXPECT_TRUE(ledger_messages(cap).empty());
  // An empty changelog verifies nothing.
  EXPECT_EQ(audit_resolutions(states, "", titles)["stale_price_feed"], "RESOLUTION-UNVERIFIED");
  // A matcher of the caller's own.
  EXPECT_EQ(audit_resolutions({{"x", {{"state", "RESOLVED"}}}}, "", Value::object(),
                              [](std::string_view t, std::string_view) { return t == "x"; })["x"],
            "RESOLVED-VERIFIED");
}

// The default matcher takes all titles at once, a matcher of the caller's own one title at a
// time; both leave the same records, priorities, reasons and log lines, also when a record that
// is not a map stops the walk part-way.
TEST(PromoteP1Recurrence, AllTitlesAtOnceActsAsOneAtATime) {
  // Two sections: the first matches the feed and margin terms, and the slugs gap and late appear
  // in neither.
  const std::string changelog = "## 1.1\n- Feed watchdog restarts\n## 1.0\n- Margin call retries\n";
  // Every header lists all five slugs as P1, so each slug that is P1 in the map reaches the
  // default threshold. p2 is P2 in the map and is never promoted.
  const std::vector<Value> headers(
      4, header({{"feed", "P1"}, {"margin", "P1"}, {"gap", "P1"}, {"late", "P1"}, {"p2", "P1"}}));
  // Wraps the scanner's per-title match as a caller's matcher, which selects the one-at-a-time
  // path. Passing {} below selects the default batch matcher.
  const Matcher one_at_a_time = [](std::string_view title, std::string_view text) {
    return scanner::matches_changelog(title, text);
  };
  struct Outcome {
    Value records, priorities, reasons;
    std::vector<std::string> promoted, log;
    bool threw = false;
  };
  for (const bool broken : {false, true}) {
    SCOPED_TRACE(broken ? "a record that is not a map" : "all maps");
    const auto run = [&](const Matcher& matcher) {
      // feed's first title matches the changelog and is skipped, its second is promoted, and its
      // third is passed over. Both margin records are skipped, one with no title and one with a
      // numeric title. " gap " is promoted under its trimmed slug. The empty slug and p2 never
      // count.
      Outcome o{.records = json::loads(R"([
                    {"slug": "feed", "title": "DIAG-1: Feed watchdog", "priority": "P1"},
                    {"slug": "feed", "title": "Stale quotes"},
                    {"slug": "feed", "title": "Quote gaps"},
                    {"slug": "margin"},
                    {"slug": " gap ", "title": "Funding gap"},
                    {"slug": "margin", "title": 7},
                    {"slug": "", "title": "Funding"},
                    {"slug": "p2", "title": "Funding"}])"),
                .priorities = json::loads(
                    R"({"feed": "P1", "margin": "P1", "gap": "P1", "late": "P1", "p2": "P2"})"),
                .reasons = Value::object()};
      // In the broken run a bare text sits before the last record. The walk throws after promoting
      // feed and gap but before reaching late.
      if (broken) o.records.push_back("late");
      o.records.push_back({{"slug", "late"}, {"title", "Late fills"}});
      log::LogCapture cap;
      try {
        o.promoted = promote_p1_recurrence(o.records, o.priorities, headers, changelog,
                                           {.matches_fn = matcher, .reasons_out = &o.reasons});
      } catch (const TypeError&) {
        o.threw = true;
      }
      o.log = ledger_messages(cap);
      return o;
    };
    // {} leaves matches_fn empty, so the default batch matcher is used.
    const Outcome batch = run({});
    const Outcome single = run(one_at_a_time);
    EXPECT_EQ(batch.threw, broken);
    // Promotions made before the throw stay in the priorities map.
    EXPECT_EQ(json::dumps(batch.priorities),
              broken ? R"({"feed": "P0", "margin": "P1", "gap": "P0", "late": "P1", "p2": "P2"})"
                     : R"({"feed": "P0", "margin": "P1", "gap": "P0", "late": "P0", "p2": "P2"})");
    // The promoted list is checked only without the throw, because a thrown call returns nothing.
    if (!broken) EXPECT_EQ(batch.promoted, (std::vector<std::string>{"feed", "gap", "late"}));
    EXPECT_EQ(batch.reasons.size(), broken ? 2u : 3u);
    // Skip feed, promote feed, skip margin, promote gap, skip margin, promote late.
    EXPECT_EQ(batch.log.size(), broken ? 5u : 6u);

    // Both paths must agree in every visible effect, including whether they throw.
    EXPECT_EQ(batch.threw, single.threw);
    EXPECT_EQ(batch.promoted, single.promoted);
    EXPECT_EQ(json::dumps(batch.records), json::dumps(single.records));
    EXPECT_EQ(json::dumps(batch.priorities), json::dumps(single.priorities));
    EXPECT_EQ(json::dumps(batch.reasons), json::dumps(single.reasons));
    EXPECT_EQ(batch.log, single.log);
  }
}

TEST(AuditResolutions, UndecodableChangelogFailsWhereOneTitleAtATimeWould) {
  const Value states = {{"untitled", {{"state", "RESOLVED"}}},
                        {"labelled", {{"state", "RESOLVED"}}},
                        {"feed", {{"state", "RESOLVED"}}},
                        {"later", {{"state", "RESOLVED"}}}};
  // "untitled" has terms of its own (its slug), "labelled" none.
  const Value titles = {{"untitled", ""}, {"labelled", "DIAG-4"}, {"feed", "Feed watchdog"}};
  // The byte 0xff never occurs in valid UTF-8, so the changelog cannot be decoded once matching
  // reads it.
  const std::string changelog = "## 1.0\n- Feed watchdog \xff\n";
  log::LogCapture cap;
  // The first slug has terms, its slug text when no title is given, so the failure comes before
  // any verdict is logged.
  EXPECT_THROW(audit_resolutions(states, changelog, Value::object()), ValueError);
  EXPECT_TRUE(ledger_messages(cap).empty());
  cap.clear();
  EXPECT_THROW(audit_resolutions(states, changelog, titles), ValueError);
  EXPECT_TRUE(ledger_messages(cap).empty());
  cap.clear();
  // A title with no terms is judged unverified before any decoding. Its verdict is logged, and
  // then feed's match throws.
  const Value no_terms_first = {{"labelled", {{"state", "RESOLVED"}}},
                                {"feed", {{"state", "RESOLVED"}}}};
  EXPECT_THROW(audit_resolutions(no_terms_first, changelog, titles), ValueError);
  EXPECT_EQ(ledger_messages(cap),
            std::vector<std::string>{
                "KORVO_LEDGER resolve audit slug='labelled' -> RESOLUTION-UNVERIFIED"});
}

// ---- many slugs against a large changelog ----

// "part000042": fixed width, so that no part name holds another.
std::string part_name(std::size_t i) {
  // Zero-pads to six digits; for example, 42 gives "part000042". The tests use indexes up to
  // 19999.
  std::string digits = std::to_string(i);
  return "part" + std::string(6 - digits.size(), '0') + digits;
}

std::string slug_name(std::size_t i) { return "slug_" + part_name(i); }

// A preamble, then a first section of megabytes of 'p' (each offset begins like a part name)
// followed by every even part and "broken"; four short sections; then a seventh, past the recent
// ones, naming every odd part. A title "<part> broken" matches for even parts only.
std::string large_changelog(std::size_t parts) {
  // 4u << 20 is 4194304 bytes of 'p'.
  std::string out = "# Changelog\n## 3.0\n" + std::string(4u << 20, 'p') + "\n- broken\n";
  // Even parts sit in the first section with "broken", so a title "<part> broken" finds both of
  // its terms there.
  for (std::size_t i = 0; i < parts; i += 2) out += "- fixed " + part_name(i) + "\n";
  for (int s = 0; s < 4; ++s) out += "## 2." + std::to_string(s) + "\n- tidy\n";
  out += "## 1.0\n";
  // Odd parts are named with "broken" only in the seventh section. The expected verdicts show that
  // this section is not searched.
  for (std::size_t i = 1; i < parts; i += 2) out += "- fixed " + part_name(i) + " broken\n";
  return out;
}

TEST(AuditResolutions, ThousandsOfSlugsAgainstALargeChangelog) {
  constexpr std::size_t kSlugs = 20000;
  Value states = Value::object();
  ObjectWriter states_writer(states);
  for (std::size_t i = 0; i < kSlugs; ++i) {
    // Every tenth slug (i % 10 == 9) is ACKNOWLEDGED and gets no verdict.
    states_writer.set(slug_name(i), {{"state", i % 10 == 9 ? "ACKNOWLEDGED" : "RESOLVED"}});
  }
  // In reverse order; every seventh slug has none and stands for its own title.
  Value titles = Value::object();
  ObjectWriter titles_writer(titles);
  // Titles are written from the highest index down, so the verdict order must follow states, not
  // titles. Slugs with i % 7 == 3 get no title.
  for (std::size_t i = kSlugs; i-- > 0;) {
    if (i % 7 == 3) continue;
    titles_writer.set(slug_name(i), "DIAG-" + std::to_string(i) + ": " + part_name(i) + " broken");
  }
  std::string expected_json = "{";
  std::vector<std::string> expected_log;
  for (std::size_t i = 0; i < kSlugs; ++i) {
    if (i % 10 == 9) continue;
    // Verified only for even parts that have a title. For example, i = 4 verifies, while i = 5
    // (odd) and i = 10 (10 % 7 == 3, no title) do not.
    const std::string verdict(i % 7 != 3 && i % 2 == 0 ? VERDICT_VERIFIED : VERDICT_UNVERIFIED);
    // The expected JSON is built by hand in states order, with the same separators that
    // json::dumps uses.
    if (expected_json.size() > 1) expected_json += ", ";
    expected_json += "\"" + slug_name(i) + "\": \"" + verdict + "\"";
    expected_log.push_back("KORVO_LEDGER resolve audit slug='" + slug_name(i) + "' -> " + verdict);
  }
  expected_json += "}";

  log::LogCapture cap;
  const Value verdicts = audit_resolutions(states, large_changelog(kSlugs), titles);
  EXPECT_EQ(json::dumps(verdicts), expected_json);
  EXPECT_EQ(ledger_messages(cap), expected_log);
}

TEST(PromoteP1Recurrence, ThousandsOfSlugsAgainstALargeChangelog) {
  constexpr std::size_t kSlugs = 20000;
  Value records = Value::array();
  Value priorities = Value::object();
  ObjectWriter priorities_writer(priorities);
  Value listing = Value::array();
  for (std::size_t i = 0; i < kSlugs; ++i) {
    // Every title is "<part> broken". Even parts match the first section and are skipped, and odd
    // parts find no match and are promoted.
    records.push_back({{"slug", slug_name(i)}, {"title", part_name(i) + " broken"}});
    // Every tenth slug is P2 in the map, so it is neither promoted nor logged.
    priorities_writer.set(slug_name(i), i % 10 == 9 ? "P2" : "P1");
    listing.push_back({{"slug", slug_name(i)}, {"priority", "P1"}});
  }
  // Four headers, each listing all slugs as P1, plus the current flag reach the default threshold
  // of five.
  const std::vector<Value> headers(4, Value{{"diagnoses", listing}});

  std::vector<std::string> expected;
  // Expected promotions are the odd indexes not ending in 9, for example 1, 3, 5, 7 and 11.
  for (std::size_t i = 1; i < kSlugs; i += 2) {
    if (i % 10 != 9) expected.push_back(slug_name(i));
  }
  Value reasons = Value::object();
  log::LogCapture cap;
  const auto promoted = promote_p1_recurrence(records, priorities, headers, large_changelog(kSlugs),
                                              {.reasons_out = &reasons});
  EXPECT_EQ(promoted, expected);
  EXPECT_EQ(reasons.size(), expected.size());
  // 20000 - 2000 = 18000 lines, one for each slug that is P1 in the map.
  EXPECT_EQ(ledger_messages(cap).size(), kSlugs - kSlugs / 10);  // one skip or promotion each
  std::size_t i = 0;
  // Walks the priorities in insertion order, which matches slug index i.
  for (const auto& [slug, priority] : priorities.items()) {
    ASSERT_EQ(slug, slug_name(i));
    ASSERT_EQ(priority, i % 10 == 9 ? "P2" : i % 2 == 1 ? "P0" : "P1") << i;
    ASSERT_EQ(records[i].contains("promotion_reason"), i % 2 == 1 && i % 10 != 9) << i;
    ++i;
  }
}

}  // namespace
}  // namespace veltrane::ledger
