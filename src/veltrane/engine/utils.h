#pragma once
// Small operations of the scan cycle: its time stamp, tolerant text reads, the per-file summary,
// the warning that change tracking sees no file, and the ledger flag.
#include <filesystem>
#include <string>
#include <vector>

#include "veltrane/base/log.h"
#include "veltrane/base/value.h"
#include "veltrane/scanner/files.h"

namespace veltrane::engine::detail {

namespace fs = std::filesystem;

// The engine's logger, "veltrane.engine".
const log::Logger& logger();

// The current UTC time as "%Y-%m-%dT%H:%M:%SZ"; the fraction of a second is dropped.
std::string now_iso();

// The file's UTF-8 text with CR LF and lone CR read as LF. A missing file, a directory or bytes
// that are not UTF-8 give the empty text; other read failures (no permission, ...) throw.
std::string read_text(const fs::path& path);

// {"lines": number of lines, "bytes": number of characters} of read_text(path).
using scanner::file_summary_reader;

// Logs the KORVO_LAYER1 warning and returns true when none of `layer1_paths` is an existing
// regular file (symbolic links followed); otherwise false, silently.
bool warn_if_layer1_empty(const fs::path& repo_root, const std::vector<std::string>& tracked,
                          const std::vector<fs::path>& layer1_paths);

// True only when the active settings carry KORVO_LEDGER_ENABLED as the boolean true.
bool ledger_enabled();

}  // namespace veltrane::engine::detail
