// Every reader that takes a path, given a FIFO, a link to a device or a directory where its file
// belongs: none may block on the open or read without end, and each fails as it fails for a file
// that cannot be read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "support/temp_dir.h"
#include "veltrane/base/error.h"
#include "veltrane/base/file.h"
#include "veltrane/base/json.h"
#include "veltrane/base/log.h"
#include "veltrane/changelog.h"
#include "veltrane/config.h"
#include "veltrane/engine/status.h"
#include "veltrane/engine/utils.h"
#include "veltrane/ledger.h"
#include "veltrane/mcp/queries.h"
#include "veltrane/scanner/env.h"
#include "veltrane/scanner/files.h"
#include "veltrane/scanner/lifecycle.h"
#include "veltrane/scanner/log_health.h"
#include "veltrane/scanner/prior_reports.h"
#include "veltrane/snapshot.h"

namespace veltrane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Ends the whole test binary, naming the case, when a reader has not returned in time: a
// regression here would otherwise hang the run until the harness kills it without a word.
class HangGuard {
 public:
  // The watchdog waits up to 60 seconds for done_. Past that, it names the case and calls
  // std::_Exit(1), which ends the process at once without running destructors, so a reader stuck
  // in open or read cannot keep the binary alive.
  explicit HangGuard(std::string what)
      : watchdog_([this, what = std::move(what)] {
          std::unique_lock lock(mutex_);
          if (!done_cv_.wait_for(lock, std::chrono::seconds(60), [this] { return done_; })) {
            std::fprintf(stderr, "reader still blocked after 60 s: %s\n", what.c_str());
            std::_Exit(1);
          }
        }) {}
  // done_ is set under the mutex before the notify, so the watchdog either sees it in its
  // predicate or is woken. The join keeps the thread from outliving the members it reads.
  ~HangGuard() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    watchdog_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  // Declared last, so the mutex, condition variable and flag are constructed before the thread
  // starts using them through this.
  std::thread watchdog_;
};

// A FIFO's open for reading waits for a writer, /dev/zero never reaches end of file, and a
// directory is not a file at all.
enum class Kind { Fifo, DeviceLink, Directory };

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Fifo:
      return "FIFO";
    case Kind::DeviceLink:
      return "link to /dev/zero";
    case Kind::Directory:
      return "directory";
  }
  return "?";
}

// Parent directories come first because some cases nest the file, such as lifecycles/a.jsonl. A
// failing ASSERT_EQ here returns from place only; the test then goes on.
void place(Kind kind, const fs::path& path) {
  fs::create_directories(path.parent_path());
  switch (kind) {
    case Kind::Fifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
      break;
    case Kind::DeviceLink:
      fs::create_symlink("/dev/zero", path);
      break;
    case Kind::Directory:
      fs::create_directory(path);
      break;
  }
}

// What a reader did, as a short text: its result, or the type of what it raised.
using Reader = std::function<std::string(const fs::path& root)>;

// Folds a result or an Error into one string so a single EXPECT_EQ checks either; any other
// exception type escapes and fails the test.
std::string outcome(const Reader& read, const fs::path& root) {
  try {
    return read(root);
  } catch (const Error& e) {
    return std::string("raised ") + e.type_name();
  }
}

// Writes a veltrane.toml whose one line sets repo_root to root, then loads it.
config::VeltraneConfig config_for(const fs::path& root) {
  const fs::path path = root / "veltrane.toml";
  file::write_whole(path, "repo_root = " + json::dumps(root.string()) + "\n");
  return config::load(path);
}

// special_result is expected for both the FIFO and the device link; directory_result is expected
// for a directory at the same path.
struct Case {
  const char* reader;
  const char* special;  // where the special file goes, under the root
  Reader read;
  const char* special_result;    // FIFO or link to a device
  const char* directory_result;  // what a directory there gave already
};

TEST(SpecialFiles, NoReaderBlocksAndEachFailsAsForAnUnreadableFile) {
  const Case cases[] = {
      {"version text", "VERSION",
       [](const fs::path& r) { return "text '" + engine::detail::read_text(r / "VERSION") + "'"; },
       "raised OSError", "text ''"},
      {"env flags", ".env",
       [](const fs::path& r) { return json::dumps(scanner::grep_env(r / ".env")); },
       "raised OSError", "raised IsADirectoryError"},
      {"lifecycle events", "lifecycles/a.jsonl",
       [](const fs::path& r) {
         // A readable sibling holding one CLOSE event makes "1 event(s), 1 warning(s)" show that
         // the good file is still read while the special one costs a warning.
         file::write_whole(r / "lifecycles" / "b.jsonl",
                           R"({"event": "CLOSE", "pnl": 1.5})" "\n");
         log::LogCapture logs;
         const auto events = scanner::detail::iter_close_events(r / "lifecycles");
         return std::to_string(events.size()) + " event(s), " +
                std::to_string(logs.messages().size()) + " warning(s)";
       },
       "1 event(s), 1 warning(s)", "1 event(s), 1 warning(s)"},
      {"lifecycle lines", "lifecycles/a.jsonl",
       [](const fs::path& r) {
         return std::to_string(scanner::detail::read_jsonl(r / "lifecycles" / "a.jsonl").size()) +
                " line(s)";
       },
       "raised OSError", "raised IsADirectoryError"},
      {"open recommendations", "data/pellam/recommendations/active.jsonl",
       [](const fs::path& r) {
         log::LogCapture logs;
         // With the special file at the recommendations path, the status must still be built,
         // showing zero positions and one warning.
         const Value status = engine::detail::build_status(
             r, Value::object(), Value::parse(R"({"status": "ok", "alarm": false})"),
             Value::array(), {.honest_perf = nullptr, .as_of = "", .cycles_24h = 0});
         return "positions " + json::dumps(status["active_positions"]) + ", " +
                std::to_string(logs.messages().size()) + " warning(s)";
       },
       "positions 0, 1 warning(s)", "positions 0, 1 warning(s)"},
      {"snapshot", "korvo/system-snapshot.json",
       [](const fs::path& r) {
         return json::dumps(snapshot::load_snapshot(r / "korvo" / "system-snapshot.json"));
       },
       "raised OSError", "raised IsADirectoryError"},
      {"prior reports", "briefs/2026-01-02-daily.md",
       [](const fs::path& r) {
         // A readable report beside the special one must still yield its header.
         file::write_whole(r / "briefs" / "2026-01-01-daily.md",
                           "<!-- korvo_metadata\n{\"as_of\": \"2026-01-01T00:00:00Z\"}\n-->\n# R\n");
         return std::to_string(scanner::read_prior_reports(r / "briefs").size()) + " header(s)";
       },
       "1 header(s)", "1 header(s)"},
      {"tracked-file hash", "src/bot.py",
       [](const fs::path& r) {
         // "no hash" means file_hash returned an empty optional rather than raising.
         return snapshot::file_hash(r / "src" / "bot.py").value_or("no hash");
       },
       "no hash", "no hash"},
      {"tracked-file summary", "src/bot.py",
       [](const fs::path& r) { return json::dumps(scanner::file_summary_reader(r / "src/bot.py")); },
       "raised OSError", R"({"lines": 0, "bytes": 0})"},
      {"log health", "bot.log",
       [](const fs::path& r) {
         return json::dumps(scanner::read_log_health(r / "bot.log", {})["system_health"]);
       },
       "raised OSError", R"("unknown")"},
      {"ledger", "korvo/decisions.jsonl",
       [](const fs::path& r) {
         return std::to_string(ledger::read_ledger(r / "korvo" / "decisions.jsonl").size()) +
                " entries";
       },
       "raised OSError", "raised IsADirectoryError"},
      {"ledger states", "korvo/decisions.jsonl",
       [](const fs::path& r) {
         return json::dumps(ledger::read_states(r / "korvo" / "decisions.jsonl"));
       },
       "raised OSError", "raised IsADirectoryError"},
      {"ledger append", "korvo/decisions.jsonl",
       [](const fs::path& r) {
         file::append_once(r / "korvo" / "decisions.jsonl", "{}\n", {.end_torn_line = true});
         return std::string("appended");
       },
       "raised OSError", "raised IsADirectoryError"},
      {"configuration", "veltrane.toml",
       [](const fs::path& r) { return config::load(r / "veltrane.toml").repo_root(); },
       "raised OSError", "raised IsADirectoryError"},
      {"changelog", "CHANGELOG.md",
       [](const fs::path& r) {
         log::LogCapture logs;
         return "tier " + changelog::load_changelog(r).tier;
       },
       "tier none", "tier none"},
  };
  for (const Case& c : cases) {
    for (Kind kind : {Kind::Fifo, Kind::DeviceLink, Kind::Directory}) {
      SCOPED_TRACE(std::string(c.reader) + " on a " + kind_name(kind));
      const TempDir dir;
      place(kind, dir / c.special);
      // The guard is made after place, so only the reader is timed. Declared after dir, it is
      // destroyed first, so the watchdog ends before the directory is removed.
      const HangGuard guard(std::string(c.reader) + " on a " + kind_name(kind));
      // A directory is checked against directory_result; a FIFO or a device link against
      // special_result.
      EXPECT_EQ(outcome(c.read, dir.path()),
                kind == Kind::Directory ? c.directory_result : c.special_result);
    }
  }
}

// Each query reads through a configuration made by config_for; only the FIFO and the device link
// are placed here.
TEST(SpecialFiles, ConsoleQueriesAnswerInsteadOfBlocking) {
  struct QueryCase {
    const char* query;
    const char* special;
    Reader read;
    const char* expected;
  };
  const QueryCase cases[] = {
      {"latest brief", "data/veltrane/briefs/korvo/deltas/2026-01-01-daily.md",
       [](const fs::path& r) { return mcp::latest_brief(config_for(r)); }, "raised OSError"},
      {"changelog text", "CHANGELOG.md",
       [](const fs::path& r) { return "text '" + mcp::detail::changelog_text(config_for(r)) + "'"; },
       "text ''"},
      {"open items", "data/veltrane/korvo/decisions.jsonl",
       [](const fs::path& r) { return json::dumps(mcp::open_items(config_for(r))); },
       "raised OSError"},
  };
  for (const QueryCase& c : cases) {
    for (Kind kind : {Kind::Fifo, Kind::DeviceLink}) {
      SCOPED_TRACE(std::string(c.query) + " on a " + kind_name(kind));
      const TempDir dir;
      place(kind, dir / c.special);
      const HangGuard guard(std::string(c.query) + " on a " + kind_name(kind));
      EXPECT_EQ(outcome(c.read, dir.path()), c.expected);
    }
  }
}

// A FIFO must fail with NotRegularFileError, whose type name is OSError and whose message quotes
// the path, while a plain file opens to a valid descriptor.
TEST(OpenRegular, NamesTheFileAndTellsSpecialFilesApart) {
  const TempDir dir;
  place(Kind::Fifo, dir / "fifo");
  try {
    file::open_regular(dir / "fifo");
    FAIL() << "a FIFO was opened";
  } catch (const NotRegularFileError& e) {
    EXPECT_STREQ(e.type_name(), "OSError");
    EXPECT_EQ(std::string(e.what()), "not a regular file: '" + (dir / "fifo").string() + "'");
  }
  const fs::path plain = dir.write("plain", "x");
  const file::UniqueFd fd = file::open_regular(plain);
  EXPECT_EQ(file::read_bytes(plain), "x");
  EXPECT_GE(fd.get(), 0);
}

}  // namespace
}  // namespace veltrane
