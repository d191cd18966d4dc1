/*
 * Tests engine helpers: the UTC timestamp, text-file reading that normalises line ends, the
 * warning when no tracked file exists on disk, and the ledger flag read through the adapters
 * settings context. The ledger tests install a settings provider with adapters::set_context, and
 * each fixture's TearDown resets it so one test's provider cannot affect the next.
 */
#include "veltrane/engine/utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "support/temp_dir.h"
#include "veltrane/adapters/adapters.h"
#include "veltrane/base/error.h"
#include "veltrane/base/log.h"
#include "veltrane/base/time.h"

namespace veltrane::engine::detail {
namespace {

using testing::TempDir;

TEST(NowIso, IsTheCurrentSecondInUtc) {
  const time::Instant before = time::now_utc();
  const std::string stamp = now_iso();
  const time::Instant after = time::now_utc();
  // A stamp of 20 characters ending in Z is whole seconds with no fraction.
  ASSERT_EQ(stamp.size(), 20u) << stamp;
  EXPECT_EQ(stamp.back(), 'Z');
  const std::optional<time::Instant> read = time::parse_iso8601(stamp);
  ASSERT_TRUE(read.has_value()) << stamp;
  // Whole seconds, cut rather than rounded: never later than the clock.
  const std::int64_t floor_before = before.micros - before.micros % time::kMicrosPerSecond;
  // Example: if the clock reads 10.7 s before the call, the floor is 10 s. A stamp rounded up to
  // 11 s could be later than an after reading of 10.9 s; a truncated stamp never is.
  EXPECT_GE(read->micros, floor_before);
  EXPECT_LE(read->micros, after.micros);
  EXPECT_EQ(read->micros % time::kMicrosPerSecond, 0);
}

TEST(ReadText, TranslatesLineEndsAndSwallowsOnlyTheExpectedFailures) {
  TempDir dir;
  // CRLF and a lone CR both become LF, and valid UTF-8 passes through unchanged.
  EXPECT_EQ(read_text(dir.write("crlf.txt", "a\r\nb\rc\n")), "a\nb\nc\n");
  EXPECT_EQ(read_text(dir.write("utf8.txt", "caf\xc3\xa9")), "caf\xc3\xa9");
  // A missing file and a directory both read as empty text.
  EXPECT_EQ(read_text(dir / "missing.txt"), "");
  EXPECT_EQ(read_text(dir.path()), "");
  // One bad byte loses the whole text, not only the part around it.
  EXPECT_EQ(read_text(dir.write("bad.txt", "good line\n\xff\n")), "");
  // A path through a regular file is an error, not "missing".
  EXPECT_THROW(read_text(dir / "crlf.txt" / "below"), OSError);
  // Mode 0 does not stop root from reading, so the permission case runs only for other users.
  if (geteuid() != 0) {
    const std::filesystem::path locked = dir.write("locked.txt", "x");
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    EXPECT_THROW(read_text(locked), PermissionError);
  }
}

TEST(WarnIfLayer1Empty, StaysQuietWhenOneTrackedFileExists) {
  TempDir dir;
  dir.write("VERSION", "1.0\n");
  std::filesystem::create_directory(dir / "src");
  std::filesystem::create_symlink(dir / "VERSION", dir / "link");
  log::LogCapture capture;
  // One existing path out of two is enough to keep it quiet. The "src" directory is not in either
  // list.
  EXPECT_FALSE(
      warn_if_layer1_empty(dir.path(), {"nope", "VERSION"}, {dir / "nope", dir / "VERSION"}));
  // A symlink to an existing file counts as existing.
  EXPECT_FALSE(warn_if_layer1_empty(dir.path(), {"link"}, {dir / "link"}));
  EXPECT_TRUE(capture.records().empty());
}

TEST(WarnIfLayer1Empty, WarnsWithTheTrackedNamesAsAList) {
  TempDir dir;
  std::filesystem::create_directory(dir / "src");
  const std::string root = dir.path().string();
  struct Case {
    std::vector<std::string> tracked;
    const char* shown;
  };
  // The names are shown in single quotes, but a name containing a single quote switches to double
  // quotes. An empty list prints as []. The {"src"} case still warns although src exists as a
  // directory, so a directory does not count as a resolved file.
  const Case cases[] = {
      {{}, "[]"},
      {{"src"}, "['src']"},
      {{"a.py", "it's.py"}, "['a.py', \"it's.py\"]"},
  };
  for (const Case& c : cases) {
    std::vector<std::filesystem::path> paths;
    for (const std::string& name : c.tracked) paths.push_back(dir / name);
    log::LogCapture capture;
    EXPECT_TRUE(warn_if_layer1_empty(dir.path(), c.tracked, paths));
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].logger, "veltrane.engine");
    EXPECT_EQ(records[0].level, log::Level::kWarning);
    EXPECT_EQ(records[0].message,
              "KORVO_LAYER1 zero tracked files resolved on disk under repo_root=" + root +
                  " (tracked_files=" + c.shown +
                  "): Layer-1 change tracking will report no changes every cycle. Set "
                  "`tracked_files` in the target's Veltrane config to real source paths in that "
                  "repo.");
  }
}

// Settings read from a TOML snippet, as the configuration would hold them.
class TomlSettings : public adapters::SettingsProvider {
 public:
  // Serves each lookup from the parsed TOML table; a name that is not there gives null.
  explicit TomlSettings(std::string_view toml) : table_(toml::parse(toml)) {}
  const toml::node* get(std::string_view name) const override { return table_.get(name); }

 private:
  toml::table table_;
};

class LedgerFlag : public ::testing::Test {
 protected:
  // Resets the settings context so a provider installed by a test does not reach later tests.
  void TearDown() override { adapters::reset_context(); }
};

TEST_F(LedgerFlag, OnlyTheBooleanTrueCounts) {
  struct Case {
    const char* toml;
    bool enabled;
  };
  // Only a TOML boolean true enables the ledger. Integer 1, the string "true", an array holding
  // true, and a missing key all read as off.
  const Case cases[] = {
      {"KORVO_LEDGER_ENABLED = true", true},    {"KORVO_LEDGER_ENABLED = false", false},
      {"KORVO_LEDGER_ENABLED = 1", false},      {"KORVO_LEDGER_ENABLED = \"true\"", false},
      {"KORVO_LEDGER_ENABLED = [true]", false}, {"OTHER = true", false},
  };
  for (const Case& c : cases) {
    adapters::set_context({.settings = std::make_shared<TomlSettings>(c.toml)});
    EXPECT_EQ(ledger_enabled(), c.enabled) << c.toml;
  }
  adapters::reset_context();
  // After the reset there is no settings provider, which also reads as off.
  EXPECT_FALSE(ledger_enabled());
}

// A provider of an embedding program whose lookup fails: the flag counts as off, with one line.
class FailingSettings : public adapters::SettingsProvider {
 public:
  // Throws on every lookup, so any read of the flag fails.
  const toml::node* get(std::string_view) const override { throw ValueError("settings offline"); }
};

TEST_F(LedgerFlag, AFailingSettingsLookupCountsAsOffWithOneWarning) {
  adapters::set_context({.settings = std::make_shared<FailingSettings>()});
  log::LogCapture capture;
  // The exception is caught: the flag reads false, and the exception text ends the single warning
  // line.
  EXPECT_FALSE(ledger_enabled());
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::kWarning);
  EXPECT_EQ(records[0].message, "KORVO_LEDGER flag read failed (disabled): settings offline");
}

}  // namespace
}  // namespace veltrane::engine::detail
