#pragma once
// Synthetic target logs in the target's line format, for the log-health benchmark.
#include <cstdint>
#include <filesystem>
#include <string>

namespace veltrane::bench {

enum class LogShape {
  kMixed,        // mostly INFO lines, some WARNING and ERROR, the phrases the reader looks for
  kErrorHeavy,   // every line an ERROR or CRITICAL line with a failure or fallback phrase
  kInvalidUtf8,  // the mixed lines, each with bytes that do not decode
  kLongLines,    // stamped lines of about 1 MiB each (a logged payload)
  kOneLine,      // a single stamped line of `bytes` bytes without a line break
};

struct TargetLogSpec {
  LogShape shape = LogShape::kMixed;
  std::uint64_t bytes = 100ull << 20;  // approximate size of the file
  // Stamp of the last line, as epoch seconds (UTC); lines are spread evenly over `span_days`
  // before it, so only the last 1/span_days of the file lies in a 24-hour window ending here.
  std::int64_t end_epoch_seconds = 1740916800;  // 2025-03-02T12:00:00Z
  double span_days = 30;
  std::uint64_t seed = 42;
};

void write_target_log(const std::filesystem::path& out, const TargetLogSpec& spec);

// The last line's stamp as "%Y-%m-%dT%H:%M:%SZ", for as_of.
std::string end_stamp(const TargetLogSpec& spec);

}  // namespace veltrane::bench
