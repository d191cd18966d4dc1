#pragma once
// One whole scan cycle: evidence, analysis, priority gates, report, snapshot and push.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrane/base/time.h"
#include "veltrane/base/value.h"
#include "veltrane/config.h"
#include "veltrane/llm.h"

namespace veltrane::engine {

namespace fs = std::filesystem;

// The tracked files when the caller names none.
inline constexpr std::string_view LAYER1_FILES[] = {"VERSION", "CHANGELOG.md"};

// (title, body) -> result record.
using PushFn = std::function<Value(const std::string& title, const std::string& body)>;

struct CycleOptions {
  llm::LLMFn llm_fn;
  PushFn push_fn;
  // Data directory; repo_root/data/veltrane when absent. Used as given (relative to the working
  // directory), as is log_path.
  std::optional<fs::path> output_dir{};
  // The target's log; repo_root/logs/veltrane.log when absent.
  std::optional<fs::path> log_path{};
  // Absent: LAYER1_FILES. An empty list tracks nothing.
  std::optional<std::vector<std::string>> tracked_files{};
  // Absent: the repository's CHANGELOG.md.
  std::optional<std::string> changelog_text{};
  std::optional<std::vector<config::DeadlineEntry>> deadline_entries{};
  // Absent: the analysis's built-in prompt.
  std::optional<std::string> system_prompt{};
  // Absent: the scanner's built-in allow-list. An empty list reads no flag.
  std::optional<std::vector<std::string>> env_allowlist{};
};

// Runs one cycle and returns its CycleResult. Only the ledger read, the source probes, the
// ledger layer and the presentation step are fail-soft; any other failure propagates, leaving
// on disk what was written before it (the report is replaced atomically, the snapshot is saved
// after the report and before any push).
Value run_korvo_cycle(const fs::path& repo_root, const time::Date& ref_date,
                      std::string_view period, const CycleOptions& options);

}  // namespace veltrane::engine
