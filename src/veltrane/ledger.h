#pragma once
// The decision ledger: operators' acknowledge, accept-risk and resolve decisions, kept forever in
// one append-only JSON-lines file and folded into one state per diagnosis slug; plus the
// per-cycle rules over those states (reopens, P1 promotion, resolution audit).
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "veltrane/base/error.h"
#include "veltrane/base/value.h"

namespace veltrane::ledger {

namespace fs = std::filesystem;

// ---- vocabulary ----

inline constexpr std::string_view ACTION_ACKNOWLEDGE = "ACKNOWLEDGE";
inline constexpr std::string_view ACTION_ACCEPT_RISK = "ACCEPT_RISK";
inline constexpr std::string_view ACTION_RESOLVE = "RESOLVE";

inline constexpr std::string_view STATE_ACKNOWLEDGED = "ACKNOWLEDGED";
inline constexpr std::string_view STATE_ACCEPTED_RISK = "ACCEPTED_RISK";
inline constexpr std::string_view STATE_RESOLVED = "RESOLVED";

// In the order the validation message lists them.
inline constexpr std::array<std::string_view, 3> ACTIONS = {ACTION_ACKNOWLEDGE, ACTION_ACCEPT_RISK,
                                                            ACTION_RESOLVE};

// Action -> the state it leaves the item in.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> STATE_BY_ACTION = {{
    {ACTION_ACKNOWLEDGE, STATE_ACKNOWLEDGED},
    {ACTION_ACCEPT_RISK, STATE_ACCEPTED_RISK},
    {ACTION_RESOLVE, STATE_RESOLVED},
}};

// The state of an action given exactly (already trimmed and upper-cased), or nullopt.
std::optional<std::string_view> state_by_action(std::string_view action);

// Consecutive P1 flags, this cycle included, that promote an item to P0.
inline constexpr std::int64_t PROMOTION_N = 5;
// Default relative tolerance of is_worsened.
inline constexpr double REOPEN_REL_TOL = 0.1;

// Verdicts of the resolution audit.
inline constexpr std::string_view VERDICT_VERIFIED = "RESOLVED-VERIFIED";
inline constexpr std::string_view VERDICT_UNVERIFIED = "RESOLUTION-UNVERIFIED";

// "P0".."P3" rank 0..3 after upper-casing (no trimming); anything else, null and non-text
// included, ranks 99. Lower is more urgent.
int priority_rank(const Value& priority);

// ---- errors ----

VELTRANE_ERROR_TYPE(LedgerError, Error);
VELTRANE_ERROR_TYPE(LedgerValidationError, LedgerError);
VELTRANE_ERROR_TYPE(P0NotDismissableError, LedgerValidationError);
VELTRANE_ERROR_TYPE(UnknownSlugError, LedgerError);

// ---- the file ----

// data_dir/korvo/decisions.jsonl; touches nothing on disk.
fs::path ledger_path(const fs::path& data_dir);

// The entries (maps) in file order. A missing file is an empty ledger (one info line); blank
// lines are skipped silently, lines that do not decode or are not objects each with a warning.
// Raises only when the file cannot be read at all (a directory, no permission).
std::vector<Value> read_ledger(const fs::path& path);

// The entry as its one ASCII line, without the line feed: one-line JSON, members in the map's
// order.
std::string format_entry(const Value& entry);

// Appends the entry as one line (one write(2) on an O_APPEND descriptor, then fsync), creating
// the parent directories and the file when missing. A torn last line left by a crash is ended
// first so this line stays whole. Returns the entry unchanged.
Value append_entry(const fs::path& path, const Value& entry);

// fold_state(read_ledger(path)): the same log lines in the same order and the same states, for
// readers that need only the states. Lines are scanned for their slug and action; only the
// lines that end up as states are decoded in full.
Value read_states(const fs::path& path);

// Slug (trimmed) -> LedgerState: a copy of the slug's last valid entry with "state" set. Slugs
// in order of their first valid entry. Entries without a text slug, or whose action is not in
// the vocabulary, are skipped with a warning.
Value fold_state(const std::vector<Value>& entries);

// ---- recording ----

struct Decision {
  std::string slug = "";
  std::string action = "";
  std::string reason = "";
  std::string scope_note = "";
  // Stored unchanged (not trimmed); the MCP tools pass "mcp".
  std::string operator_name = "dashboard";
};

// Looks the slug up in the seven newest reports under reports_dir, applies the severity gates
// and appends the decision to ledger_path(data_dir). Returns the entry written. Throws
// UnknownSlugError, LedgerValidationError or P0NotDismissableError (nothing written), or the
// file error of the append.
Value record_decision(const fs::path& data_dir, const fs::path& reports_dir,
                      const Decision& decision);

struct EntryToValidate {
  std::string_view slug = {};
  std::string_view action = {};
  std::string_view reason = {};
  Value condition_snapshot = {};  // must be a map
  std::string_view current_priority = {};
};

// The severity gates, first failure raises.
void validate_entry(const EntryToValidate& entry);

struct SnapshotInput {
  std::string_view priority = {};
  std::int64_t times_flagged = 0;
  Value extra = Value::object();  // only numeric values are kept
};

// {priority_rank, priority, times_flagged, numeric extras...}
Value build_condition_snapshot(const SnapshotInput& input);

struct SlugListing {
  std::string priority;  // upper-cased, may be empty
  std::int64_t times_flagged = 0;
};

// Priority from the newest header listing the slug, and the number of listings across the
// `limit` newest report headers; nullopt when no header lists it.
std::optional<SlugListing> lookup_slug(const fs::path& reports_dir, std::string_view slug,
                                       std::size_t limit = 7);

// ---- reopens ----

// {"priority_rank": priority_rank(priority)}
Value build_current_conditions(std::string_view priority);

struct Worsening {
  bool worsened = false;
  std::vector<std::string> reasons;  // "<key> worsened <old> -> <new>", keys ascending
};

Worsening is_worsened(const Value& snapshot, const Value& current, double rel_tol = REOPEN_REL_TOL);

// Slug -> non-empty list of reason texts for acknowledged or accepted items flagged this cycle at
// a worse priority than at decision time; in the order of `states`.
Value compute_reopens(const Value& states, const Value& priorities);

// ---- promotion and audit ----

// (title, changelog) -> true when the changelog shows the item implemented.
using Matcher = std::function<bool(std::string_view title, std::string_view changelog)>;

// Newest headers in an unbroken run that list the slug (first listing per header) at "P1".
std::int64_t count_consecutive_p1(const std::vector<Value>& prior_reports, std::string_view slug);

struct PromoteOptions {
  std::int64_t n = PROMOTION_N;
  Matcher matches_fn = {};       // empty: scanner::matches_changelog
  Value* reasons_out = nullptr;  // receives slug -> promotion reason
};

// Promotes P1 items flagged in n consecutive cycles (this one included) to P0, unless the
// changelog shows them implemented; changes `priorities` and the promoted records of
// `diag_records` (a list of maps) in place. Returns the promoted slugs in promotion order.
// Null and empty priorities count as an empty map; a record that is not a map raises TypeError
// either way.
std::vector<std::string> promote_p1_recurrence(Value& diag_records, Value& priorities,
                                               const std::vector<Value>& prior_reports,
                                               std::string_view changelog,
                                               const PromoteOptions& options = {});

// Slug -> VERDICT_VERIFIED or VERDICT_UNVERIFIED for every RESOLVED item of `states`, in its
// order. `titles` maps slug -> title; a missing or empty title falls back to the slug.
Value audit_resolutions(const Value& states, std::string_view changelog, const Value& titles,
                        const Matcher& matches_fn = {});

namespace detail {
// `_numeric`: integers and reals as a real; booleans, texts and everything else nullopt.
std::optional<double> numeric(const Value& value);

// read_states, reading the file in stretches of about `stretch` bytes.
Value read_states(const fs::path& path, std::size_t stretch);
}  // namespace detail

}  // namespace veltrane::ledger
