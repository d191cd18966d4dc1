#pragma once
// Reconciled ("honest") trade performance: windows over the closed positions that a
// reconciliation provider supplies, never over raw lifecycle events, and the display copies that
// hide ratios computed from too few trades.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "veltrane/base/time.h"
#include "veltrane/base/value.h"

namespace veltrane::honest_pnl {

// A window with fewer trades than this shows its ratio fields as INSUFFICIENT_SAMPLE.
inline constexpr std::int64_t SAMPLE_FLOOR = 10;
inline constexpr std::string_view INSUFFICIENT_SAMPLE = "INSUFFICIENT_SAMPLE";

struct HonestOptions {
  // The anchor of every window: an ISO 8601 time (any value whose text form is one); null or
  // unreadable means now in UTC.
  Value as_of = nullptr;
};

// HonestPerformance: {available: false, reason} when no provider is registered or it fails,
// else {available, basis, reconciliation_delta, windows, closed_trades, wins, losses, win_rate,
// net_pnl, avg_win, avg_loss}. The windows map holds one PerfWindow {n, wins, losses, win_rate,
// avg_win, avg_loss, profit_factor, net_pnl} under "all_time", "30d", "7d" and "24h", ungated.
// No provider error escapes.
Value honest_performance(const std::filesystem::path& repo_root, const HonestOptions& options = {});

struct GateOptions {
  std::int64_t floor = SAMPLE_FLOOR;
};

// A copy of the window; when its n (a false value counts as 0) is below the floor, each ratio
// field it holds (win_rate, profit_factor, avg_win, avg_loss) becomes INSUFFICIENT_SAMPLE.
// Throws when the window is not a map or n does not convert to an integer.
Value gate_insufficient_sample(const Value& window, const GateOptions& options = {});
// Every window of the map gated the same way, labels in input order; null gives an empty map.
Value gate_windows_for_render(const Value& windows, const GateOptions& options = {});

namespace detail {

struct HonestWindow {
  std::string_view label;
  std::optional<std::int64_t> lookback_hours;  // none: no lower bound
};
inline constexpr std::array<HonestWindow, 4> HONEST_WINDOWS{{
    {"all_time", std::nullopt},
    {"30d", 720},
    {"7d", 168},
    {"24h", 24},
}};

time::DateTime parse_as_of(const Value& as_of);
// The record's closed_at, or none when it is missing, false or unreadable. Throws TypeError
// when it counts as true but is not text.
std::optional<time::DateTime> close_ts(const Value& rec);
// Throws TypeError when a close time and the anchor disagree on having a zone, or when a kept
// pnl is not a number.
Value aggregate_window(const std::vector<Value>& closed, const time::DateTime& anchor,
                       std::optional<std::int64_t> lookback_hours);

}  // namespace detail

}  // namespace veltrane::honest_pnl
