#pragma once
// Incremental summaries of the tracked files: only files whose content changed are read again.
#include <filesystem>
#include <functional>
#include <string>

#include "veltrane/base/value.h"

namespace veltrane::scanner {

namespace fs = std::filesystem;

// Reads one file into its summary (any JSON value).
using FileSummaryReader = std::function<Value(const fs::path& path)>;

struct FileScan {
  Value file_knowledge;  // path key -> the reader's summary
  Value file_hashes;     // path key -> SHA-256 digest
};

// The text form a path takes as a path value: repeated separators, "." components and a
// trailing separator dropped, ".." kept; an empty path is ".".
std::string path_key(const fs::path& path);

// Hashes every readable file of `paths` (unreadable ones get no entry) and reuses the cached
// summary of a file whose digest equals its entry in `prior_hashes`; every other readable file
// is summarised by `reader`, called with the normalised path. Errors of `reader` propagate.
FileScan scan_files_incremental(const std::vector<fs::path>& paths, const Value& prior_hashes,
                                const FileSummaryReader& reader,
                                const Value& cached_knowledge = nullptr);

// The scan cycle's reader: {"lines": count of lines split at every Unicode line break,
// "bytes": length of the text in characters}. A missing file, a directory or content that is
// not UTF-8 counts as empty text; other read errors propagate. The file is read a block at a
// time, never held whole.
Value file_summary_reader(const fs::path& path);

namespace detail {
// file_summary_reader with reads of `block` bytes.
Value file_summary(const fs::path& path, std::size_t block);
}  // namespace detail

}  // namespace veltrane::scanner
