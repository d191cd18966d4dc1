#pragma once
// Condenses the target's log into the log-health record: fault counts of the 24 hours before
// the cycle's reference time, the current failure streaks, the last bear counts and the
// system-health verdict over them.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "veltrane/base/time.h"
#include "veltrane/base/value.h"
#include "veltrane/scanner/system_health.h"

namespace veltrane::scanner {

// {system_health, system_health_reason, bear_count_raw, bear_count_effective, errors_24h,
//  warnings_24h, criticals_24h, llm_fallbacks_24h, cycle_failures_24h, cycle_failure_streak,
//  main_loop_error_streak, data_quality, resilience_engaged}
using LogHealthRecord = Value;

struct LogHealthOptions {
  std::string as_of;  // ISO 8601; unreadable means no window: every line counts
};

// A missing log, or a path naming a directory, gives the default record ("unknown"). Other
// failures to open or read the file are raised.
LogHealthRecord read_log_health(const std::filesystem::path& log_path,
                                const LogHealthOptions& options);

namespace detail {

// The "%Y-%m-%d %H:%M:%S" stamp at the start of a line, as UTC; nullopt when the line has none
// or it is not a real date and time.
std::optional<time::Instant> parse_log_ts(std::string_view line);
bool is_benign_log_line(std::string_view line);

LogHealthRecord default_log_health_record();

// The value of a run of Unicode decimal digits; nullopt when it does not fit an int64.
std::optional<std::int64_t> decimal_digits_value(std::string_view digits);

// read_log_health with a chosen read-block size, so that tests can put block edges anywhere.
LogHealthRecord read_log_health_blocks(const std::filesystem::path& log_path,
                                       const LogHealthOptions& options, std::size_t block_size);

// The widest vector instructions the block reader may use where the processor has them: 2 for
// AVX-512, 1 for AVX2, 0 for neither. Tests lower it to run every path on one machine.
void set_vector_width_limit(int limit);

// Plain reading of the whole file with every pattern applied to every line; slow, kept to check
// the block reader against.
LogHealthRecord read_log_health_reference(const std::filesystem::path& log_path,
                                          const LogHealthOptions& options);

}  // namespace detail
}  // namespace veltrane::scanner
