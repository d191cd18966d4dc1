#pragma once
// The status record of one cycle: open positions, reconciled 24-hour figures and display
// windows, log-health counters and verdict, cycle count, trade flow and source probes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "veltrane/base/value.h"

namespace veltrane::engine::detail {

struct BuildStatusOptions {
  Value honest_perf = nullptr;  // HonestPerformance; null when absent
  std::string as_of;            // the cycle's stamp; only used to count cycles
  std::optional<std::int64_t> cycles_24h = std::nullopt;  // counted when not given
};

// The 21-key StatusRecord. Reads <repo_root>/data/pellam/recommendations/active.jsonl for the
// number of open positions (non-blank lines).
Value build_status(const std::filesystem::path& repo_root, const Value& log_health,
                   const Value& trade_flow, const Value& source_health_results,
                   const BuildStatusOptions& options = {});

// A shallow copy of `honest_perf` whose windows are gated for display when it is available; an
// empty map for a null or empty record. The input is not changed.
Value gated_honest_perf(const Value& honest_perf);

}  // namespace veltrane::engine::detail
