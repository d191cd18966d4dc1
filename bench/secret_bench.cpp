// How the secret test's time grows with its input, on the texts that are hardest for it: runs of
// what begins a URL or closes its parts, long scheme runs, URLs that libcurl must read one by
// one, and megabytes of token characters after "basic", "bearer" and an armour line.
//
//   bench_secret [--pairs N]   N pairs per family (default 7)
//
// Each family is built at 1 MB and at 10 MB. Runs alternate 1 MB, 10 MB, 1 MB, 10 MB, ...; the
// ratio of the two is taken pair by pair and its median printed. A linear scan gives about 10x;
// the goal is at most 12x.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "veltrane/credentials.h"

using Clock = std::chrono::steady_clock;

namespace {

struct Family {
  const char* name;
  std::string (*make)(std::size_t size);
  bool secret;
};

std::string run(std::string_view unit, std::size_t size) {
  std::string out;
  out.reserve(size + unit.size());
  while (out.size() < size) out += unit;
  return out;
}

double seconds(const std::string& text, bool expected) {
  const auto t0 = Clock::now();
  const bool found = veltrane::credentials::holds_secret(text);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (found != expected) throw std::runtime_error("wrong answer");
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int pairs = 7;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--pairs") pairs = std::max(1, std::atoi(argv[i + 1]));
  }
  constexpr std::size_t kSmall = 1'000'000;
  constexpr std::size_t kLarge = 10'000'000;
  using S = std::size_t;
  const std::vector<Family> families = {
      {"a:/ runs", [](S n) { return run("a:/ ", n); }, false},
      {"http:/ runs", [](S n) { return run("http:/ ", n); }, false},
      {"a:/ runs, then a URL", [](S n) { return run("a:/ ", n) + "http://u:p@h/"; }, true},
      {"x:/ runs", [](S n) { return run("x:/", n); }, false},
      {"u:p@ runs", [](S n) { return run("u:p@", n); }, false},
      {"u:p@ runs in a URL", [](S n) { return "http:/" + run("u:p@", n); }, true},
      {"scheme run before ://",
       [](S n) { return run("a:/ ", n / 2) + std::string(n / 2, 'a') + "://u:p@h"; }, true},
      {"@:/ :@/ runs", [](S n) { return run("@:/ :@/ ", n); }, false},
      {"URLs libcurl reads", [](S n) { return run("a:/x:/y@/ ", n); }, false},
      {"a:// runs", [](S n) { return run("a://", n); }, false},
      {"basic token", [](S n) { return "basic " + std::string(n, 'A') + "=b"; }, false},
      {"bearer blanks", [](S n) { return "bearer" + std::string(n, ' ') + "!"; }, false},
      {"armour words", [](S n) { return "-----BEGIN " + run("a ", n) + "PRIVATE KEY-----"; },
       false},
      {"dashes", [](S n) { return std::string(n, '-'); }, false},
  };

  std::printf("%-24s %10s %10s %8s %5s\n", "family", "1 MB", "10 MB", "growth", "goal");
  bool all_ok = true;
  for (const Family& f : families) {
    const std::string small = f.make(kSmall);
    const std::string large = f.make(kLarge);
    std::vector<double> t_small, t_large, ratios;
    for (int i = 0; i < pairs; ++i) {
      const double a = seconds(small, f.secret);
      const double b = seconds(large, f.secret);
      t_small.push_back(a);
      t_large.push_back(b);
      ratios.push_back(b / a);
    }
    const double growth = median(ratios);
    const bool ok = growth <= 12.0;
    all_ok = all_ok && ok;
    std::printf("%-24s %8.2f ms %8.2f ms %7.1fx %5s\n", f.name, median(t_small) * 1e3,
                median(t_large) * 1e3, growth, ok ? "ok" : "HIGH");
    std::fflush(stdout);
  }
  return all_ok ? 0 : 1;
}
