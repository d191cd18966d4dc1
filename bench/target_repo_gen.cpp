/*
 * Builds a benchmark repository from scratch under a root: a two-part log, JSONL lifecycle files,
 * padded tracked sources, dated prior reports, fixed marker files and cycle snapshots, then a TOML
 * configuration beside the root. The log is written as two separate target logs, a quiet month
 * ending a day ago and a busy final day, joined by append_file. The helpers open files with fclose
 * as deleter and throw on failure, and the returned TargetRepo lists the paths the benchmark
 * reads.
 */
#include "target_repo_gen.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>

#include "target_log_gen.h"
#include "veltrane/base/file.h"
#include "veltrane/base/time.h"

namespace veltrane::bench {

namespace fs = std::filesystem;

namespace {

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

File open_write(const fs::path& path, const char* mode = "wb") {
  File f(std::fopen(path.c_str(), mode), &std::fclose);
  if (!f) throw std::runtime_error("cannot create " + path.string());
  return f;
}

// Copies in 4 MiB blocks onto the end of `to`, opened in append mode so its content stays; a short
// write throws.
void append_file(const fs::path& to, const fs::path& from) {
  File out = open_write(to, "ab");
  File in(std::fopen(from.c_str(), "rb"), &std::fclose);
  if (!in) throw std::runtime_error("cannot read " + from.string());
  std::vector<char> buf(1 << 22);
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), in.get())) > 0;) {
    if (std::fwrite(buf.data(), 1, n, out.get()) != n) throw std::runtime_error("short write");
  }
}

// i % 13 cycles the stall slug through 0 to 12, so many reports share a diagnosis.
std::string report_text(const time::Date& d, int i) {
  char buf[1024];
  std::snprintf(
      buf, sizeof buf,
      "<!-- korvo_metadata\n{\n  \"as_of\": \"%sT06:00:00Z\",\n  \"period\": \"daily\",\n"
      "  \"diagnoses\": [\n    {\n      \"slug\": \"stall_%d\",\n      \"title\": \"Trade "
      "flow stall %d\",\n      \"priority\": \"P0\",\n      \"evidence_basis\": "
      "\"VERIFIED\"\n    }\n  ],\n  \"priorities\": {\n    \"stall_%d\": \"P0\"\n  }\n}\n"
      "-->\n# Veltrane Report -- %s daily\n\nSynthetic prior report %d.\n",
      time::iso_date(d).c_str(), i % 13, i % 13, i % 13, time::iso_date(d).c_str(), i);
  return buf;
}

}  // namespace

TargetRepo write_target_repo(const fs::path& root, const TargetRepoSpec& spec) {
  // Deletes whatever is at root first, so each run starts empty.
  fs::remove_all(root);
  TargetRepo repo{.root = fs::absolute(root)};
  const fs::path data = repo.root / "data/veltrane";
  for (const char* d : {"logs", "src", "data/pellam/recommendations", "data/pellam/cycles"}) {
    fs::create_directories(repo.root / d);
  }
  fs::create_directories(data / "lifecycles");
  fs::create_directories(data / "briefs/korvo");

  const std::int64_t now = time::now_utc().micros / time::kMicrosPerSecond;

  // The log: a quiet month, then a busy last day appended.
  repo.log = repo.root / "logs/target.log";
  // Example: 1 GiB at share 0.2 gives busy = 214748364 bytes (truncated), leaving 858993460 quiet
  // bytes.
  const auto busy =
      static_cast<std::uint64_t>(static_cast<double>(spec.log_bytes) * spec.busy_day_share);
  write_target_log(repo.log, {.bytes = spec.log_bytes - busy,
                              .end_epoch_seconds = now - 86400,
                              .span_days = 29,
                              .seed = spec.seed});
  // The busy day is written separately with the next seed, so its lines differ from the quiet
  // part, then appended and removed.
  const fs::path busy_part = repo.root / "logs/busy.part";
  write_target_log(
      busy_part, {.bytes = busy, .end_epoch_seconds = now, .span_days = 1, .seed = spec.seed + 1});
  append_file(repo.log, busy_part);
  fs::remove(busy_part);

  // Lifecycle events: an OPEN and a CLOSE per trade over the last 60 days, in 12 files.
  std::mt19937_64 rng(spec.seed);
  const int files = 12;
  std::vector<File> outs;
  for (int i = 0; i < files; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "trades-%02d.jsonl", i);
    repo.lifecycle_files.push_back(data / "lifecycles" / name);
    outs.push_back(open_write(repo.lifecycle_files.back()));
  }
  for (std::uint64_t e = 0; e < spec.lifecycle_events; ++e) {
    // Each event's time is drawn independently within the last 60 days, so a close may be stamped
    // before its open.
    const std::int64_t t = now - static_cast<std::int64_t>(rng() % (60 * 86400));
    const std::string stamp = time::format_stamp(time::Instant{t * time::kMicrosPerSecond});
    // Events go round-robin over the 12 files, so an OPEN (even e) and the CLOSE that follows it
    // (trade id e - 1) land in adjacent files.
    std::FILE* f = outs[e % files].get();
    if (e % 2 == 0) {
      std::fprintf(f,
                   "{\"event\": \"OPEN\", \"trade_id\": \"t%llu\", \"symbol\": \"SOL/USDT\", "
                   "\"timestamp\": \"%s\"}\n",
                   static_cast<unsigned long long>(e), stamp.c_str());
    } else {
      // rng() % 20001 spans 0 to 20000, so pnl runs from -90.00 to 110.00.
      const double pnl =
          static_cast<double>(static_cast<std::int64_t>(rng() % 20001) - 9000) / 100.0;
      std::fprintf(f,
                   "{\"event\": \"CLOSE\", \"trade_id\": \"t%llu\", \"pnl\": %.2f, "
                   "\"exit_reason\": \"tp\", \"timestamp\": \"%s\"}\n",
                   static_cast<unsigned long long>(e - 1), pnl, stamp.c_str());
    }
  }
  // Closing every handle here flushes the lifecycle files before the rest is written.
  outs.clear();

  // Tracked files.
  std::string tracked_toml = "tracked_files = [\n";
  std::string body(spec.tracked_file_bytes, 'x');
  // A newline at every 64th byte, starting at the first, gives the body short lines.
  for (std::uint64_t i = 0; i < body.size(); i += 64) body[i] = '\n';
  for (std::uint64_t i = 0; i < spec.tracked_files; ++i) {
    char name[48];
    // Files are spread over 50 directories by i % 50; file 123 becomes src/mod23/file_000123.py.
    std::snprintf(name, sizeof name, "src/mod%02llu/file_%06llu.py",
                  static_cast<unsigned long long>(i % 50), static_cast<unsigned long long>(i));
    const fs::path p = repo.root / name;
    fs::create_directories(p.parent_path());
    File f = open_write(p);
    std::fprintf(f.get(), "# %llu\n", static_cast<unsigned long long>(i));
    std::fwrite(body.data(), 1, body.size(), f.get());
    repo.tracked_files.push_back(p);
    tracked_toml += "  \"" + std::string(name) + "\",\n";
  }
  tracked_toml += "]\n";

  // Prior reports, one per day going back.
  const std::int64_t today = time::days_from_civil(time::local_today());
  // Report i is dated i + 1 days before today's local date, so the newest is yesterday's.
  for (std::uint64_t i = 0; i < spec.prior_reports; ++i) {
    const time::Date d = time::civil_from_days(today - 1 - static_cast<std::int64_t>(i));
    file::write_whole(data / "briefs/korvo" / (time::iso_date(d) + "-daily.md"),
                      report_text(d, static_cast<int>(i)));
  }

  file::write_whole(repo.root / "VERSION", "9.9.9\n");
  file::write_whole(repo.root / "CHANGELOG.md",
                    "# Changelog\n\n## 9.9.9\n- fix: trade flow stall 3\n");
  file::write_whole(repo.root / ".env", "PELLAM_BACKFILL_ENABLED=true\n");
  file::write_whole(repo.root / "data/pellam/recommendations/active.jsonl",
                    "{\"a\": 1}\n{\"b\": 2}\n");
  // 500 cycle snapshots, one per 300 s going back from now, named by their UTC time.
  for (int i = 0; i < 500; ++i) {
    const auto t = time::Instant{(now - i * 300) * time::kMicrosPerSecond};
    file::write_whole(
        repo.root / "data/pellam/cycles" / (time::format_utc(t, "%Y%m%d_%H%M%S") + "_c.json"),
        "{}\n");
  }

  // The config sits beside the root, named after its last component, and lists the tracked paths
  // relative to the root.
  repo.config = repo.root.parent_path() / (repo.root.filename().string() + ".toml");
  file::write_whole(repo.config,
                    "repo_root = \"" + repo.root.string() + "\"\nlog_globs = [\"logs/*.log\"]\n" +
                        tracked_toml +
                        "env_allowlist = [\"PELLAM_BACKFILL_ENABLED\"]\n"
                        "[llm]\napi_key_env = \"VELTRANE_BENCH_KEY\"\n"
                        "[[deadlines]]\nkey = \"renewal\"\nkind = \"monthly\"\nday_of_month = 1\n");
  return repo;
}

}  // namespace veltrane::bench
