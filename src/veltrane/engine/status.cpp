/*
 * Assembles one cycle's status map from the target's files, the log health, the trade-flow
 * verdict, the source-health results and optional reconciled performance. build_status counts open
 * positions from the recommendation file and takes the 24-hour cycle count from the options, or
 * counts cycle files when none is given. It then gates the reconciled windows for display and
 * copies the log-health counters with fixed fallbacks. gated_honest_perf makes the gated copy of
 * the reconciled record that goes under "honest_performance".
 */
#include "veltrane/engine/status.h"

#include <optional>
#include <string_view>

#include "veltrane/base/error.h"
#include "veltrane/base/file.h"
#include "veltrane/base/text.h"
#include "veltrane/engine/health.h"
#include "veltrane/engine/utils.h"
#include "veltrane/honest_pnl.h"

namespace veltrane::engine::detail {

namespace {

// Non-blank lines of the target's open-recommendation file. The target may be writing the file
// while we count, so bad bytes are replaced rather than fatal, and a file that cannot be read
// at all counts no position instead of ending the cycle. A replaced byte is never white space
// nor a line break, so the raw lines count as the replaced ones would.
std::int64_t count_active_positions(const fs::path& repo_root) {
  // The path is fixed under the repository root; no other file is consulted.
  const fs::path path = repo_root / "data" / "pellam" / "recommendations" / "active.jsonl";
  std::int64_t count = 0;
  try {
    // Lines split at any Unicode line break, not only "\n".
    file::LineReader lines(path, {.breaks = text::LineBreaks::kUnicode});
    while (const std::optional<std::string_view> line = lines.next()) {
      // White-space-only lines are not counted: "a\n\n  \nb" counts 2.
      if (!text::strip(*line).empty()) ++count;
    }
  } catch (const FileNotFoundError&) {
    // A missing file is the normal "no positions" case and returns 0 without a warning; any other
    // OS error is logged as a warning before returning 0.
    return 0;
  } catch (const OSError& e) {
    logger().warning(std::string("Korvo: open recommendations unreadable, counting 0 active "
                                 "positions: ") +
                     e.what());
    return 0;
  }
  return count;
}

// Returns a reference to either the entry or the fallback, so the fallback must outlive that
// reference. This is why the fallbacks held across statements below are static.
const Value& entry_or(const Value& map, std::string_view key, const Value& fallback) {
  auto it = map.find(key);
  return it == map.end() ? fallback : *it;
}

void require_map(const Value& v, std::string_view what) {
  if (!v.is_object()) throw TypeError(std::string(what) + " must be a map, not " + kind_name(v));
}

}  // namespace

Value build_status(const fs::path& repo_root, const Value& log_health, const Value& trade_flow,
                   const Value& source_health_results, const BuildStatusOptions& options) {
  // log_health must be a map. honest_perf is checked only when truthy, so null or an empty value
  // means no reconciled performance.
  require_map(log_health, "log health");
  const Value& honest_perf = options.honest_perf;
  if (truthy(honest_perf)) require_map(honest_perf, "reconciled performance");

  const std::int64_t active_positions = count_active_positions(repo_root);
  // A cycle count set in the options wins even when it is 0; files are counted only when none is
  // set.
  const std::int64_t cycles_24h = options.cycles_24h
                                      ? *options.cycles_24h
                                      : count_cycles_24h(repo_root, {.as_of = options.as_of});

  Value windows = Value::object();
  // Windows are taken only from an available record; otherwise an empty map is gated, so every
  // 24-hour figure falls back.
  if (truthy(honest_perf) && truthy(entry_or(honest_perf, "available", nullptr))) {
    windows = entry_or(honest_perf, "windows", Value::object());
  }
  Value perf_windows = honest_pnl::gate_windows_for_render(windows);
  // Static so that `day` can keep referring to it after this statement.
  static const Value kNoWindow = Value::object();
  // With no "24h" window, trades, net P&L and win rate for 24 hours all fall back to 0.
  const Value& day = entry_or(perf_windows, "24h", kNoWindow);

  static const Value kZero = 0;
  static const Value kUnknown = "unknown";
  static const Value kEmptyText = "";
  auto health = [&](std::string_view key, const Value& fallback) -> const Value& {
    return entry_or(log_health, key, fallback);
  };

  Value status = Value::object();
  status["active_positions"] = active_positions;
  status["trades_24h"] = entry_or(day, "n", kZero);
  status["net_pnl_24h"] = entry_or(day, "net_pnl", kZero);
  status["win_rate_24h"] = entry_or(day, "win_rate", kZero);
  status["perf_windows"] = std::move(perf_windows);
  status["bear_count_raw"] = health("bear_count_raw", kZero);
  status["bear_count_effective"] = health("bear_count_effective", kZero);
  status["cycles_24h"] = cycles_24h;
  status["system_health"] = health("system_health", kUnknown);
  status["system_health_reason"] = health("system_health_reason", kEmptyText);
  status["errors_24h"] = health("errors_24h", kZero);
  status["warnings_24h"] = health("warnings_24h", kZero);
  status["llm_fallbacks_24h"] = health("llm_fallbacks_24h", kZero);
  status["cycle_failures_24h"] = health("cycle_failures_24h", kZero);
  status["cycle_failure_streak"] = health("cycle_failure_streak", kZero);
  status["main_loop_error_streak"] = health("main_loop_error_streak", kZero);
  status["data_quality"] = health("data_quality", kZero);
  status["resilience_engaged"] = health("resilience_engaged", kZero);
  // Trade flow and source health are stored exactly as passed in.
  status["trade_flow_health"] = trade_flow;
  status["source_health"] = source_health_results;
  status["honest_performance"] = gated_honest_perf(honest_perf);
  return status;
}

Value gated_honest_perf(const Value& honest_perf) {
  // A falsy input gives an empty map, and a truthy non-map throws TypeError.
  if (!truthy(honest_perf)) return Value::object();
  require_map(honest_perf, "reconciled performance");
  Value copy = honest_perf;
  auto windows = honest_perf.find("windows");
  // Windows are replaced only when the record is available and its windows are a map; otherwise
  // the copy matches the input.
  if (truthy(entry_or(honest_perf, "available", nullptr)) && windows != honest_perf.end() &&
      windows->is_object()) {
    copy["windows"] = honest_pnl::gate_windows_for_render(*windows);
  }
  return copy;
}

}  // namespace veltrane::engine::detail
