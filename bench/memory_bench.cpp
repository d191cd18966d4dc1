// bench_memory: the peak memory of one scan cycle of the built `veltrane` over a copy of the demo
// target into which one large file is planted, beside the same cycle over the plain copy, run in
// alternating pairs. Cases:
//   tracked       a sparse tracked file (zeros, no line break)
//   report        a prior report: a real header, then sparse zeros
//   env           a sparse .env (one line)                   env-lines        many short lines
//   lifecycle     a sparse lifecycle file (one line)         lifecycle-lines  many counted closes
//   active-lines  the open-recommendations file, many short lines
// Goals: the tracked-file and prior-report cases stay under 64 MB of peak RSS at any size; the
// others under the longest line the reader takes whole plus 64 MB. Sparse files cost no disk; the
// many-line files are written once into DIR and linked into each copy. Peak RSS is the child's as
// wait4 reports it, which counts this process's own resident set up to the exec: the plain
// cycle's column shows that floor.
//
//   bench_memory [--dir DIR] [--sparse-mb N] [--lines-mb N] [--pairs N] [--case NAME]...
//   defaults: --dir build-bench/memory --sparse-mb 3072 --lines-mb 256 --pairs 3, every case
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "veltrane/base/file.h"
#include "veltrane/base/text.h"
#include "veltrane/base/time.h"
#include "veltrane/report.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace veltrane;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kAllowanceMb = 64;

// Peak RSS of the child in MB; a failing child ends the benchmark.
double peak_rss_mb(const std::vector<std::string>& argv, const fs::path& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> args = argv;
  std::vector<char*> p;
  for (auto& a : args) p.push_back(a.data());
  p.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, p[0], &actions, nullptr, p.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) throw std::runtime_error("wait4 failed");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(argv[0] + " failed; see " + err.string());
  }
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A file of `bytes` zeros after `head`, holes where the file system allows.
void write_sparse(const fs::path& path, const std::string& head, std::uint64_t bytes) {
  fs::create_directories(path.parent_path());
  file::write_whole(path, head);
  if (::truncate(path.c_str(), static_cast<off_t>(head.size() + bytes)) != 0) {
    throw std::runtime_error("cannot extend " + path.string());
  }
}

// About `bytes` of lines made by `line(i)`, written once and reused by later runs.
fs::path lines_file(const fs::path& cache, const std::string& name, std::uint64_t bytes,
                    const std::function<std::string(std::uint64_t)>& line) {
  const fs::path path = cache / (name + "-" + std::to_string(bytes) + ".txt");
  if (fs::exists(path)) return path;
  const fs::path temp = path.string() + ".part";
  std::FILE* f = std::fopen(temp.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot write " + temp.string());
  std::string block;
  std::uint64_t written = 0;
  for (std::uint64_t i = 0; written < bytes; ++i) {
    const std::string l = line(i);
    block += l;
    written += l.size();
    if (block.size() >= (1u << 20)) {
      std::fwrite(block.data(), 1, block.size(), f);
      block.clear();
    }
  }
  std::fwrite(block.data(), 1, block.size(), f);
  if (std::fclose(f) != 0) throw std::runtime_error("cannot write " + temp.string());
  fs::rename(temp, path);
  return path;
}

struct Case {
  std::string name;
  std::uint64_t size = 0;      // bytes planted
  double longest_line_mb = 0;  // what the reader may take whole
  std::function<void(const fs::path& target)> plant;
};

}  // namespace

int main(int argc, char** argv) {
  static const option kOptions[] = {
      {"dir", required_argument, nullptr, 'd'},      {"sparse-mb", required_argument, nullptr, 's'},
      {"lines-mb", required_argument, nullptr, 'l'}, {"pairs", required_argument, nullptr, 'p'},
      {"case", required_argument, nullptr, 'c'},     {nullptr, 0, nullptr, 0}};
  fs::path dir = "build-bench/memory";
  std::uint64_t sparse = 3ull << 30;
  std::uint64_t lines = 256ull << 20;
  int pairs = 3;
  std::vector<std::string> only;
  for (int c; (c = getopt_long(argc, argv, "", kOptions, nullptr)) != -1;) {
    switch (c) {
      case 'd':
        dir = optarg;
        break;
      case 's':
        sparse = std::strtoull(optarg, nullptr, 10) << 20;
        break;
      case 'l':
        lines = std::strtoull(optarg, nullptr, 10) << 20;
        break;
      case 'p':
        pairs = std::max(1, std::atoi(optarg));
        break;
      case 'c':
        only.emplace_back(optarg);
        break;
      default:
        std::fprintf(stderr,
                     "usage: bench_memory [--dir DIR] [--sparse-mb N] [--lines-mb N] [--pairs N] "
                     "[--case NAME]...\n");
        return 2;
    }
  }
  pid_t stand_in_pid = 0;
  try {
    dir = fs::absolute(dir);
    fs::create_directories(dir);
    const fs::path source = fs::path(VELTRANE_SOURCE_DIR) / "examples";
    const fs::path bin = VELTRANE_BIN_DIR;

    // The stand-in provider on loopback, as `make run` uses it.
    const fs::path port_file = dir / "port";
    fs::remove(port_file);
    std::vector<std::string> stand_in = {(bin / "veltrane-demo-llm").string(), "--port", "0",
                                         "--port-file", port_file.string()};
    std::vector<char*> sp;
    for (auto& a : stand_in) sp.push_back(a.data());
    sp.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawn(&stand_in_pid, sp[0], &quiet, nullptr, sp.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0) throw std::runtime_error("cannot start the stand-in provider");
    for (int i = 0; i < 400 && !(fs::exists(port_file) && fs::file_size(port_file) > 0); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    const std::string port(text::strip(file::read_bytes(port_file)));
    setenv("ANTHROPIC_BASE_URL", ("http://127.0.0.1:" + port).c_str(), 1);
    setenv("ANTHROPIC_API_KEY", "bench-stand-in-no-real-key", 1);

    const std::string header = report::format_metadata_header(
        {.as_of = "2026-11-30T08:00:00Z",
         .period = "daily",
         .diagnoses = Value::array({Value{{"slug", "margin_rejects"},
                                          {"title", "Orders rejected for margin"},
                                          {"priority", "P0"}}}),
         .priorities = Value{{"margin_rejects", "P0"}}});
    const std::string env_line = "PELLAM_UNRELATED_SETTING_0000000=some-value-here\n";
    // Close events the cycle counts, every one inside all three windows, their pnl integers and
    // reals in turn. They are stamped an hour before the benchmark starts, so the file written for
    // that hour is reused only within it.
    const std::string close_stamp =
        time::format_stamp(time::Instant{time::now_utc().micros - time::kMicrosPerHour});
    auto close_line = [&](std::uint64_t i) {
      return R"({"event": "CLOSE", "trade_id": "t)" + std::to_string(i) + R"(", "pnl": )" +
             (i % 2 ? std::to_string(i % 97) : "-" + std::to_string(i % 89) + ".25") +
             R"(, "exit_reason": "tp", "timestamp": ")" + close_stamp + "\"}\n";
    };
    const std::string active_line = R"({"symbol": "BTC-USD", "side": "long", "size": 0.01})"
                                    "\n";
    auto link_lines_made_by = [&](const std::string& name,
                                  const std::function<std::string(std::uint64_t)>& line,
                                  const fs::path& to) {
      const fs::path from = lines_file(dir, name, lines, line);
      fs::create_directories(to.parent_path());
      fs::remove(to);
      fs::create_hard_link(from, to);
    };
    auto link_lines = [&](const std::string& name, const std::string& line, const fs::path& to) {
      link_lines_made_by(
          name, [&](std::uint64_t) { return line; }, to);
    };
    const double sparse_mb = static_cast<double>(sparse) / kMiB;
    const fs::path lifecycle = "data/veltrane/lifecycles/2026-12.jsonl";
    const std::vector<Case> cases = {
        {"tracked", sparse, 0,
         [&](const fs::path& t) { write_sparse(t / "src/risk.py", "", sparse); }},
        {"report", sparse, 0,
         [&](const fs::path& t) {
           write_sparse(t / "data/veltrane/briefs/korvo/2026-11-30-daily.md",
                        header + "\n\n# Korvo daily\n\n", sparse);
         }},
        {"env", sparse, sparse_mb,
         [&](const fs::path& t) { write_sparse(t / ".env", "", sparse); }},
        {"env-lines", lines, static_cast<double>(env_line.size()) / kMiB,
         [&](const fs::path& t) { link_lines("env", env_line, t / ".env"); }},
        {"lifecycle", sparse, sparse_mb,
         [&](const fs::path& t) { write_sparse(t / lifecycle, "", sparse); }},
        {"lifecycle-lines", lines, static_cast<double>(close_line(1u << 30).size()) / kMiB,
         [&](const fs::path& t) {
           const std::string name = "lifecycle-" + close_stamp.substr(0, 13);
           for (const auto& e : fs::directory_iterator(dir)) {  // other hours' files are stale
             const std::string f = e.path().filename().string();
             if (f.starts_with("lifecycle-") && !f.starts_with(name + "-")) fs::remove(e.path());
           }
           link_lines_made_by(name, close_line, t / lifecycle);
         }},
        {"active-lines", lines, static_cast<double>(active_line.size()) / kMiB,
         [&](const fs::path& t) {
           link_lines("active", active_line, t / "data/pellam/recommendations/active.jsonl");
         }},
    };

    // A fresh copy of the demo target and a configuration over it; the cycle's own output of
    // an earlier run is not copied.
    const std::string demo_config = file::read_bytes(source / "veltrane.toml");
    auto fresh_target = [&](const std::string& name) {
      const fs::path t = dir / name;
      fs::remove_all(t);
      fs::create_directories(t);
      fs::copy(source / "demo-target", t / "target", fs::copy_options::recursive);
      fs::remove_all(t / "target/data/veltrane/briefs");
      fs::remove_all(t / "target/data/veltrane/korvo");
      const fs::path config = t / "veltrane.toml";
      file::write_whole(config, text::replace_all(demo_config, "\"examples/demo-target\"",
                                                  "\"" + (t / "target").string() + "\""));
      return config;
    };
    auto cycle = [&](const fs::path& config) {
      return std::vector<std::string>{(bin / "veltrane").string(), "--config", config.string()};
    };

    std::printf("%-16s %10s %13s %16s %13s %s\n", "case", "size_MB", "peak_RSS_MB", "plain_RSS_MB",
                "goal_MB", "result");
    std::fflush(stdout);
    for (const Case& c : cases) {
      if (!only.empty() && std::find(only.begin(), only.end(), c.name) == only.end()) continue;
      std::vector<double> planted, plain;
      for (int i = 0; i < pairs; ++i) {
        auto run_planted = [&] {
          const fs::path config = fresh_target("case");
          c.plant(config.parent_path() / "target");
          planted.push_back(peak_rss_mb(cycle(config), dir / "case.stderr"));
          fs::remove_all(dir / "case");
        };
        auto run_plain = [&] {
          plain.push_back(peak_rss_mb(cycle(fresh_target("plain")), dir / "plain.stderr"));
        };
        if (i % 2 == 0) {
          run_planted();
          run_plain();
        } else {
          run_plain();
          run_planted();
        }
      }
      const double goal = c.longest_line_mb + kAllowanceMb;
      const double peak = median(planted);
      const bool ok = peak < goal;
      std::printf("%-16s %10.0f %13.1f %16.1f %13.1f %s\n", c.name.c_str(),
                  static_cast<double>(c.size) / kMiB, peak, median(plain), goal,
                  ok ? "ok" : "MISS");
      std::fflush(stdout);
    }
    std::printf(
        "goals: peak RSS < 64 MB for a tracked file and a prior report of any size, else < the "
        "longest line + 64 MB; medians of %d alternating pairs\n",
        pairs);
    fs::remove_all(dir / "plain");
    kill(stand_in_pid, SIGTERM);
    waitpid(stand_in_pid, nullptr, 0);
    return 0;
  } catch (const std::exception& e) {
    if (stand_in_pid > 0) {
      kill(stand_in_pid, SIGTERM);
      waitpid(stand_in_pid, nullptr, 0);
    }
    std::fprintf(stderr, "bench_memory: %s\n", e.what());
    return 1;
  }
}
