#pragma once
// Named loggers writing one line format to standard error:
//   "YYYY-MM-DD HH:MM:SS,mmm LEVEL name: message" (local time).
// Tests capture the lines with LogCapture instead.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "veltrane/base/time.h"

namespace veltrane::log {

// kNotset only serves as a threshold that lets every record through.
enum class Level { kNotset = 0, kDebug = 10, kInfo = 20, kWarning = 30, kError = 40, kCritical = 50 };

// "NOTSET", "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
std::string_view level_name(Level level);
// Case-insensitive; "WARN" and "FATAL" are aliases of WARNING and CRITICAL; an unknown name
// (surrounding blanks included) means INFO.
Level parse_level(std::string_view name);

// The process-wide threshold (default INFO). Records below it are dropped.
void set_level(Level level);
Level current_level();

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  bool enabled(Level level) const;
  void log(Level level, std::string_view message) const;
  void debug(std::string_view message) const { log(Level::kDebug, message); }
  void info(std::string_view message) const { log(Level::kInfo, message); }
  void warning(std::string_view message) const { log(Level::kWarning, message); }
  void error(std::string_view message) const { log(Level::kError, message); }
  void critical(std::string_view message) const { log(Level::kCritical, message); }

 private:
  std::string name_;
};

struct Record {
  std::string logger;
  Level level;
  std::string message;
};

// While alive, records go to this capture instead of standard error (captures nest; the newest
// one wins). Captures every level from DEBUG up, whatever the threshold; while one is alive,
// Logger::enabled() is true for every level. Safe to log into from several threads.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Record> records() const;
  // Messages only, optionally of one logger.
  std::vector<std::string> messages(std::string_view logger = {}) const;
  void clear();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The whole formatted line as it would go to standard error (without the newline), stamped
// with the current local time or with `when`.
std::string format_line(const Record& record);
std::string format_line(const Record& record, time::Instant when);

}  // namespace veltrane::log
