/*
 * Builds the plain map records that a scan cycle hands on: evidence for the analysis, the saved
 * snapshot, the cycle's result, the report context, a slug-to-priority map and legacy diagnosis
 * records. Each builder sets its keys in a fixed sequence, and that sequence is the record's key
 * order. The builders keep no state and share only two small converters, one for text lists and
 * one for optional text.
 */
#include "veltrane/engine/records.h"

#include <string_view>

namespace veltrane::engine {

namespace {

// Keeps the vector's order; an empty vector gives an empty list.
Value text_list(const std::vector<std::string>& items) {
  Value list = Value::array();
  for (const std::string& item : items) list.push_back(item);
  return list;
}

// An absent path becomes null rather than an empty string, so a reader can tell "no file" from a
// path.
Value text_or_null(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value(nullptr);
}

}  // namespace

// Only a map with a truthy "available" counts as available, and it is returned whole and
// untouched.
Value performance_record(const Value& honest_perf) {
  if (honest_perf.is_object()) {
    auto available = honest_perf.find("available");
    if (available != honest_perf.end() && truthy(*available)) return honest_perf;
  }
  // Fallback when the reason is missing or null: {"available": false, "reason": null} gives
  // "unavailable", while {"available": 0, "reason": "no fills"} keeps "no fills". A non-map input,
  // such as null, also gets the fallback record.
  Value reason = "unavailable";
  if (honest_perf.is_object()) {
    auto it = honest_perf.find("reason");
    if (it != honest_perf.end() && !it->is_null()) reason = *it;
  }
  Value perf = Value::object();
  perf["available"] = false;
  perf["basis"] = "honest_unavailable";
  perf["reason"] = std::move(reason);
  return perf;
}

Value make_scanner_output(const ScannerOutputFields& f) {
  Value out = Value::object();
  out["version_deployed"] = f.version_deployed;
  out["scan_mode"] = f.scan_mode;
  out["changed_files"] = text_list(f.changed_files);
  out["kill_switches"] = f.kill_switches;
  out["performance"] = f.performance;
  out["UNRECONCILED_raw_lifecycle_pnl"] = f.raw_lifecycle_pnl;
  out["honest_pnl_available"] = f.honest_pnl_available;
  out["log_health"] = f.log_health;
  out["trade_flow_health"] = f.trade_flow_health;
  out["source_health"] = f.source_health;
  out["status"] = f.status;
  out["deadlines"] = f.deadlines;
  out["p0_followups"] = f.p0_followups;
  out["file_knowledge"] = f.file_knowledge;
  out["prior_report_count"] = f.prior_report_count;
  // A falsy entries value, such as an empty list, leaves the record at 15 keys even when the flag
  // is on.
  if (f.ledger_enabled && truthy(f.ledger_entries)) out["operator_decisions"] = f.ledger_entries;
  return out;
}

Value make_system_snapshot(const SystemSnapshotFields& f, const Value& previous_snapshot) {
  // Starts at as_of and is replaced only on a later run whose previous snapshot holds a truthy
  // value. So a first run, or a previous snapshot with "last_full_scan" empty or absent, gets
  // as_of.
  Value last_full_scan = f.as_of;
  if (!f.first_run && previous_snapshot.is_object()) {
    auto it = previous_snapshot.find("last_full_scan");
    if (it != previous_snapshot.end() && truthy(*it)) last_full_scan = *it;
  }
  // Keyed by deadline; a later record with the same key replaces the earlier one.
  Value deadlines = Value::object();
  // Each record is keyed by the text of its "key". Records lacking one all share a single entry,
  // and the last of them wins.
  for (const Value& record : f.deadlines) {
    auto key = record.find("key");
    deadlines[to_text(key != record.end() ? *key : Value())] = record;
  }
  Value knowledge = Value::object();
  knowledge["kill_switches"] = f.kill_switches;
  knowledge["performance"] = f.performance;
  knowledge["deadlines"] = std::move(deadlines);
  knowledge["status"] = f.status;

  // Unlike the scanner output, the snapshot stores the ungated performance.
  Value snap = Value::object();
  snap["last_full_scan"] = std::move(last_full_scan);
  snap["last_incremental"] = f.as_of;
  snap["version_deployed"] = f.version_deployed;
  snap["file_hashes"] = f.file_hashes;
  snap["file_knowledge"] = f.file_knowledge;
  snap["knowledge"] = std::move(knowledge);
  snap["source_health"] = f.source_health;
  snap["trade_flow_health"] = f.trade_flow_health;
  return snap;
}

Value make_cycle_result(const CycleResultFields& f) {
  Value result = Value::object();
  result["report_path"] = f.report_path;
  result["snapshot_path"] = f.snapshot_path;
  result["scan_mode"] = f.scan_mode;
  result["changed_files"] = text_list(f.changed_files);
  result["llm_ok"] = f.llm_ok;
  result["qv_prompt_count"] = f.qv_prompt_count;
  result["push_result"] = f.push_result;
  result["ledger_enabled"] = f.ledger_enabled;
  // Missing brief or digest paths are stored as null.
  result["brief_path"] = text_or_null(f.brief_path);
  result["digest_path"] = text_or_null(f.digest_path);
  return result;
}

Value make_report_context(const ReportContextFields& f) {
  Value ctx = Value::object();
  ctx["as_of"] = f.as_of;
  ctx["period"] = f.period;
  ctx["version_deployed"] = f.version_deployed;
  ctx["status"] = f.status;
  ctx["kill_switches"] = f.kill_switches;
  ctx["deadlines"] = f.deadlines;
  return ctx;
}

// Input that is not a list gives an empty map. Records that are not maps, or whose slug is not a
// string, are skipped. Slugs are used exactly as written, without the trimming the ledger layer
// applies.
Value make_priority_map(const Value& diag_records) {
  Value priorities = Value::object();
  if (!diag_records.is_array()) return priorities;
  for (const Value& record : diag_records) {
    if (!record.is_object()) continue;
    auto slug = record.find("slug");
    if (slug == record.end() || !slug->is_string()) continue;
    auto priority = record.find("priority");
    // A record with no "priority" still gets an entry, holding a default Value.
    priorities[slug->get_ref<const std::string&>()] =
        priority != record.end() ? *priority : Value();
  }
  return priorities;
}

Value make_legacy_diag_record(const std::string& heading, bool has_fix_prompts) {
  Value record = Value::object();
  record["slug"] = heading;
  record["title"] = heading;
  // Any fix prompts make every legacy record P0; otherwise every one is P1.
  record["priority"] = has_fix_prompts ? "P0" : "P1";
  record["evidence_basis"] = "INFERRED";
  return record;
}

}  // namespace veltrane::engine
