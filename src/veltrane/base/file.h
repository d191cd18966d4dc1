#pragma once
// Whole-file reads that tell the common failures apart, reads a line or a block at a time,
// atomic replacement and single-write appends.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "veltrane/base/text.h"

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
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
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

// Opens a file for reading, accepting only a regular file. The open itself never waits (a FIFO
// without a writer would block it for ever), and nothing else is read from: a FIFO never ends, a
// device such as /dev/zero never runs dry. Throws FileNotFoundError, IsADirectoryError or
// PermissionError as open(2) reports them, and NotRegularFileError for anything else that is
// not a regular file; every reader of the system opens its files through here.
UniqueFd open_regular(const fs::path& path);

// The file's bytes. Throws FileNotFoundError when it does not exist, IsADirectoryError when it is
// a directory, NotRegularFileError when it is some other special file (see open_regular),
// PermissionError or OSError for other failures. Messages name the path: "[Errno N] <strerror>:
// '<path>'" for what the system reported, "not a regular file: '<path>'" for a special file.
std::string read_bytes(const fs::path& path);

// As read_bytes, but a missing file gives nullopt (other failures still throw).
std::optional<std::string> read_bytes_if_exists(const fs::path& path);

struct ReadOptions {
  // A regular file of several megabytes is read by up to this many threads at once, each its
  // own stretch, for readers that wait on large files.
  std::size_t threads = 1;
};
std::string read_bytes(const fs::path& path, const ReadOptions& options);
std::optional<std::string> read_bytes_if_exists(const fs::path& path, const ReadOptions& options);

// The file's text, decoded strictly as UTF-8 with CR LF and lone CR read as LF. A missing file, a
// directory or bytes that are not UTF-8 give the empty text; other failures throw as read_bytes.
std::string read_text_or_empty(const fs::path& path);

// The file's text with bytes that are not UTF-8 replaced by U+FFFD and CR LF and lone CR read as
// LF, held once. Failures throw as read_bytes.
std::string read_text_replacing(const fs::path& path);

// Reads up to `size` bytes from the descriptor's offset into `out`: the count read, 0 at the end
// of the file. Read failures throw as read_bytes reports them, naming `path`.
std::size_t read_some(int fd, char* out, std::size_t size, const fs::path& path);

// A block size for reading the open file: `block`, or less when the whole file is smaller, so
// that a small file costs a small buffer.
std::size_t block_for(int fd, std::size_t block);

// The `size` bytes at `offset` (fewer when the file ends first).
std::string read_range(int fd, std::uint64_t offset, std::size_t size, const fs::path& path);

// Reads up to `size` bytes at `offset` into `out`, a range of several megabytes in up to
// `threads` stretches at once; the count read, short only where the file ends.
std::size_t read_at(int fd, char* out, std::size_t size, std::uint64_t offset, std::size_t threads,
                    const fs::path& path);

// A read buffer. It starts on the heap, whose memory a long-running process reuses from one
// read to the next; one that must grow moves to a mapping of its own and grows by remapping
// rather than by copying, its pages taken from the kernel as they are first written, so a line
// longer than a block costs its own length and no more.
class ReadBuffer {
 public:
  explicit ReadBuffer(std::size_t size);
  ~ReadBuffer();
  ReadBuffer(ReadBuffer&& other) noexcept
      : size_(other.size_), map_(other.map_), data_(std::exchange(other.data_, nullptr)) {}
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  char* data() const { return data_; }
  std::size_t size() const { return size_; }
  // Doubles the size, keeping the content.
  void grow();

 private:
  std::size_t size_;  // what reads may fill; a mapping is rounded up to whole pages
  std::size_t map_;   // the mapping's length, 0 while on the heap
  char* data_;
};

struct LineReaderOptions {
  text::LineBreaks breaks = text::LineBreaks::kText;
  // Bytes asked of each read.
  std::size_t block = std::size_t{256} << 10;
};

// A file's lines, front to back, as text::split_lines (or split_lines_unicode) splits the whole
// file's bytes: the breaks are not kept and a final break starts no further line. One line is
// held at a time, so memory is the longest line plus a block, whatever the file's size.
class LineReader {
 public:
  // Opens through open_regular, which throws what it throws.
  explicit LineReader(const fs::path& path, const LineReaderOptions& options = {});

  // The next line, valid until the next call; nullopt after the last. A failed read throws as
  // read_bytes does.
  std::optional<std::string_view> next();

 private:
  void fill();

  fs::path path_;
  UniqueFd fd_;
  text::LineBreakFinder finder_;
  std::size_t block_;
  ReadBuffer buf_;
  std::size_t begin_ = 0;    // of the line not yet returned
  std::size_t scanned_ = 0;  // [begin_, scanned_) holds no line break
  std::size_t have_ = 0;     // bytes in the buffer
  bool eof_ = false;
};

// A LineReader over the file, or nullopt when it does not exist; other failures throw as the
// constructor does.
std::optional<LineReader> lines_if_exists(const fs::path& path,
                                          const LineReaderOptions& options = {});

struct ReplaceOptions {
  // Permission bits of the new file, applied whatever the umask. Not given: the bits a plain
  // open(2) with 0666 gives under the process umask, so the operator's umask decides who may
  // read what the system writes, for a replaced file as for a new one.
  std::optional<unsigned> mode = std::nullopt;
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

struct AppendOptions {
  // fsync after the write, so that a record reported as kept survives a power loss.
  bool sync = false;
  // When the file is non-empty and does not end in a line feed (a record cut short by a crash
  // or a full disk), start `content` with one, so the new record is not glued onto the torn one.
  bool end_torn_line = false;
};

// Writes the whole of `content` with one write(2) on an O_APPEND descriptor (creating the file,
// when missing, as open(2) with 0666 does under the process umask). A short write is an OSError.
void append_once(const fs::path& path, std::string_view content, const AppendOptions& options = {});

// Creates the directory and any missing parents; an existing directory is fine. Failures (a file
// standing in the way, no permission) are OSError subtypes naming the directory.
void make_directories(const fs::path& dir);

// Writes `content` whole, replacing any file of the same name (not atomic).
void write_whole(const fs::path& path, std::string_view content);

}  // namespace veltrane::file
