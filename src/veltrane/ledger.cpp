#include "veltrane/ledger.h"

namespace veltrane::ledger {

std::optional<std::string_view> state_by_action(std::string_view action) {
  for (const auto& [act, state] : STATE_BY_ACTION) {
    if (act == action) return state;
  }
  return std::nullopt;
}

int priority_rank(const Value&) { return 99; }
fs::path ledger_path(const fs::path& data_dir) { return data_dir / "korvo" / "decisions.jsonl"; }
std::vector<Value> read_ledger(const fs::path&) { return {}; }
std::string format_entry(const Value&) { return {}; }
Value append_entry(const fs::path&, const Value& entry) { return entry; }
Value fold_state(const std::vector<Value>&) { return Value::object(); }
Value record_decision(const fs::path&, const fs::path&, const Decision&) { return Value::object(); }
void validate_entry(const EntryToValidate&) {}
Value build_condition_snapshot(const SnapshotInput&) { return Value::object(); }
std::optional<SlugListing> lookup_slug(const fs::path&, std::string_view, std::size_t) {
  return std::nullopt;
}
Value build_current_conditions(std::string_view) { return Value::object(); }
Worsening is_worsened(const Value&, const Value&, double) { return {}; }
Value compute_reopens(const Value&, const Value&) { return Value::object(); }
std::int64_t count_consecutive_p1(const std::vector<Value>&, std::string_view) { return 0; }
std::vector<std::string> promote_p1_recurrence(Value&, Value&, const std::vector<Value>&,
                                               std::string_view, const PromoteOptions&) {
  return {};
}
Value audit_resolutions(const Value&, std::string_view, const Value&, const Matcher&) {
  return Value::object();
}

namespace detail {
std::optional<double> numeric(const Value&) { return std::nullopt; }
}  // namespace detail

}  // namespace veltrane::ledger
