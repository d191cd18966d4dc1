#pragma once
// The system snapshot file (the only state one scan cycle leaves for the next) and the SHA-256
// hashing of tracked files.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrane/base/value.h"

namespace veltrane::snapshot {

namespace fs = std::filesystem;

// SHA-256 of the file's bytes as 64 lower-case hexadecimal characters; nullopt when the file is
// missing, is a directory or may not be read. Other failures throw OSError.
std::optional<std::string> file_hash(const fs::path& path);

// The parsed document; an empty map when the file is missing, its content is not valid JSON, or
// its top level is not an object (logged as a warning). A directory, denied access or bytes that
// are not UTF-8 throw.
Value load_snapshot(const fs::path& path);

// Writes `data` atomically (temporary file beside the target, mode 0600 whatever the umask,
// fsync, rename) as two-space indented JSON with sorted keys and ASCII escapes, creating missing
// parent directories. On failure the previous file is untouched and no temporary file remains.
void save_snapshot(const fs::path& path, const Value& data);

// True when the snapshot records no file hashes (absent, or a value that counts as empty).
bool is_first_run(const Value& snap);

// Path keys (each path's text unchanged), in the order of `paths`, of the readable files whose
// digest differs from the one recorded in `prior_hashes` or that have none recorded.
std::vector<std::string> changed_files(const std::vector<fs::path>& paths,
                                       const Value& prior_hashes);

namespace detail {
// save_snapshot with a hook called before each step of the atomic replacement ("create",
// "write", "flush", "fsync", "rename"); it may throw to simulate a failure there.
void save_snapshot(const fs::path& path, const Value& data,
                   const std::function<void(std::string_view step)>& before_step);
}  // namespace detail

}  // namespace veltrane::snapshot
