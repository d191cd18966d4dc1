#pragma once
// A large synthetic target repository for the whole-cycle benchmark: a big log whose last day is
// busy, many lifecycle events, many tracked files, many prior reports, and a configuration.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace veltrane::bench {

struct TargetRepoSpec {
  std::uint64_t log_bytes = 1ull << 30;
  // Share of the log's bytes stamped within the last 24 hours.
  double busy_day_share = 0.2;
  std::uint64_t lifecycle_events = 1000000;
  std::uint64_t tracked_files = 10000;
  std::uint64_t tracked_file_bytes = 2048;
  std::uint64_t prior_reports = 5000;
  std::uint64_t seed = 7;
};

struct TargetRepo {
  std::filesystem::path root{};
  std::filesystem::path config{};
  std::filesystem::path log{};
  std::vector<std::filesystem::path> lifecycle_files{};
  std::vector<std::filesystem::path> tracked_files{};
};

// Writes the repository under `root` (created; existing content is replaced) with the log ending
// now, and veltrane.toml beside it.
TargetRepo write_target_repo(const std::filesystem::path& root, const TargetRepoSpec& spec);

}  // namespace veltrane::bench
