#pragma once
// What operators read: the delta since the previous report, the delta brief rendered from it, the
// P0/P1 pushes routed from it, the open items with their age and recurrence, and the weekly
// digest with its schedule and the week's shipped fixes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrane/base/time.h"
#include "veltrane/base/value.h"

namespace veltrane::briefing {

namespace fs = std::filesystem;

// Shown beside each reopened item in the brief.
inline constexpr std::string_view REOPEN_FLAG = "REOPENED (worsened beyond acknowledged scope)";
// How many of the newest report files the open items' history scan reads.
inline constexpr std::size_t DIGEST_REPORT_SCAN_LIMIT = 60;

// A map with the lists new_diagnoses, escalations, reopens, resolutions, source_flips (in this
// order).
using Delta = Value;
// One routed push: {title, body}.
using PushCandidate = Value;
// One open-item row: {slug, title, priority, evidence_basis, age_days, recurrence, ledger_state}.
using OpenItem = Value;

// ---- Delta -------------------------------------------------------------------------------------

// Every input may be null, which counts as empty; so do "", [] and {} in place of a map.
struct DeltaInputs {
  Value diag_records = nullptr;         // this cycle's DiagRecord maps
  Value priorities = nullptr;           // this cycle's slug -> priority map
  Value prior_meta = nullptr;           // the newest prior report header, or empty
  Value reopens = nullptr;              // slug -> list of reason texts
  Value resolutions = nullptr;          // slug -> verdict text
  Value ledger_states = nullptr;        // slug -> LedgerState
  Value source_health = nullptr;        // this cycle's SourceHealthRecord maps
  Value prior_source_health = nullptr;  // the previous snapshot's SourceHealthRecord maps
};

// What changed since the previous report. Throws TypeError on records or maps of the wrong kind,
// and on a priority it ranks that is neither text nor null.
Delta compute_delta(const DeltaInputs& in);

// True when none of the five lists holds an entry (missing and null lists count as empty).
bool delta_is_empty(const Value& delta);

// True when the slug (looked up as given) is acknowledged, accepted or resolved in the ledger and
// was not reopened this cycle. Null and empty maps count as empty.
bool is_suppressed(std::string_view slug, const Value& ledger_states, const Value& reopens);

// is_suppressed for many slugs against the same two maps, which must outlive it unchanged: each
// map is indexed once instead of scanned per slug. Raises where is_suppressed raises.
class SuppressionCheck {
 public:
  SuppressionCheck(const Value& ledger_states, const Value& reopens);
  bool operator()(std::string_view slug) const;

 private:
  const Value& ledger_states_;
  const Value& reopens_;
  ObjectIndex state_index_;
  ObjectIndex reopen_index_;
};

// An inferred P0 or P1 claim.
bool needs_verification(const Value& rec);

// ---- Delta brief -------------------------------------------------------------------------------

struct BriefInputs {
  Value as_of = nullptr;  // stamp text or null; its first ten characters date the title
  std::string period = "";
  Value delta = nullptr;
  std::int64_t open_count = 0;
  std::int64_t acked_count = 0;
};

// The brief's Markdown, ending with one line feed. Throws KeyError when an entry lacks a field it
// prints.
std::string format_brief(const BriefInputs& in);

// Writes `content` atomically to <reports_dir>/deltas/<ref_date>-<period>.md (creating folders)
// and returns that path. Throws ValueError, before writing anything, for a period that could lead
// the name out of the folder.
fs::path write_brief(const fs::path& reports_dir, const time::Date& ref_date,
                     std::string_view period, std::string_view content);

// ---- Push routing ------------------------------------------------------------------------------

// One PushCandidate per slug new, escalated or reopened at P0/P1 this cycle, ordered by (rank,
// slug). Throws KeyError for an offered entry without a slug.
Value route_pushes(const Value& delta);

// ---- Open items --------------------------------------------------------------------------------

// Every map or list may be null, which counts as empty; so do "", [] and {} in place of a map.
struct OpenItemsInputs {
  Value diag_records = nullptr;
  Value priorities = nullptr;
  Value ledger_states = nullptr;
  Value resolutions = nullptr;
  fs::path reports_dir = {};
  std::string as_of = "";  // reference stamp; its first ten characters are the reference date
};

// The open-item rows, ordered by (priority rank, slug).
Value build_open_items(const OpenItemsInputs& in);

// slug -> {first_seen, recurrence} over the newest `limit` report headers of `reports_dir`, one
// entry per slug asked for, in the order asked.
Value first_seen_and_recurrence(const fs::path& reports_dir, const std::vector<std::string>& slugs,
                                std::size_t limit = DIGEST_REPORT_SCAN_LIMIT);

// ---- Weekly digest -----------------------------------------------------------------------------

// Every map or list may be null, which counts as empty; so do "", [] and {} in place of a map.
struct DigestInputs {
  Value as_of = nullptr;       // stamp text or null; its first ten characters date the title
  Value open_items = nullptr;  // OpenItem rows, printed in the given order
  Value ledger_states = nullptr;
  Value resolutions = nullptr;
  std::vector<std::string> fixes_shipped = {};  // changelog headings, printed in the given order
  Value deadlines = nullptr;                    // DeadlineRecord maps, printed in the given order
};

// The digest's Markdown, ending with one line feed. Throws KeyError for an open-item row that
// lacks a field it prints.
std::string format_digest(const DigestInputs& in);

// Writes `content` atomically to <reports_dir>/digests/<ref_date>-digest.md (creating folders)
// and returns that path.
fs::path write_digest(const fs::path& reports_dir, const time::Date& ref_date,
                      std::string_view content);

// ---- Digest schedule and shipped fixes ---------------------------------------------------------

// Wednesday "PM" cycles only (period compared exactly).
bool is_digest_due(const time::Date& ref_date, std::string_view period);

// The changelog's dated headings whose date lies within the seven days up to `ref_date` (both
// ends included), trimmed, in text order. Undated "## " headings and impossible dates are
// skipped with an info line each.
std::vector<std::string> fixes_shipped_this_week(std::string_view changelog,
                                                 const time::Date& ref_date);

namespace detail {
// A dated release heading: "##", the version (bracketed or not), a hyphen-minus and the date.
inline constexpr std::string_view CHANGELOG_DATED =
    R"(^##\s*\[?([^\]\n]+)\]?\s*-\s*(\d{4}-\d{2}-\d{2}))";
// The date (group 2) of CHANGELOG_DATED matched at the start of `line`, found in time linear in
// the line: as a backtracking pattern it rescans the blanks after every character of the version,
// and a heading of a million blanks never ends. `line` is one line of the split text: valid UTF-8
// without a line feed.
std::optional<std::string_view> dated_heading_date(std::string_view line);
// slug -> upper-cased priority of a report header's diagnoses, in first-met order.
Value slug_priority_map(const Value& meta);
// "VERIFIED", "INFERRED" or "".
std::string basis(const Value& rec);
// "[VERIFIED]", "[INFERRED]" or "".
std::string basis_tag(const Value& rec);
// Whole days between the dates that open the two stamps, never negative; 0 (with an info line)
// when either does not start with a real date.
std::int64_t age_days(std::string_view first_seen, std::string_view as_of);
}  // namespace detail

}  // namespace veltrane::briefing
