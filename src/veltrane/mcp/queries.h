#pragma once
// Read-only queries over what scan cycles and decisions have left on disk: the newest delta brief,
// the status section of the last snapshot, and the open items and digest computed on demand.
// Every call reads its files anew; nothing is kept, written or logged.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "veltrane/base/time.h"
#include "veltrane/base/value.h"
#include "veltrane/config.h"

namespace veltrane::mcp {

inline constexpr std::string_view NO_BRIEF_YET =
    "No delta brief has been produced yet. Run a scan cycle first.";
inline constexpr std::string_view NO_STATUS_YET =
    "No status snapshot available yet. Run a scan cycle first.";

// `repo_root` made absolute (symbolic links resolved, need not exist), joined with `output_dir`
// unless that is absolute. Neither created nor checked.
std::filesystem::path data_dir(const config::VeltraneConfig& cfg);
// data_dir / "briefs" / "korvo"
std::filesystem::path reports_dir(const config::VeltraneConfig& cfg);

// The text of the last "*.md" in the reports directory's "deltas" folder by name, or NO_BRIEF_YET.
std::string latest_brief(const config::VeltraneConfig& cfg);

// The status section rendered from the snapshot's knowledge.status, or NO_STATUS_YET.
std::string status_snapshot(const config::VeltraneConfig& cfg);

struct QueryOptions {
  // Empty or absent: the newest report's time stamp.
  std::optional<std::string> as_of = std::nullopt;
};

// OpenItem maps, most urgent first, built from the newest report header and the whole ledger.
Value open_items(const config::VeltraneConfig& cfg, const QueryOptions& options = {});

// The weekly digest text, rendered now (no file is written).
std::string digest(const config::VeltraneConfig& cfg, const QueryOptions& options = {});

namespace detail {
// The date written in the first ten characters of `as_of` (YYYY-MM-DD), else today's local date.
time::Date ref_date(std::string_view as_of);
// The header of the newest report file, or an empty map.
Value latest_report_meta(const config::VeltraneConfig& cfg);
// Ledger states folded from the whole ledger, whatever the ledger switch says.
Value ledger_states(const config::VeltraneConfig& cfg);
// The changelog file's text (undecodable bytes replaced), or "" when it cannot be read.
std::string changelog_text(const config::VeltraneConfig& cfg);
// Trimmed slug -> title from the newest `limit` report headers; the newest report wins.
Value titles_from_reports(const config::VeltraneConfig& cfg, std::size_t limit = 7);
}  // namespace detail

}  // namespace veltrane::mcp
