// The MCP console's costs beside plain programs doing the least comparable work:
//   - start-to-initialize: `veltrane.mcp` started, answering one initialize request and ending
//     at the end of its input, beside `node -e 0` (the start of a Node.js MCP server, at best);
//   - veltrane_open_items: one tools/call answered in process (JSON-RPC in and out included),
//     beside `cat` of the files that the call reads (reports and ledger) into /dev/null.
// Both are measured in alternating pairs; each row gives the medians and the median of the
// per-pair ratios. Data: a usual case (7 reports, a 200-line ledger) and a hard case (60
// reports, a 100,000-line ledger), generated into a temporary directory removed afterwards.
//
//   bench_mcp_console [PAIRS]      default 30
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "veltrane/base/file.h"
#include "veltrane/base/json.h"
#include "veltrane/base/log.h"
#include "veltrane/base/time.h"
#include "veltrane/config.h"
#include "veltrane/ledger.h"
#include "veltrane/mcp/server.h"
#include "veltrane/report.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace veltrane;

namespace {

const std::string kConsole = VELTRANE_BIN_DIR "/veltrane.mcp";

// Runs argv (looked up in PATH) with standard input from `in` and standard output to /dev/null;
// returns the wall time in seconds. A failing child ends the benchmark.
double timed_run(const std::vector<std::string>& args, const std::string& in = "/dev/null") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto t0 = Clock::now();
  pid_t pid;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(args[0] + " failed");
  }
  return secs;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Row {
  std::string name, baseline;
  double ours, base, ratio;
};

template <typename Ours, typename Base>
Row pairs(const std::string& name, const std::string& baseline, int n, Ours ours, Base base) {
  ours();  // warm the page cache and the binaries
  base();
  std::vector<double> a, b, r;
  for (int i = 0; i < n; ++i) {
    const double x = ours();
    const double y = base();
    a.push_back(x);
    b.push_back(y);
    r.push_back(x / y);
  }
  return {name, baseline, median(a), median(b), median(r)};
}

struct DataSet {
  fs::path config;
  std::vector<std::string> files;  // what one open-items call reads
};

// `reports` daily reports of ten diagnoses each from a pool of 40 slugs, and `decisions` ledger
// lines spread over those slugs.
DataSet generate(const fs::path& root, int reports, int decisions) {
  const fs::path repo = root / "repo";
  const fs::path briefs = repo / "data/veltrane/briefs/korvo";
  fs::create_directories(briefs);
  DataSet out;
  const std::int64_t day0 = time::days_from_civil({2026, 1, 1});
  for (int r = 0; r < reports; ++r) {
    const time::Date d = time::civil_from_days(day0 + r);
    Value diagnoses = Value::array(), priorities = Value::object();
    for (int k = 0; k < 10; ++k) {
      const std::string slug = "slug_" + std::to_string((r * 3 + k) % 40);
      const std::string priority = "P" + std::to_string((r + k) % 4);
      diagnoses.push_back({{"slug", slug},
                           {"title", "Diagnosis " + slug + " in the order router"},
                           {"priority", priority},
                           {"evidence_basis", k % 2 ? "VERIFIED" : "INFERRED"}});
      priorities[slug] = priority;
    }
    const fs::path path = briefs / report::report_filename(d, "daily");
    file::write_whole(path,
                      report::format_metadata_header({.as_of = time::iso_date(d) + "T06:00:00Z",
                                                      .period = "daily",
                                                      .diagnoses = diagnoses,
                                                      .priorities = priorities}) +
                          "\n# Report\n\nBody text of the report.\n");
    out.files.push_back(path.string());
  }
  static const char* const kActions[] = {"ACKNOWLEDGE", "ACCEPT_RISK", "RESOLVE"};
  std::string ledger;
  for (int i = 0; i < decisions; ++i) {
    Value entry = Value::object();
    entry["slug"] = "slug_" + std::to_string(i % 40);
    entry["action"] = kActions[i % 3];
    entry["ts"] = "2026-01-0" + std::to_string(1 + i % 9) + "T10:00:00Z";
    entry["operator"] = "ops";
    entry["reason"] = "looked into it, decision " + std::to_string(i);
    entry["scope_note"] = "";
    entry["condition_snapshot"] = {
        {"priority_rank", i % 4}, {"priority", "P2"}, {"times_flagged", 3}};
    ledger += ledger::format_entry(entry) + "\n";
  }
  const fs::path ledger_path = ledger::ledger_path(repo / "data/veltrane");
  fs::create_directories(ledger_path.parent_path());
  file::write_whole(ledger_path, ledger);
  out.files.push_back(ledger_path.string());
  const fs::path changelog = repo / "CHANGELOG.md";
  file::write_whole(changelog, "# Changelog\n\n## [1.2.0] - 2026-02-20\n- Order router fixes\n");
  out.files.push_back(changelog.string());
  out.config = root / "veltrane.toml";
  file::write_whole(out.config, "repo_root = " + json::dumps(repo.string()) + "\n");
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 30;
  log::set_level(log::Level::kWarning);  // the audit's info lines are not what is measured
  char tmpl[] = "/tmp/veltrane-mcp-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  std::vector<Row> rows;
  try {
    const DataSet usual = generate(root / "usual", 7, 200);
    const DataSet hard = generate(root / "hard", 60, 100000);

    const fs::path init = root / "initialize.jsonl";
    file::write_whole(
        init,
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
        "\n");
    rows.push_back(pairs(
        "start to initialize", "node -e 0", n,
        [&] {
          return timed_run({kConsole, "--config", usual.config.string()}, init.string());
        },
        [&] {
          return timed_run({"node", "-e", "0"});
        }));

    const std::string call =
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"veltrane_open_items"}})";
    for (const auto& [label, data] : {std::pair{"usual: 7 reports, 200 decisions", &usual},
                                      std::pair{"hard: 60 reports, 100k decisions", &hard}}) {
      const config::VeltraneConfig cfg = config::load(data->config);
      const mcp::McpServer server = mcp::build_server(cfg);
      std::vector<std::string> cat{"cat"};
      cat.insert(cat.end(), data->files.begin(), data->files.end());
      rows.push_back(pairs(
          std::string("veltrane_open_items, ") + label, "cat of its files", n,
          [&] {
            const auto t0 = Clock::now();
            const auto answer = server.handle_line(call);
            const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
            if (!answer || answer->find("\"isError\": false") == std::string::npos) {
              throw std::runtime_error("open items failed: " + answer.value_or(""));
            }
            return secs;
          },
          [&] { return timed_run(cat); }));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_mcp_console: %s\n", e.what());
    fs::remove_all(root);
    return 1;
  }
  fs::remove_all(root);

  std::printf("MCP console, %d alternating pairs, medians\n\n", n);
  std::printf("| %-54s | %10s | %-18s | %10s | %7s |\n", "measure", "ours (ms)", "baseline",
              "base (ms)", "ratio");
  std::printf("|%s|%s|%s|%s|%s|\n", std::string(56, '-').c_str(), std::string(12, '-').c_str(),
              std::string(20, '-').c_str(), std::string(12, '-').c_str(),
              std::string(9, '-').c_str());
  for (const Row& r : rows) {
    std::printf("| %-54s | %10.2f | %-18s | %10.2f | %6.2fx |\n", r.name.c_str(), r.ours * 1e3,
                r.baseline.c_str(), r.base * 1e3, r.ratio);
  }
  return 0;
}
