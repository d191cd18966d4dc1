#pragma once
// The records one scan cycle builds for others to read. Each record's key order lives in its
// builder here and nowhere else.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "veltrane/base/value.h"

namespace veltrane::engine {

// The performance record of a cycle: `honest_perf` itself when it is available, else
// {"available": false, "basis": "honest_unavailable", "reason": its reason or "unavailable"}.
Value performance_record(const Value& honest_perf);

struct ScannerOutputFields {
  std::string version_deployed;
  std::string scan_mode;
  std::vector<std::string> changed_files;
  Value kill_switches = Value::object();
  Value performance = Value::object();  // as the analysis sees it: windows gated for display
  Value raw_lifecycle_pnl = Value::object();
  bool honest_pnl_available = false;
  Value log_health = Value::object();
  Value trade_flow_health = Value::object();
  Value source_health = Value::array();
  Value status = Value::object();
  Value deadlines = Value::array();
  Value p0_followups = Value::object();
  Value file_knowledge = Value::object();
  std::int64_t prior_report_count = 0;
  // "operator_decisions" is added only when the flag is on and the ledger has entries.
  bool ledger_enabled = false;
  Value ledger_entries = Value::array();
};

// ScannerOutput: the evidence record given to the analysis (15 keys, 16 with decisions).
Value make_scanner_output(const ScannerOutputFields& fields);

struct SystemSnapshotFields {
  std::string as_of;
  bool first_run = false;
  std::string version_deployed;
  Value file_hashes = Value::object();
  Value file_knowledge = Value::object();
  Value kill_switches = Value::object();
  Value performance = Value::object();  // ungated
  Value deadlines = Value::array();     // DeadlineRecord list; stored as a map by "key"
  Value status = Value::object();
  Value source_health = Value::array();
  Value trade_flow_health = Value::object();
};

// SystemSnapshot: "last_full_scan" is as_of on a first run, else carried over from
// `previous_snapshot` (as_of when it has none); "last_incremental" is always as_of.
Value make_system_snapshot(const SystemSnapshotFields& fields, const Value& previous_snapshot);

struct CycleResultFields {
  std::string report_path;
  std::string snapshot_path;
  std::string scan_mode;
  std::vector<std::string> changed_files;
  bool llm_ok = false;
  std::int64_t qv_prompt_count = 0;
  Value push_result = Value::object();
  bool ledger_enabled = false;
  std::optional<std::string> brief_path;   // null when absent
  std::optional<std::string> digest_path;  // null when absent
};

// CycleResult: what one cycle returns (10 keys).
Value make_cycle_result(const CycleResultFields& fields);

struct ReportContextFields {
  std::string as_of;
  std::string period;
  std::string version_deployed;
  Value status = Value::object();
  Value kill_switches = Value::object();
  Value deadlines = Value::array();
};

// ReportContext: what the report's top sections are written from (6 keys).
Value make_report_context(const ReportContextFields& fields);

// Slug -> priority over the diagnosis records in order; a later record with the same slug wins.
// Records without a text slug are passed over.
Value make_priority_map(const Value& diag_records);

// The legacy DiagRecord of one "### DIAG-n ..." heading: slug and title are the heading text,
// priority "P0" when the analysis returned fix prompts else "P1", evidence basis "INFERRED".
Value make_legacy_diag_record(const std::string& heading, bool has_fix_prompts);

}  // namespace veltrane::engine
