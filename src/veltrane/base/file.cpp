#include "veltrane/base/file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include "veltrane/base/error.h"
#include "veltrane/base/text.h"
#include "veltrane/base/value.h"

namespace veltrane::file {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

void check_path(const fs::path& path) {
  if (path.native().find('\0') != std::string::npos) throw_os_error(EINVAL, path.string());
}

namespace {

int open_or_throw(const fs::path& path, int flags, mode_t mode = 0) {
  check_path(path);
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw_os_error(errno, path.string());
  return fd;
}

void close_or_throw(UniqueFd& fd, const fs::path& path) {
  // Retrying close() after EINTR could close a descriptor another thread just opened.
  if (::close(fd.release()) != 0 && errno != EINTR) throw_os_error(errno, path.string());
}

// Writes all of `content`, continuing after short writes.
void write_all(int fd, std::string_view content, const fs::path& path) {
  std::size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, path.string());
    }
    off += static_cast<std::size_t>(n);
  }
}

std::string random_token() {
  unsigned char bytes[8];
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

[[noreturn]] void throw_not_regular(const fs::path& path) {
  throw NotRegularFileError("not a regular file: " + quote(path.string()), EINVAL);
}

// For a descriptor opened with O_NONBLOCK: refuses anything but a regular file, then makes the
// descriptor blocking again.
void settle_regular(const UniqueFd& fd, const fs::path& path) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_os_error(errno, path.string());
  if (S_ISDIR(st.st_mode)) throw_os_error(EISDIR, path.string());
  if (!S_ISREG(st.st_mode)) throw_not_regular(path);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    throw_os_error(errno, path.string());
  }
}

}  // namespace

namespace {

// Opens without waiting (a FIFO without a peer would block the open for ever) and accepts only
// a regular file.
UniqueFd open_checked(const fs::path& path, int flags, mode_t mode = 0) {
  check_path(path);
  // Refused before opening where possible: opening some devices has effects of its own.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    throw_not_regular(path);
  }
  // The path may have changed since, so the descriptor is checked too before the non-blocking
  // flag is cleared.
  UniqueFd fd(open_or_throw(path, flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode));
  settle_regular(fd, path);
  return fd;
}

}  // namespace

UniqueFd open_regular(const fs::path& path) { return open_checked(path, O_RDONLY); }

namespace {

// Each thread reads at least this much.
constexpr std::size_t kMinReadStretch = std::size_t{2} << 20;

// Reads up to `len` bytes at `offset`; the count read (short only at the end of the file), or
// -errno.
ssize_t read_stretch(int fd, char* out, std::size_t len, off_t offset) {
  std::size_t got = 0;
  while (got < len) {
    const ssize_t n = ::pread(fd, out + got, len - got, offset + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Reads from the current offset until `out` is full or the file ends; the count read.
std::size_t read_into(int fd, std::string& out, const fs::path& path) {
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, path.string());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace

std::string read_bytes(const fs::path& path) { return read_bytes(path, {}); }

std::string read_bytes(const fs::path& path, const ReadOptions& options) {
  UniqueFd fd = open_regular(path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_os_error(errno, path.string());

  std::string out;
  if (st.st_size > 0) {
    // Straight into the result: a large file is not copied twice.
    out.resize(static_cast<std::size_t>(st.st_size));
    const std::size_t parts = std::clamp<std::size_t>(out.size() / kMinReadStretch, 1,
                                                      std::max<std::size_t>(options.threads, 1));
    if (parts > 1 && read_at(fd.get(), out.data(), out.size(), 0, parts, path) == out.size()) {
      // What was appended meanwhile follows below.
      if (::lseek(fd.get(), static_cast<off_t>(out.size()), SEEK_SET) < 0) {
        throw_os_error(errno, path.string());
      }
    } else {
      // One stretch, or the file shrank under the threads: read it again from the start.
      if (parts > 1 && ::lseek(fd.get(), 0, SEEK_SET) < 0) throw_os_error(errno, path.string());
      const std::size_t got = read_into(fd.get(), out, path);
      if (got < out.size()) {  // it shrank meanwhile
        out.resize(got);
        return out;
      }
    }
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, path.string());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::optional<std::string> read_bytes_if_exists(const fs::path& path) {
  return read_bytes_if_exists(path, {});
}

std::optional<std::string> read_bytes_if_exists(const fs::path& path, const ReadOptions& options) {
  try {
    return read_bytes(path, options);
  } catch (const FileNotFoundError&) {
    return std::nullopt;
  }
}

std::string read_text_or_empty(const fs::path& path) {
  std::string content;
  try {
    content = read_bytes(path);
  } catch (const FileNotFoundError&) {
    return {};
  } catch (const IsADirectoryError&) {
    return {};
  }
  if (!text::is_valid_utf8(content)) return {};
  text::normalize_newlines_in_place(content);
  return content;
}

std::string read_text_replacing(const fs::path& path) {
  std::string content = read_bytes(path);
  text::decode_replace_in_place(content);
  text::normalize_newlines_in_place(content);
  return content;
}

std::size_t read_some(int fd, char* out, std::size_t size, const fs::path& path) {
  for (;;) {
    const ssize_t n = ::read(fd, out, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw_os_error(errno, path.string());
  }
}

std::size_t block_for(int fd, std::size_t block) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size >= 0) {
    // One byte more, so that the first read can reach the end and the next one sees it.
    block = std::min(block, static_cast<std::size_t>(st.st_size) + 1);
  }
  return std::max<std::size_t>(block, 1);
}

std::string read_range(int fd, std::uint64_t offset, std::size_t size, const fs::path& path) {
  std::string out(size, '\0');
  const ssize_t got = read_stretch(fd, out.data(), size, static_cast<off_t>(offset));
  if (got < 0) throw_os_error(static_cast<int>(-got), path.string());
  out.resize(static_cast<std::size_t>(got));
  return out;
}

std::size_t read_at(int fd, char* out, std::size_t size, std::uint64_t offset, std::size_t threads,
                    const fs::path& path) {
  const std::size_t parts =
      std::clamp<std::size_t>(size / kMinReadStretch, 1, std::max<std::size_t>(threads, 1));
  auto begin = [&](std::size_t i) { return size * i / parts; };
  std::vector<ssize_t> results(parts, 0);
  auto read_part = [&](std::size_t i) {
    results[i] = read_stretch(fd, out + begin(i), begin(i + 1) - begin(i),
                              static_cast<off_t>(offset + begin(i)));
  };
  // A thread that cannot be started leaves its stretch to this one.
  std::vector<std::thread> started;
  std::vector<std::size_t> left = {0};
  for (std::size_t i = 1; i < parts; ++i) {
    try {
      started.emplace_back(read_part, i);
    } catch (const std::system_error&) {
      left.push_back(i);
    }
  }
  for (std::size_t i : left) read_part(i);
  for (std::thread& t : started) t.join();
  std::size_t got = 0;
  for (std::size_t i = 0; i < parts; ++i) {
    if (results[i] < 0) throw_os_error(static_cast<int>(-results[i]), path.string());
    got += static_cast<std::size_t>(results[i]);
    // Past the end of the file as it was when this stretch was read, nothing later counts.
    if (static_cast<std::size_t>(results[i]) < begin(i + 1) - begin(i)) break;
  }
  return got;
}

namespace {

std::size_t round_up_to_pages(std::size_t n) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

}  // namespace

ReadBuffer::ReadBuffer(std::size_t size)
    : size_(std::max<std::size_t>(size, 1)), map_(0), data_(new char[size_]) {}

ReadBuffer::~ReadBuffer() {
  if (data_ == nullptr) return;
  if (map_ > 0) {
    ::munmap(data_, map_);
  } else {
    delete[] data_;
  }
}

void ReadBuffer::grow() {
  const std::size_t size = size_ * 2;
  const std::size_t len = round_up_to_pages(size);
  if (map_ == 0) {
    void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    std::memcpy(p, data_, size_);
    delete[] data_;
    data_ = static_cast<char*>(p);
    map_ = len;
  } else if (len > map_) {
    void* p = ::mremap(data_, map_, len, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
    map_ = len;
  }
  size_ = size;
}

LineReader::LineReader(const fs::path& path, const LineReaderOptions& options)
    : path_(path),
      fd_(open_regular(path)),
      finder_(options.breaks),
      block_(block_for(fd_.get(), options.block)),
      buf_(block_) {}

std::optional<std::string_view> LineReader::next() {
  for (;;) {
    const text::LineBreak brk = finder_.find(std::string_view(buf_.data(), have_), scanned_, !eof_);
    if (brk.len > 0) {
      const std::string_view line(buf_.data() + begin_, brk.pos - begin_);
      begin_ = scanned_ = brk.pos + brk.len;
      return line;
    }
    scanned_ = brk.pos;
    if (eof_) {
      if (begin_ == have_) return std::nullopt;
      const std::string_view line(buf_.data() + begin_, have_ - begin_);
      begin_ = scanned_ = have_;
      return line;
    }
    fill();
  }
}

void LineReader::fill() {
  // The unfinished line moves to the front; the buffer grows only for a line longer than it.
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, have_ - begin_);
    have_ -= begin_;
    scanned_ -= begin_;
    finder_.drop(begin_);
    begin_ = 0;
  }
  if (have_ == buf_.size()) buf_.grow();
  const std::size_t n =
      read_some(fd_.get(), buf_.data() + have_, std::min(buf_.size() - have_, block_), path_);
  eof_ = n == 0;
  have_ += n;
}

void replace_atomically(const fs::path& path, std::string_view content,
                        const ReplaceOptions& options) {
  auto step = [&](std::string_view name) {
    if (options.before_step) options.before_step(name);
  };
  fs::path dir = path.parent_path();
  std::string base = path.filename().string();

  step("create");
  fs::path temp;
  int raw = -1;
  // A clash of 64 random bits means another writer chose the same name; try a fresh one.
  for (int attempt = 0; raw < 0; ++attempt) {
    temp = dir / (base + "." + random_token() + options.temp_suffix);
    // A file with a mode of its own starts owner-only and gets that mode below, so that it is
    // never readable by others before it is meant to be.
    raw = ::open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, options.mode ? 0600 : 0666);
    if (raw < 0 && !(errno == EEXIST && attempt < 8) && errno != EINTR) {
      throw_os_error(errno, temp.string());
    }
  }

  UniqueFd fd(raw);
  try {
    if (options.mode && ::fchmod(fd.get(), static_cast<mode_t>(*options.mode & 07777)) != 0) {
      throw_os_error(errno, temp.string());
    }
    step("write");
    write_all(fd.get(), content, temp);
    // Writes go straight to the descriptor, so nothing waits to be flushed; the step remains so
    // that a failure between writing and syncing can be provoked.
    step("flush");
    step("fsync");
    if (::fsync(fd.get()) != 0) throw_os_error(errno, temp.string());
    close_or_throw(fd, temp);
    step("rename");
    if (::rename(temp.c_str(), path.c_str()) != 0) throw_os_error(errno, path.string());
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }

  // The rename is durable only once the directory entry is; a failure here loses nothing
  // already visible, so it is not reported.
  const UniqueFd dir_fd(
      ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
}

void append_once(const fs::path& path, std::string_view content, const AppendOptions& options) {
  const int access = options.end_torn_line ? O_RDWR : O_WRONLY;
  // An append-only record file is a regular file: a FIFO in its place would swallow the record
  // (or block the writer until someone reads it).
  UniqueFd fd = open_checked(path, access | O_APPEND | O_CREAT, 0666);
  std::string joined;
  if (options.end_torn_line && !content.empty()) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw_os_error(errno, path.string());
    char last = '\n';
    if (st.st_size > 0) {
      ssize_t r;
      do {
        r = ::pread(fd.get(), &last, 1, st.st_size - 1);
      } while (r < 0 && errno == EINTR);
      if (r < 0) throw_os_error(errno, path.string());
    }
    if (last != '\n') {
      // Another writer may end the line first; an extra blank line is harmless, a glued one
      // is not.
      joined.reserve(content.size() + 1);
      joined += '\n';
      joined += content;
      content = joined;
    }
  }
  ssize_t n;
  do {
    n = ::write(fd.get(), content.data(), content.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw_os_error(errno, path.string());
  if (static_cast<std::size_t>(n) != content.size()) {
    // A second write could land after another process's record and split this one in two.
    throw OSError("short write: " + std::to_string(n) + " of " + std::to_string(content.size()) +
                  " bytes written to " + quote(path.string()));
  }
  if (options.sync && ::fsync(fd.get()) != 0) throw_os_error(errno, path.string());
  close_or_throw(fd, path);
}

void make_directories(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw_os_error(ec.value(), dir.string());
}

void write_whole(const fs::path& path, std::string_view content) {
  UniqueFd fd(open_or_throw(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  write_all(fd.get(), content, path);
  close_or_throw(fd, path);
}

std::optional<LineReader> lines_if_exists(const fs::path& path,
                                          const LineReaderOptions& options) {
  std::optional<LineReader> lines;
  try {
    lines.emplace(path, options);
  } catch (const FileNotFoundError&) {
  }
  return lines;
}

}  // namespace veltrane::file
