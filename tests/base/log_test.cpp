/*
 * Tests logging: how level names parse and print, the exact layout of a formatted line in local
 * time, threshold filtering of Logger output written to stderr, and LogCapture. The capture tests
 * check that a capture takes records of every level, that captures stack with the newest receiving
 * records, and that nothing is lost under threads. StderrToFile redirects descriptor 2 so that
 * written lines can be read back from a file. ScopedLevel puts back the process-wide threshold,
 * which DefaultThresholdIsInfo relies on the other tests to restore.
 */
#include "veltrane/base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace veltrane::log {
namespace {

using veltrane::testing::TempDir;

// Points file descriptor 2 at a file for the life of the object.
class StderrToFile {
 public:
  // A copy of descriptor 2 is kept before it is replaced. O_TRUNC empties the file, so each
  // redirect reads back only its own lines. The opened descriptor is closed once descriptor 2
  // refers to the same file.
  explicit StderrToFile(const std::filesystem::path& path) {
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  // Puts the original stderr back and closes the saved copy. Tests end this object's scope before
  // reading the file.
  ~StderrToFile() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

// Restores the process-wide threshold that a test changes.
class ScopedLevel {
 public:
  // The old threshold is read before set_level changes it, so the destructor can restore it.
  explicit ScopedLevel(Level level) : old_(current_level()) { set_level(level); }
  ~ScopedLevel() { set_level(old_); }

 private:
  Level old_;
};

// getline drops each newline, and a final newline adds no empty entry.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// "YYYY-MM-DD HH:MM:SS,mmm " and the rest of the line after it.
bool has_stamp(const std::string& line, std::string* rest) {
  // 'd' matches any digit and every other character must match exactly. sizeof minus one leaves
  // out the terminating NUL, giving 24 characters.
  static const char kShape[] = "dddd-dd-dd dd:dd:dd,ddd ";
  if (line.size() < sizeof kShape - 1) return false;
  for (std::size_t i = 0; i + 1 < sizeof kShape; ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
  }
  *rest = line.substr(sizeof kShape - 1);
  return true;
}

// Names match without regard to case, and warn and fatal are aliases. Text that is empty, padded,
// numeric, longer or otherwise unknown falls back to kInfo instead of failing.
TEST(Levels, ParseAndName) {
  struct Case {
    const char* text;
    Level want;
  } cases[] = {
      {"DEBUG", Level::kDebug},       {"debug", Level::kDebug},
      {"Info", Level::kInfo},         {"WARNING", Level::kWarning},
      {"warn", Level::kWarning},      {"error", Level::kError},
      {"CRITICAL", Level::kCritical}, {"fatal", Level::kCritical},
      {"NotSet", Level::kNotset},     {"crıtıcal", Level::kCritical},
      {"", Level::kInfo},             {"verbose", Level::kInfo},
      {" debug", Level::kInfo},       {"error\n", Level::kInfo},
      {"10", Level::kInfo},           {"WARNINGS", Level::kInfo},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_level(c.text), c.want) << c.text;

  EXPECT_EQ(level_name(Level::kDebug), "DEBUG");
  EXPECT_EQ(level_name(Level::kInfo), "INFO");
  EXPECT_EQ(level_name(Level::kWarning), "WARNING");
  EXPECT_EQ(level_name(Level::kError), "ERROR");
  EXPECT_EQ(level_name(Level::kCritical), "CRITICAL");
  // Aliases print as their main name.
  EXPECT_EQ(level_name(parse_level("warn")), "WARNING");
  EXPECT_EQ(level_name(parse_level("fatal")), "CRITICAL");
}

TEST(FormatLine, ExactBytesInLocalTime) {
  const char* old_tz = std::getenv("TZ");
  // The test falls back to "UTC" if TZ was unset, so TZ is set afterwards either way.
  std::string saved = old_tz != nullptr ? old_tz : "UTC";
  // In POSIX TZ syntax the sign is inverted, so "-5:30" is five and a half hours east of UTC. That
  // is why 12:00:00 UTC prints as 17:30:00.
  setenv("TZ", "XST-5:30", 1);
  tzset();
  // 2025-01-15T12:00:00.123999Z: milliseconds are truncated, not rounded.
  time::Instant when{1736942400LL * time::kMicrosPerSecond + 123999};
  // 123999 microseconds print as ,123, which shows the milliseconds are truncated.
  EXPECT_EQ(format_line({"veltrane.engine", Level::kWarning, "disk at 91%"}, when),
            "2025-01-15 17:30:00,123 WARNING veltrane.engine: disk at 91%");
  // Instant 0 prints with the same offset applied, and a newline in the message is written as it
  // is, without escaping.
  EXPECT_EQ(format_line({"veltrane", Level::kInfo, "two\nlines"}, time::Instant{0}),
            "1970-01-01 05:30:00,000 INFO veltrane: two\nlines");
  setenv("TZ", saved.c_str(), 1);
  tzset();
}

// kNotset admits debug, kInfo drops only debug, and kError keeps error and critical.
TEST(Logger, WritesLinesAtOrAboveTheThreshold) {
  TempDir dir;
  Logger log("veltrane.test");
  struct Case {
    Level threshold;
    std::vector<std::string> want;
  } cases[] = {
      {Level::kInfo, {"INFO veltrane.test: i", "WARNING veltrane.test: w",
                      "ERROR veltrane.test: e", "CRITICAL veltrane.test: c"}},
      {Level::kError, {"ERROR veltrane.test: e", "CRITICAL veltrane.test: c"}},
      {Level::kNotset, {"DEBUG veltrane.test: d", "INFO veltrane.test: i",
                        "WARNING veltrane.test: w", "ERROR veltrane.test: e",
                        "CRITICAL veltrane.test: c"}},
  };
  for (const auto& c : cases) {
    ScopedLevel level(c.threshold);
    EXPECT_EQ(current_level(), c.threshold);
    // Debug is enabled only when the threshold is at or below kDebug.
    EXPECT_EQ(log.enabled(Level::kDebug), c.threshold <= Level::kDebug);
    {
      // The redirect ends at the closing brace, restoring stderr before the file is read.
      StderrToFile redirect(dir / "err.txt");
      log.debug("d");
      log.info("i");
      log.warning("w");
      log.error("e");
      log.critical("c");
    }
    std::vector<std::string> got;
    for (const auto& line : lines_of(dir.read("err.txt"))) {
      std::string rest;
      // Every line must carry the timestamp prefix. Only the text after it is compared.
      ASSERT_TRUE(has_stamp(line, &rest)) << line;
      got.push_back(rest);
    }
    EXPECT_EQ(got, c.want) << level_name(c.threshold);
  }
}

// Holds only if every other test has restored the threshold through ScopedLevel.
TEST(Logger, DefaultThresholdIsInfo) { EXPECT_EQ(current_level(), Level::kInfo); }

TEST(LogCapture, TakesEveryLevelAndKeepsStderrQuiet) {
  TempDir dir;
  // The threshold is critical, yet the capture below still takes debug and info records.
  ScopedLevel level(Level::kCritical);
  Logger a("veltrane.a"), b("veltrane.b");
  {
    StderrToFile redirect(dir / "err.txt");
    LogCapture cap;
    EXPECT_TRUE(a.enabled(Level::kDebug));
    a.debug("one");
    b.info("two");
    a.critical("three");
    auto recs = cap.records();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].logger, "veltrane.a");
    EXPECT_EQ(recs[0].level, Level::kDebug);
    EXPECT_EQ(recs[0].message, "one");
    EXPECT_EQ(recs[1].level, Level::kInfo);
    EXPECT_EQ(recs[2].level, Level::kCritical);
    EXPECT_EQ(cap.messages(), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(cap.messages("veltrane.a"), (std::vector<std::string>{"one", "three"}));
    // Filtering is by exact logger name, so the shared prefix "veltrane" matches nothing.
    EXPECT_TRUE(cap.messages("veltrane").empty());
    cap.clear();
    EXPECT_TRUE(cap.records().empty());
  }
  // While the capture was active nothing was written to stderr.
  EXPECT_EQ(dir.read("err.txt"), "");
  // Once the capture ends, the critical threshold applies again.
  EXPECT_FALSE(a.enabled(Level::kError));
}

TEST(LogCapture, NewestCaptureWinsAndOlderResumes) {
  Logger log("veltrane.nest");
  LogCapture outer;
  log.info("before");
  {
    LogCapture inner;
    log.info("during");
    EXPECT_EQ(inner.messages(), std::vector<std::string>{"during"});
  }
  log.info("after");
  EXPECT_EQ(outer.messages(), (std::vector<std::string>{"before", "after"}));

  // An older capture that ends first leaves the newer one in charge.
  auto first = std::make_unique<LogCapture>();
  LogCapture second;
  first.reset();
  log.info("late");
  EXPECT_EQ(second.messages(), std::vector<std::string>{"late"});
  EXPECT_EQ(outer.messages(), (std::vector<std::string>{"before", "after"}));
}

TEST(LogCapture, ManyThreadsLoseNothing) {
  // Each thread logs under its own name, so per-logger order can be checked after joining.
  constexpr int kThreads = 8, kEach = 500;
  LogCapture cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      Logger log("veltrane.t" + std::to_string(t));
      for (int i = 0; i < kEach; ++i) log.info(std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(cap.records().size(), static_cast<std::size_t>(kThreads * kEach));
  for (int t = 0; t < kThreads; ++t) {
    auto msgs = cap.messages("veltrane.t" + std::to_string(t));
    ASSERT_EQ(msgs.size(), static_cast<std::size_t>(kEach));
    // Each thread's messages must arrive complete and in the order it logged them.
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(msgs[i], std::to_string(i));
  }
}

TEST(Logger, ConcurrentLinesDoNotInterleave) {
  constexpr int kThreads = 8, kEach = 300;
  TempDir dir;
  // 200-byte messages make it likely that a split write would show up as a broken line.
  const std::string payload(200, 'x');
  {
    StderrToFile redirect(dir / "err.txt");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &payload] {
        Logger log("veltrane.t" + std::to_string(t));
        for (int i = 0; i < kEach; ++i) log.warning(payload);
      });
    }
    for (auto& th : threads) th.join();
  }
  auto lines = lines_of(dir.read("err.txt"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const auto& line : lines) {
    std::string rest;
    ASSERT_TRUE(has_stamp(line, &rest)) << line;
    ASSERT_TRUE(rest.starts_with("WARNING veltrane.t")) << line;
    ASSERT_TRUE(rest.ends_with(": " + payload)) << line;
    // Thread indices 0 to 7 are one digit each, so an intact line has exactly the length of the t0
    // prefix plus the payload.
    ASSERT_EQ(rest.size(), std::string("WARNING veltrane.t0: ").size() + payload.size()) << line;
  }
}

}  // namespace
}  // namespace veltrane::log
