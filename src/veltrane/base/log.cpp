/*
 * Routes each record from a named logger either to the newest live capture or, when none is alive,
 * to standard error as one formatted line. An atomic threshold and an atomic count of live
 * captures decide whether a record is built at all. One mutex guards the capture stack and every
 * capture's records, and another mutex serialises writes to standard error. Constructing a
 * LogCapture pushes its record list onto the stack, and destroying it removes that list wherever
 * it sits.
 */
#include "veltrane/base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "veltrane/base/text.h"

namespace veltrane::log {

struct LogCapture::Impl {
  std::vector<Record> records;
};

namespace {

// Held as the enum's int so it can be atomic; every comparison casts the level to int first.
std::atomic<int> g_threshold{static_cast<int>(Level::kInfo)};
// While nonzero, enabled() passes every level, so captures receive DEBUG records even when the
// threshold is higher.
std::atomic<int> g_live_captures{0};

// Guards the capture stack and every capture's records.
std::mutex g_capture_mutex;
// Points into each live capture's Impl; back() is the newest and is the one log() feeds. Each
// pointer stays valid until its capture's destructor erases it.
std::vector<std::vector<Record>*> g_captures;

// Serialises lines to standard error so that a line cut short by a partial write is finished
// before the next one starts.
std::mutex g_stderr_mutex;

void write_stderr(const std::string& line) {
  std::lock_guard lock(g_stderr_mutex);
  std::size_t off = 0;
  // write() may accept only part of the line, so off advances by the bytes actually written; EINTR
  // retries without advancing.
  while (off < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failure to log
    }
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kNotset: return "NOTSET";
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarning: return "WARNING";
    case Level::kError: return "ERROR";
    case Level::kCritical: return "CRITICAL";
  }
  // Reached only for a value outside the listed enumerators.
  return "NOTSET";
}

Level parse_level(std::string_view name) {
  // Upper-casing makes the match case-insensitive; nothing is trimmed, so " debug" falls through
  // to INFO.
  std::string up = text::upper(name);
  if (up == "DEBUG") return Level::kDebug;
  if (up == "INFO") return Level::kInfo;
  if (up == "WARNING" || up == "WARN") return Level::kWarning;
  if (up == "ERROR") return Level::kError;
  if (up == "CRITICAL" || up == "FATAL") return Level::kCritical;
  if (up == "NOTSET") return Level::kNotset;
  return Level::kInfo;
}

void set_level(Level level) { g_threshold.store(static_cast<int>(level)); }

Level current_level() { return static_cast<Level>(g_threshold.load()); }

bool Logger::enabled(Level level) const {
  return g_live_captures.load() > 0 || static_cast<int>(level) >= g_threshold.load();
}

void Logger::log(Level level, std::string_view message) const {
  if (!enabled(level)) return;
  {
    std::lock_guard lock(g_capture_mutex);
    // Returning here keeps a captured record off standard error.
    if (!g_captures.empty()) {
      g_captures.back()->push_back(Record{name_, level, std::string(message)});
      return;
    }
  }
  // Checked again because enabled() may have passed only through a capture that ended before the
  // lock was taken; the threshold then applies as usual.
  if (static_cast<int>(level) < g_threshold.load()) return;
  // The newline is added before the single write_stderr call, so the line and its end go out under
  // one lock.
  write_stderr(format_line(Record{name_, level, std::string(message)}) + "\n");
}

LogCapture::LogCapture() : impl_(std::make_unique<Impl>()) {
  std::lock_guard lock(g_capture_mutex);
  g_captures.push_back(&impl_->records);
  ++g_live_captures;
}

LogCapture::~LogCapture() {
  std::lock_guard lock(g_capture_mutex);
  // Captures normally end newest first, but one may outlive a newer one.
  for (auto it = g_captures.begin(); it != g_captures.end(); ++it) {
    if (*it == &impl_->records) {
      g_captures.erase(it);
      break;
    }
  }
  --g_live_captures;
}

std::vector<Record> LogCapture::records() const {
  std::lock_guard lock(g_capture_mutex);
  // Returns a copy made under the lock, so the caller can read it while other threads keep
  // logging.
  return impl_->records;
}

std::vector<std::string> LogCapture::messages(std::string_view logger) const {
  std::lock_guard lock(g_capture_mutex);
  std::vector<std::string> out;
  for (const auto& r : impl_->records) {
    // An empty logger name matches every record.
    if (logger.empty() || r.logger == logger) out.push_back(r.message);
  }
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(g_capture_mutex);
  impl_->records.clear();
}

std::string format_line(const Record& record) { return format_line(record, time::now_utc()); }

std::string format_line(const Record& record, time::Instant when) {
  time::LocalTime t = time::local_time(when);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d,%03d", t.date.year,
                t.date.month, t.date.day, t.hour, t.minute, t.second, t.millisecond);
  std::string line = stamp;
  line += ' ';
  line += level_name(record.level);
  line += ' ';
  line += record.logger;
  line += ": ";
  line += record.message;
  return line;
}

}  // namespace veltrane::log
