/*
 * Checks the engine's record builders by the exact key order and JSON text each one produces. Most
 * assertions compare dump() output, so values and key order are both fixed. The keys() helper
 * walks an object's iterator to list keys in stored order. The cases cover how an unavailable
 * performance record collapses, when scanner output gains operator decisions, how a system
 * snapshot carries over the last full scan, and how a priority map resolves repeated slugs.
 */
#include "veltrane/engine/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrane::engine {
namespace {

// Lists an object's keys in iteration order. Comparing the result with a vector checks which keys
// are present and also the order they were inserted in.
std::vector<std::string> keys(const Value& record) {
  std::vector<std::string> out;
  for (auto it = record.begin(); it != record.end(); ++it) out.push_back(it.key());
  return out;
}

// An available record passes through unchanged. An unavailable one becomes exactly three keys
// (available, basis, reason), and reason falls back to "unavailable" when the input has none.
TEST(PerformanceRecord, AvailableIsPassedOnUnavailableBecomesThreeKeys) {
  const Value available = Value::parse(R"({"available": true, "basis": "reconciled", "n": 3})");
  // Comparing dumps shows the extra "n" key and the input's own key order both survive.
  EXPECT_EQ(performance_record(available).dump(), available.dump());
  struct Case {
    const char* honest;
    const char* perf;
  };
  // The third case shows that a record with no "available" key at all is treated as unavailable.
  const Case cases[] = {
      {R"({"available": false, "reason": "no_reconciliation_provider"})",
       R"({"available":false,"basis":"honest_unavailable","reason":"no_reconciliation_provider"})"},
      {R"({"available": false})",
       R"({"available":false,"basis":"honest_unavailable","reason":"unavailable"})"},
      {R"({})", R"({"available":false,"basis":"honest_unavailable","reason":"unavailable"})"},
  };
  for (const Case& c : cases) {
    // Streaming the input text makes a failing case name the record that caused it.
    EXPECT_EQ(performance_record(Value::parse(c.honest)).dump(), c.perf) << c.honest;
  }
}

TEST(ScannerOutput, FifteenKeysInOrderAndDecisionsOnlyWithEntries) {
  const std::vector<std::string> fifteen = {
      "version_deployed",     "scan_mode",      "changed_files",
      "kill_switches",        "performance",    "UNRECONCILED_raw_lifecycle_pnl",
      "honest_pnl_available", "log_health",     "trade_flow_health",
      "source_health",        "status",         "deadlines",
      "p0_followups",         "file_knowledge", "prior_report_count"};
  // Only four fields are set and all fifteen keys still appear, so every key is present even when
  // its field keeps its default.
  ScannerOutputFields fields{.version_deployed = "1.2.3",
                             .scan_mode = "full",
                             .changed_files = {"/r/VERSION"},
                             .prior_report_count = 3};
  EXPECT_EQ(keys(make_scanner_output(fields)), fifteen);

  fields.ledger_enabled = true;  // an empty ledger adds nothing
  EXPECT_EQ(keys(make_scanner_output(fields)), fifteen);

  // With the flag on and two entries, a sixteenth key is appended after the fifteen and holds the
  // entries as given.
  fields.ledger_entries = Value::parse(R"([{"slug": "a"}, {"slug": "b"}])");
  const Value out = make_scanner_output(fields);
  std::vector<std::string> sixteen = fifteen;
  sixteen.push_back("operator_decisions");
  EXPECT_EQ(keys(out), sixteen);
  EXPECT_EQ(out["operator_decisions"], fields.ledger_entries);
  EXPECT_EQ(out["changed_files"].dump(), R"(["/r/VERSION"])");
  EXPECT_EQ(out["prior_report_count"], 3);

  fields.ledger_enabled = false;  // entries without the flag are not shown
  EXPECT_EQ(keys(make_scanner_output(fields)), fifteen);
}

TEST(SystemSnapshot, KeyOrderAndDeadlinesByKey) {
  // The "vps" key appears twice. The expected map keeps "vps" first, where it first appeared, but
  // takes its value from the later entry (the third record). "tax" keeps the second record.
  const SystemSnapshotFields fields{
      .as_of = "2026-03-04T10:00:00Z",
      .first_run = false,
      .version_deployed = "9",
      .deadlines = Value::parse(R"([{"key": "vps", "due": "2026-04-01"},
                                    {"key": "tax", "due": "2026-05-01"},
                                    {"key": "vps", "due": "2026-06-01"}])"),
  };
  // An empty previous snapshot means nothing is carried over.
  const Value snap = make_system_snapshot(fields, Value::object());
  EXPECT_EQ(keys(snap), (std::vector<std::string>{
                            "last_full_scan", "last_incremental", "version_deployed", "file_hashes",
                            "file_knowledge", "knowledge", "source_health", "trade_flow_health"}));
  EXPECT_EQ(keys(snap["knowledge"]),
            (std::vector<std::string>{"kill_switches", "performance", "deadlines", "status"}));
  EXPECT_EQ(snap["knowledge"]["deadlines"].dump(),
            R"({"vps":{"key":"vps","due":"2026-06-01"},"tax":{"key":"tax","due":"2026-05-01"}})");
}

TEST(SystemSnapshot, LastFullScanCarriesOverExceptOnAFirstRun) {
  const std::string as_of = "2026-03-04T10:00:00Z";
  const Value earlier = Value::parse(R"({"last_full_scan": "2026-01-01T00:00:00Z"})");
  struct Case {
    bool first_run;
    Value previous;
    const char* last_full_scan;
  };
  // Traced: a first run always takes as_of. Otherwise last_full_scan is copied from the previous
  // snapshot, but a missing or null value there falls back to as_of.
  const Case cases[] = {
      {true, earlier, "2026-03-04T10:00:00Z"},
      {false, earlier, "2026-01-01T00:00:00Z"},
      {false, Value::object(), "2026-03-04T10:00:00Z"},
      {false, Value::parse(R"({"last_full_scan": null})"), "2026-03-04T10:00:00Z"},
  };
  for (const Case& c : cases) {
    const Value snap = make_system_snapshot({.as_of = as_of, .first_run = c.first_run}, c.previous);
    EXPECT_EQ(snap["last_full_scan"], c.last_full_scan) << c.previous.dump();
    // last_incremental is as_of in every case, whatever the previous snapshot holds.
    EXPECT_EQ(snap["last_incremental"], as_of);
  }
}

// Paths that are not set are written as null rather than left out. changed_files defaults to []
// and ledger_enabled to false, giving ten keys in a fixed order.
TEST(CycleResult, TenKeysWithNullPathsWhenAbsent) {
  CycleResultFields fields{.report_path = "/d/briefs/korvo/2026-03-04-daily.md",
                           .snapshot_path = "/d/korvo/system-snapshot.json",
                           .scan_mode = "incremental",
                           .llm_ok = true,
                           .qv_prompt_count = 2,
                           .push_result = Value::parse(R"({"sent": true})")};
  EXPECT_EQ(make_cycle_result(fields).dump(),
            R"({"report_path":"/d/briefs/korvo/2026-03-04-daily.md",)"
            R"("snapshot_path":"/d/korvo/system-snapshot.json","scan_mode":"incremental",)"
            R"("changed_files":[],"llm_ok":true,"qv_prompt_count":2,"push_result":{"sent":true},)"
            R"("ledger_enabled":false,"brief_path":null,"digest_path":null})");
  // Setting only brief_path fills that key and leaves digest_path null.
  fields.brief_path = "/d/briefs/korvo/deltas/2026-03-04-daily.md";
  const Value result = make_cycle_result(fields);
  EXPECT_EQ(result["brief_path"], "/d/briefs/korvo/deltas/2026-03-04-daily.md");
  EXPECT_TRUE(result["digest_path"].is_null());
}

TEST(ReportContext, SixKeysInOrder) {
  // With only as_of and period given, the other four keys still appear with empty defaults: "",
  // {}, {} and [].
  const Value ctx = make_report_context({.as_of = "2026-03-04T10:00:00Z", .period = "daily"});
  EXPECT_EQ(ctx.dump(), R"({"as_of":"2026-03-04T10:00:00Z","period":"daily","version_deployed":"",)"
                        R"("status":{},"kill_switches":{},"deadlines":[]})");
}

TEST(PriorityMap, LaterRecordWithTheSameSlugWins) {
  // The second "a" record replaces P1 with P0 but keeps a's first position. The record without a
  // slug is skipped, and an empty array yields {}.
  const Value records = Value::parse(R"([
    {"slug": "a", "priority": "P1"}, {"slug": "b", "priority": "P2"},
    {"slug": "a", "priority": "P0"}, {"title": "no slug", "priority": "P3"}
  ])");
  EXPECT_EQ(make_priority_map(records).dump(), R"({"a":"P0","b":"P2"})");
  EXPECT_EQ(make_priority_map(Value::array()).dump(), "{}");
}

TEST(LegacyDiagRecord, HeadingIsSlugAndTitle) {
  // The heading is used as both slug and title, and evidence_basis is always "INFERRED" here. The
  // boolean picks P0 when true and P1 when false.
  EXPECT_EQ(make_legacy_diag_record("DIAG-1: name", true).dump(),
            R"({"slug":"DIAG-1: name","title":"DIAG-1: name","priority":"P0",)"
            R"("evidence_basis":"INFERRED"})");
  EXPECT_EQ(make_legacy_diag_record("DIAG-2", false)["priority"], "P1");
}

}  // namespace
}  // namespace veltrane::engine
