#pragma once
// The two ledger-on steps of a scan cycle: the ledger layer, which brings the operators'
// decisions to bear on this cycle's diagnoses before the report is written, and the
// presentation step, which writes the delta brief and the weekly digest and sends the routed
// pushes after the snapshot is saved.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "veltrane/base/time.h"
#include "veltrane/base/value.h"
#include "veltrane/engine/cycle.h"

namespace veltrane::engine {

namespace fs = std::filesystem;

// One cycle's ledger layer: {states, titles, promoted (list of slugs), reopens, resolutions}.
using LedgerContext = Value;
// The presentation step's pushes: {routed, results}.
using PushSummary = Value;

namespace detail {

struct LedgerLayerArgs {
  // This cycle's DiagRecord list and priorities map; a promotion changes both in place.
  Value& diag_records;
  Value& priorities;
  // Up to seven prior report headers, newest first.
  const std::vector<Value>& prior_reports;
  std::string_view changelog;
  // The ledger as read, in file order (empty when the read failed).
  const std::vector<Value>& ledger_entries;
  bool llm_ok;
};

// Folds the ledger, gathers the titles and, when the model answered, promotes recurring P1
// items, audits resolutions and computes reopens. Writes no file; raises whatever its steps
// raise (TypeError for a prior header or a diagnosis record that is not a map).
LedgerContext apply_ledger_layer(const LedgerLayerArgs& args);

struct PresentationArgs {
  const fs::path& reports_dir;
  const time::Date& ref_date;
  std::string_view period;
  std::string_view as_of;
  const Value& diag_records;
  const Value& priorities;
  const std::vector<Value>& prior_reports;
  const LedgerContext& ledger_ctx;
  const Value& source_health_results;
  const Value& prior_source_health;
  std::string_view changelog;
  const Value& deadline_records;
  bool llm_ok;
  const PushFn& push_fn;
};

struct Presentation {
  std::optional<fs::path> brief_path{};
  std::optional<fs::path> digest_path{};
  PushSummary push_result = Value::object();
};

// Brief, then the digest when due, then one push per routed candidate; on a degraded cycle
// only the single operational push. Raises whatever its steps (the push function included)
// raise; what was written or pushed before stays.
Presentation render_presentation(const PresentationArgs& args);

// The model sees the ledger as the rules do: the latest entry of each slug with its state, in
// the order of each slug's first entry. Logs how many entries that leaves out.
Value operator_decisions(const std::vector<Value>& ledger_entries);

}  // namespace detail

}  // namespace veltrane::engine
