// bench_cycle: one whole scan cycle of the built `veltrane` over a large synthetic target, the
// model answered by the loopback stand-in, timed in alternating pairs against a baseline that
// reads the same inputs with `wc -l` (log and lifecycle files) and `sha256sum` (tracked files).
//
//   bench_cycle [--dir DIR] [--log-mb N] [--events N] [--tracked N] [--reports N] [--pairs N]
//               [--reuse]
//
// Two cases: "full" (no snapshot: every tracked file is summarised) and "incremental" (the
// previous snapshot is kept: files are hashed, none re-read). Prints per-pair figures and, per
// case, the median of the pair-by-pair wall-time ratios and the largest peak RSS.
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
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "target_repo_gen.h"
#include "veltrane/base/file.h"
#include "veltrane/base/text.h"

// Passed to `posix_spawn`, so each child inherits the current environment, including
// `ANTHROPIC_BASE_URL` once `setenv` has set it.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// One child's wall time in seconds and its peak resident memory in MB.
struct Run {
  double seconds = 0;
  double peak_rss_mb = 0;
};

// Spawns `argv[0]` through a PATH search, with stdout and stderr sent to the given files. It waits
// for that child alone and throws on a nonzero or abnormal exit. The time measured includes
// spawning.
Run run_child(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // A mutable copy is needed because the spawn call takes `char*` rather than `const char*`.
  std::vector<std::string> args = argv;
  std::vector<char*> p;
  for (auto& a : args) p.push_back(a.data());
  p.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, p[0], &actions, nullptr, p.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + argv[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  // `wait4` returns this child's own resource usage, not a total over every child waited for so
  // far.
  if (wait4(pid, &status, 0, &usage) != pid) throw std::runtime_error("wait4 failed");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(argv[0] + " failed; see " + err.string());
  }
  // On Linux, `ru_maxrss` is in kilobytes; for example, 262144 KB / 1024 gives 256 MB.
  return {seconds, static_cast<double>(usage.ru_maxrss) / 1024.0};
}

// Works on a sorted copy, and averages the two middle values when the count is even: {4, 1, 3, 2}
// gives 2.5. The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  static const option kOptions[] = {
      {"dir", required_argument, nullptr, 'd'},     {"log-mb", required_argument, nullptr, 'l'},
      {"events", required_argument, nullptr, 'e'},  {"tracked", required_argument, nullptr, 't'},
      {"reports", required_argument, nullptr, 'r'}, {"pairs", required_argument, nullptr, 'p'},
      {"reuse", no_argument, nullptr, 'u'},         {nullptr, 0, nullptr, 0}};
  fs::path dir = "build-bench/cycle-target";
  veltrane::bench::TargetRepoSpec spec;
  int pairs = 5;
  bool reuse = false;
  for (int c; (c = getopt_long(argc, argv, "", kOptions, nullptr)) != -1;) {
    switch (c) {
      case 'd':
        dir = optarg;
        break;
      case 'l':
        // The value is in MiB, shifted into bytes: 64 gives 67108864. Input that is not a number
        // parses as 0.
        spec.log_bytes = std::strtoull(optarg, nullptr, 10) << 20;
        break;
      case 'e':
        spec.lifecycle_events = std::strtoull(optarg, nullptr, 10);
        break;
      case 't':
        spec.tracked_files = std::strtoull(optarg, nullptr, 10);
        break;
      case 'r':
        spec.prior_reports = std::strtoull(optarg, nullptr, 10);
        break;
      case 'p':
        // At least one pair is kept, so `median` always receives a non-empty vector.
        pairs = std::max(1, std::atoi(optarg));
        break;
      case 'u':
        reuse = true;
        break;
      default:
        std::fprintf(stderr,
                     "usage: bench_cycle [--dir DIR] [--log-mb N] [--events N] [--tracked N] "
                     "[--reports N] [--pairs N] [--reuse]\n");
        return 2;
    }
  }
  try {
    dir = fs::absolute(dir);
    fs::create_directories(dir);
    const fs::path root = dir / "repo";
    veltrane::bench::TargetRepo repo;
    // Reuse rebuilds the paths from the directory layout already on disk, and the size options are
    // then ignored. Lifecycle files are sorted so that `wc` gets them in a stable order.
    if (reuse && fs::exists(root)) {
      std::fprintf(stderr, "bench_cycle: reusing %s\n", root.c_str());
      repo.root = root;
      repo.config = dir / "repo.toml";
      repo.log = root / "logs/target.log";
      for (const auto& e : fs::directory_iterator(root / "data/veltrane/lifecycles"))
        repo.lifecycle_files.push_back(e.path());
      for (const auto& e : fs::recursive_directory_iterator(root / "src")) {
        if (e.is_regular_file()) repo.tracked_files.push_back(e.path());
      }
      std::sort(repo.lifecycle_files.begin(), repo.lifecycle_files.end());
    } else {
      std::fprintf(
          stderr,
          "bench_cycle: generating %s (log %llu MB, %llu events, %llu tracked, %llu reports)\n",
          root.c_str(), static_cast<unsigned long long>(spec.log_bytes >> 20),
          static_cast<unsigned long long>(spec.lifecycle_events),
          static_cast<unsigned long long>(spec.tracked_files),
          static_cast<unsigned long long>(spec.prior_reports));
      repo = veltrane::bench::write_target_repo(root, spec);
    }

    // The stand-in provider on loopback.
    const fs::path bin = VELTRANE_BIN_DIR;
    const fs::path port_file = dir / "port";
    fs::remove(port_file);
    std::vector<std::string> stand_in = {(bin / "veltrane-demo-llm").string(), "--port-file",
                                         port_file.string()};
    std::vector<char*> sp;
    for (auto& a : stand_in) sp.push_back(a.data());
    sp.push_back(nullptr);
    pid_t stand_in_pid = 0;
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawn(&stand_in_pid, sp[0], &quiet, nullptr, sp.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0) {
      throw std::runtime_error("cannot start the stand-in provider");
    }
    // Polls for up to 400 × 25 ms = 10 s, then reads the file whether or not it has appeared.
    for (int i = 0; i < 400 && !fs::exists(port_file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    const std::string port(veltrane::text::strip(veltrane::file::read_bytes(port_file)));
    setenv("ANTHROPIC_BASE_URL", ("http://127.0.0.1:" + port).c_str(), 1);
    setenv("VELTRANE_BENCH_KEY", "bench-not-a-key", 1);

    std::vector<std::string> wc = {"wc", "-l", repo.log.string()};
    for (const auto& f : repo.lifecycle_files) wc.push_back(f.string());
    std::vector<std::string> sha = {"sha256sum"};
    for (const auto& f : repo.tracked_files) sha.push_back(f.string());
    const std::vector<std::string> cycle = {(bin / "veltrane").string(), "--config",
                                            repo.config.string()};
    // Deleting this snapshot before a timed run is what turns it into the "full" case.
    const fs::path snapshot = root / "data/veltrane/korvo/system-snapshot.json";
    const fs::path null = "/dev/null";
    const fs::path cycle_err = dir / "cycle.stderr";

    // One unmeasured run warms the page cache for both sides.
    run_child(cycle, null, cycle_err);
    run_child(wc, null, null);
    run_child(sha, null, null);

    std::printf("%-12s %4s %9s %11s %7s %12s %15s\n", "case", "pair", "cycle_s", "baseline_s",
                "ratio", "cycle_rss_MB", "baseline_rss_MB");
    // The full case runs first, so the first incremental run finds the snapshot left behind by the
    // last full run.
    for (const bool full : {true, false}) {
      const char* name = full ? "full" : "incremental";
      std::vector<double> ratios;
      double cycle_rss = 0, base_rss = 0;
      for (int i = 0; i < pairs; ++i) {
        Run c, w, s;
        auto run_cycle = [&] {
          // The snapshot is deleted before `run_child` starts its clock, so the deletion is not
          // part of the timed cycle.
          if (full) fs::remove(snapshot);
          c = run_child(cycle, null, cycle_err);
        };
        auto run_base = [&] {
          w = run_child(wc, null, null);
          s = run_child(sha, null, null);
        };
        // Even pairs run the cycle first and odd pairs run the baseline first, so cache or clock
        // drift does not always favour the same side.
        if (i % 2 == 0) {
          run_cycle();
          run_base();
        } else {
          run_base();
          run_cycle();
        }
        // The baseline is `wc` and then `sha256sum`, one after the other, so their times add while
        // their memory peaks do not. For example, 0.4 s + 1.1 s gives a baseline of 1.5 s; a 2.4 s
        // cycle then has a ratio of 1.6.
        const double base = w.seconds + s.seconds;
        const double base_peak = std::max(w.peak_rss_mb, s.peak_rss_mb);
        ratios.push_back(c.seconds / base);
        cycle_rss = std::max(cycle_rss, c.peak_rss_mb);
        base_rss = std::max(base_rss, base_peak);
        std::printf("%-12s %4d %9.3f %11.3f %7.2f %12.1f %15.1f\n", name, i + 1, c.seconds, base,
                    c.seconds / base, c.peak_rss_mb, base_peak);
        std::fflush(stdout);
      }
      // The figure reported is the median of the per-pair ratios, not a ratio of median times.
      std::printf(
          "%-12s median ratio %.2f (goal <= 2.00), peak RSS %.1f MB (goal < 256), baseline RSS "
          "%.1f MB\n",
          name, median(ratios), cycle_rss, base_rss);
    }
    kill(stand_in_pid, SIGTERM);
    waitpid(stand_in_pid, nullptr, 0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_cycle: %s\n", e.what());
    return 1;
  }
  return 0;
}
