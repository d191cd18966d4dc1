// Throughput and peak memory of read_log_health on generated target logs, against
// `LC_ALL=C grep -c -E` given the alternation of every pattern the reader searches lines for
// (level, bear, fallback, cycle failure and recovery, failure number, main loop, data quality
// and the benign patterns).
//
//   bench_log_health [--pairs N] [--scale F]   N pairs per log (default 5); F scales every size
//   bench_log_health --measure FILE AS_OF       one reading in a fresh process (used internally)
//
// The stamp pattern is left out of grep's alternation: anchored at the line start it matches
// nearly every line within 19 bytes, after which grep skips the rest of the line, while the
// reader has to search the rest of every line in the window for the other patterns.
//
// Each run is a fresh process timed by wall clock from fork to exit, its peak RSS taken from
// wait4. Runs alternate reader, grep, reader, grep, ...; the ratio is taken pair by pair and
// the median is printed. Generated files live in a temporary directory, removed at the end.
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
using veltrane::bench::LogShape;
using veltrane::bench::TargetLogSpec;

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
  const std::string s = "[[:space:]]";
  const std::vector<std::string> alternatives = {
      // level
      R"(\])" + s + "+(ERROR|WARNING|CRITICAL|INFO):",
      // bear
      "Bear Enrichment:.*raw_bear_count=[0-9]+.*effective_bear_count=[0-9]+",
      // fallback
      nocase("gemini fallback"),
      nocase("used GEMINI fallback"),
      nocase("fell back to gemini"),
      // cycle failure
      nocase("consecutive failure") + "[sS]?" + s + "+(#[0-9]+|--|[0-9]+" + s + "+" +
          nocase("consecutive") + ")",
      nocase("consecutive failure") + s + "+#",
      nocase("unhandled error in main loop"),
      nocase("cycle ") + "(" + nocase("failed") + "|" + nocase("aborted") + "|" +
          nocase("crashed") + ")",
      // cycle recovery
      nocase("consecutive failure counter reset"),
      // failure number (the first alternative is covered above)
      "[0-9]+" + s + "+" + nocase("consecutive failure"),
      // main loop recovery (main loop error is covered above)
      nocase("cycle complete") + R"(\.)" + s + "*" + nocase("next scheduled"),
      // data quality
      "STAGE 2 DEGRADE:",
      // benign
      R"(BTC_VETO: bear_count=[0-9]+ action=BLOCK \(telemetry-only)",
      "BTC_VETO: bear_count=[0-9]+ long_action=",
      "BTC_VETO: 3-of-3 BLOCK push notification sent",
      "PERMISSION_DENIED.*Vivozedir dunning decision is deny",
  };
  std::string out;
  for (const auto& a : alternatives) out += (out.empty() ? "" : "|") + a;
  return out;
}

int measure(const char* file, const char* as_of) {
  const auto record = veltrane::scanner::read_log_health(file, {.as_of = as_of});
  std::printf("%s\n", record.dump().c_str());
  return 0;
}

struct LogCase {
  const char* name;
  TargetLogSpec spec;
  double goal;  // least ratio to grep
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void bench_log(const fs::path& dir, const LogCase& c, int pairs) {
  const fs::path log = dir / "target.log";
  veltrane::bench::write_target_log(log, c.spec);
  const double mb = static_cast<double>(fs::file_size(log)) / (1 << 20);
  const std::string as_of = veltrane::bench::end_stamp(c.spec);
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  std::vector<double> ours, grep, ratios;
  double rss = 0, grep_rss = 0;
  std::string record;
  for (int i = 0; i < pairs; ++i) {
    const ChildRun o = run_child({self, "--measure", log.string(), as_of});
    if (o.exit_code != 0) throw std::runtime_error("measuring child failed");
    const ChildRun g =
        run_child({"env", "LC_ALL=C", "grep", "-c", "-E", grep_pattern(), log.string()});
    if (g.exit_code != 0 && g.exit_code != 1) throw std::runtime_error("grep failed");
    ours.push_back(o.wall_seconds);
    grep.push_back(g.wall_seconds);
    ratios.push_back(g.wall_seconds / o.wall_seconds);
    rss = std::max(rss, o.maxrss_mb);
    grep_rss = std::max(grep_rss, g.maxrss_mb);
    record = o.out;
  }
  fs::remove(log);
  const double ratio = median(ratios);
  const double line_mb = c.spec.shape == LogShape::kOneLine ? mb : 0;
  const double rss_goal = line_mb + 16;
  std::printf("%-22s %9.1f MB %10.0f MB/s %10.0f MB/s %7.2fx %5s %8.1f MB %5s\n", c.name, mb,
              mb / median(ours), mb / median(grep), ratio, ratio >= c.goal ? "ok" : "LOW", rss,
              rss <= rss_goal ? "ok" : "HIGH");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--measure") return measure(argv[2], argv[3]);

  int pairs = 5;
  double scale = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--pairs") pairs = std::max(1, std::atoi(argv[i + 1]));
    if (opt == "--scale") scale = std::atof(argv[i + 1]);
  }
  const auto mib = [&](double n) { return static_cast<std::uint64_t>(n * scale * (1 << 20)); };

  std::vector<LogCase> cases;
  cases.push_back({"30-day log", {.shape = LogShape::kMixed, .bytes = mib(256)}, 1.0});
  cases.push_back(
      {"in-window log", {.shape = LogShape::kMixed, .bytes = mib(256), .span_days = 1}, 1.0});
  cases.push_back({"error-heavy log",
                   {.shape = LogShape::kErrorHeavy, .bytes = mib(256), .span_days = 1},
                   0.5});
  cases.push_back({"invalid UTF-8 log",
                   {.shape = LogShape::kInvalidUtf8, .bytes = mib(256), .span_days = 1},
                   0.5});
  cases.push_back({"1 MiB lines", {.shape = LogShape::kLongLines, .bytes = mib(256)}, 0.5});
  cases.push_back(
      {"one 1 GiB line, no LF", {.shape = LogShape::kOneLine, .bytes = mib(1024)}, 0.5});

  std::string tmpl = (fs::temp_directory_path() / "veltrane-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl;
  int rc = 0;
  try {
    std::printf(
        "read_log_health against LC_ALL=C grep -c -E (every line pattern but the stamp); %d "
        "alternating pairs "
        "per log, ratio = grep time / reader time per pair, median shown\n",
        pairs);
    std::printf("%-22s %12s %15s %15s %8s %5s %11s %5s\n", "log", "size", "reader", "grep", "ratio",
                "goal", "peak RSS", "goal");
    for (const auto& c : cases) bench_log(dir, c, pairs);
    std::printf(
        "goals: ratio >= 1.0 on the 30-day and in-window logs, >= 0.5 on the others; peak RSS "
        "<= 16 MB, or the line's length + 16 MB for the 1 GiB line\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_log_health: %s\n", e.what());
    rc = 1;
  }
  fs::remove_all(dir);
  return rc;
}
