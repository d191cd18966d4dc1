#pragma once
// Whole-file reads that tell the common failures apart, atomic replacement and single-write
// appends.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane::file {

namespace fs = std::filesystem;

// Owns a file descriptor and closes it on every exit path; a caller that must check close()
// takes the descriptor back with release().
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// A path holding a NUL byte cannot be opened: the system calls would see only the part before
// it and reach another file. Throws OSError (EINVAL) for such a path, as for any other file that
// cannot be opened; every reader that takes a path checks it.
void check_path(const fs::path& path);

// The file's bytes. Throws FileNotFoundError when it does not exist, IsADirectoryError when it is
// a directory, PermissionError or OSError for other failures; messages name the path as
// "[Errno N] <strerror>: '<path>'".
std::string read_bytes(const fs::path& path);

// As read_bytes, but a missing file gives nullopt (other failures still throw).
std::optional<std::string> read_bytes_if_exists(const fs::path& path);

struct ReplaceOptions {
  // Permission bits of the new file, applied whatever the umask.
  unsigned mode = 0644;
  // Suffix of the temporary file, created exclusively beside the target.
  std::string temp_suffix = ".tmp";
  // For tests: called before each step ("create", "write", "flush", "fsync", "rename") and may
  // throw to simulate a failure there.
  std::function<void(std::string_view step)> before_step = {};
};

// Writes `content` to a temporary file in the same directory (exclusive create), flushes,
// fsyncs, then renames it over `path`. On any failure the temporary file is removed, `path`
// keeps its old content, and the error propagates.
void replace_atomically(const fs::path& path, std::string_view content,
                        const ReplaceOptions& options = {});

// Writes the whole of `content` with one write(2) on an O_APPEND descriptor (creating the file
// with mode 0644 when missing). A short write is an OSError.
void append_once(const fs::path& path, std::string_view content);

// Writes `content` whole, replacing any file of the same name (not atomic).
void write_whole(const fs::path& path, std::string_view content);

}  // namespace veltrane::file
