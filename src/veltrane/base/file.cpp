#include "veltrane/base/file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

#include "veltrane/base/error.h"
#include "veltrane/base/text.h"
#include "veltrane/base/value.h"

namespace veltrane::file {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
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

}  // namespace

std::string read_bytes(const fs::path& path) {
  UniqueFd fd(open_or_throw(path, O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_os_error(errno, path.string());
  if (S_ISDIR(st.st_mode)) throw_os_error(EISDIR, path.string());

  std::string out;
  if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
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
  try {
    return read_bytes(path);
  } catch (const FileNotFoundError&) {
    return std::nullopt;
  }
}

std::string read_text_or_empty(const fs::path& path) {
  std::string bytes;
  try {
    bytes = read_bytes(path);
  } catch (const FileNotFoundError&) {
    return {};
  } catch (const IsADirectoryError&) {
    return {};
  }
  if (!text::is_valid_utf8(bytes)) return {};
  return text::normalize_newlines(bytes);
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
    raw = ::open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (raw < 0 && !(errno == EEXIST && attempt < 8) && errno != EINTR) {
      throw_os_error(errno, temp.string());
    }
  }

  UniqueFd fd(raw);
  try {
    if (::fchmod(fd.get(), static_cast<mode_t>(options.mode & 07777)) != 0) {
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
  UniqueFd fd(open_or_throw(path, access | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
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

}  // namespace veltrane::file
