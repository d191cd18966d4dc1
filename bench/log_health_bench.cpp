// Throughput and peak memory of read_log_health on generated target logs, against
// `grep -c -E` with the alternation of the level, bear, fallback and failure patterns over the
// same file.
//
//   bench_log_health [MEGABYTES ...]          default: 100 1024
//   bench_log_health --measure FILE AS_OF     one reading in a fresh process (used internally)
//
// Each reading runs in its own child process so that its peak RSS (wait4's ru_maxrss) is its
// own; the generated files live in a temporary directory that is removed afterwards.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "target_log_gen.h"
#include "veltrane/scanner/log_health.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct ChildRun {
  double wall_seconds = 0;
  double maxrss_mb = 0;
  std::string out;
  int exit_code = -1;
};

ChildRun run_child(const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto t0 = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execvp(argv[0], argv.data());
    std::_Exit(127);
  }
  ::close(fds[1]);
  ChildRun run;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
    run.out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  run.wall_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  run.maxrss_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Letters as bracket pairs, since ERE has no inline case-insensitive flag.
std::string nocase(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::isalpha(static_cast<unsigned char>(c))) {
      out += '[';
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

std::string grep_pattern() {
  const std::string level = R"(\][[:space:]]+(ERROR|WARNING|CRITICAL|INFO):)";
  const std::string bear = "Bear Enrichment:.*raw_bear_count=[0-9]+.*effective_bear_count=[0-9]+";
  const std::string fallback = nocase("gemini fallback") + "|" + nocase("used GEMINI fallback") +
                               "|" + nocase("fell back to gemini");
  const std::string failure =
      nocase("consecutive failure") + "[sS]?[[:space:]]+(#[0-9]+|--|[0-9]+[[:space:]]+" +
      nocase("consecutive") + ")|" + nocase("consecutive failure") + "[[:space:]]+#|" +
      nocase("unhandled error in main loop") + "|" + nocase("cycle ") + "(" + nocase("failed") +
      "|" + nocase("aborted") + "|" + nocase("crashed") + ")|" + nocase("consecutive failure") +
      "[sS]?[[:space:]]+#([0-9]+)|([0-9]+)[[:space:]]+" + nocase("consecutive failure") + "[sS]?";
  return level + "|" + bear + "|" + fallback + "|" + failure;
}

int measure(const char* file, const char* as_of) {
  const auto t0 = Clock::now();
  const auto record = veltrane::scanner::read_log_health(file, {.as_of = as_of});
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("%.6f %s\n", secs, record.dump().c_str());
  return 0;
}

struct SizeResult {
  double mb = 0, ours_mbps = 0, ours_rss = 0, grep_mbps = 0, grep_c_mbps = 0;
};

SizeResult bench_size(const fs::path& dir, std::uint64_t megabytes) {
  veltrane::bench::TargetLogSpec spec;
  spec.bytes = megabytes << 20;
  const fs::path log = dir / ("target-" + std::to_string(megabytes) + "M.log");
  std::printf("generating %llu MB ...\n", static_cast<unsigned long long>(megabytes));
  std::fflush(stdout);
  veltrane::bench::write_target_log(log, spec);
  const double mb = static_cast<double>(fs::file_size(log)) / (1 << 20);
  const std::string as_of = veltrane::bench::end_stamp(spec);

  constexpr int kRuns = 3;
  SizeResult r;
  r.mb = mb;
  double best_ours = 1e300, best_grep = 1e300, best_grep_c = 1e300;
  std::string record, grep_count;
  for (int i = 0; i < kRuns; ++i) {
    // grep first in each round so that neither side always reads a colder cache. grep runs
    // once in the session's locale and once in the C locale, where it does not decode UTF-8
    // and is many times faster.
    if (i == 0) {  // tens of seconds per gigabyte: once is enough
      const ChildRun g = run_child({"grep", "-c", "-E", grep_pattern(), log.string()});
      if (g.exit_code != 0) throw std::runtime_error("grep failed");
      best_grep = g.wall_seconds;
      grep_count = g.out.substr(0, g.out.find('\n'));
    }
    const ChildRun gc =
        run_child({"env", "LC_ALL=C", "grep", "-c", "-E", grep_pattern(), log.string()});
    if (gc.exit_code != 0) throw std::runtime_error("grep failed");
    best_grep_c = std::min(best_grep_c, gc.wall_seconds);

    const ChildRun o = run_child({"/proc/self/exe", "--measure", log.string(), as_of});
    if (o.exit_code != 0) throw std::runtime_error("measuring child failed");
    best_ours = std::min(best_ours, o.wall_seconds);
    r.ours_rss = std::max(r.ours_rss, o.maxrss_mb);
    record = o.out.substr(o.out.find(' ') + 1);
  }
  fs::remove(log);
  r.ours_mbps = mb / best_ours;
  r.grep_mbps = mb / best_grep;
  r.grep_c_mbps = mb / best_grep_c;
  std::printf("%8.1f MB  read_log_health %8.1f MB/s, peak RSS %5.1f MB\n", mb, r.ours_mbps,
              r.ours_rss);
  std::printf("          grep -c -E (session locale) %8.1f MB/s (%s lines), ratio %.2f\n",
              r.grep_mbps, grep_count.c_str(), r.ours_mbps / r.grep_mbps);
  std::printf("          grep -c -E (LC_ALL=C)       %8.1f MB/s, ratio %.2f\n", r.grep_c_mbps,
              r.ours_mbps / r.grep_c_mbps);
  std::printf("          record: %s", record.c_str());
  std::fflush(stdout);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--measure") return measure(argv[2], argv[3]);

  std::vector<std::uint64_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {100, 1024};

  std::string tmpl = (fs::temp_directory_path() / "veltrane-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl;
  int rc = 0;
  try {
    const char* lc_all = std::getenv("LC_ALL");
    const char* lang = std::getenv("LANG");
    std::printf(
        "best of 3 runs (grep in the session locale: 1 run); each run is a fresh process timed by "
        "wall clock from fork"
        " to exit; session locale LC_ALL=%s LANG=%s\n",
        lc_all ? lc_all : "", lang ? lang : "");
    std::vector<SizeResult> results;
    for (auto mb : sizes) results.push_back(bench_size(dir, mb));
    if (results.size() >= 2) {
      std::printf("peak RSS from %.0f MB to %.0f MB: %+.1f MB\n", results.front().mb,
                  results.back().mb, results.back().ours_rss - results.front().ours_rss);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_log_health: %s\n", e.what());
    rc = 1;
  }
  fs::remove_all(dir);
  return rc;
}
