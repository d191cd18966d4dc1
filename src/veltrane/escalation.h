#pragma once
// Risk gates over the model's priorities: urgent items are capped on a small or one-sided
// reconciled sample, and edge-type conclusions are relabelled under their own, higher floor.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "veltrane/base/value.h"

namespace veltrane::escalation {

// Below this many closed trades in the sample window every P0 or P1 is capped.
inline constexpr std::int64_t MIN_SAMPLE_FLOOR = 10;
// Exclusive upper end of the band [MIN_SAMPLE_FLOOR, ONE_SIDED_SAMPLE_MAX) in which a one-sided
// move caps.
inline constexpr std::int64_t ONE_SIDED_SAMPLE_MAX = 20;
// Default floor below which edge-type diagnoses are relabelled P3.
inline constexpr std::int64_t EDGE_SAMPLE_FLOOR = 20;
// Setting that overrides EDGE_SAMPLE_FLOOR.
inline constexpr std::string_view EDGE_SAMPLE_FLOOR_SETTING = "PELLAM_KORVO_EDGE_SAMPLE_FLOOR";

struct CapOptions {
  std::int64_t min_sample = MIN_SAMPLE_FLOOR;
  std::int64_t one_sided_max = ONE_SIDED_SAMPLE_MAX;
  // Label of the window whose n is the sample.
  std::string window = "7d";
  // slug -> reason text; gains one entry per capped slug (replacing an earlier one).
  Value* reasons_out = nullptr;
};

// A new priorities map (slug -> label, same order) with every P0/P1 (any letter case) capped to
// P2 when the sample is below min_sample, or in the one-sided band with a one-sided 7d-vs-30d
// move. Logs one KORVO_ESCALATION_CAPPED line per capped item. `perf_windows` maps window label
// to PerfWindow; null or empty counts as no trades.
Value cap_priorities(const Value& priorities, const Value& perf_windows,
                     const CapOptions& options = {});

struct OneSidedOptions {
  std::string recent = "7d";
  std::string baseline = "30d";
  double rel_tol = 0.05;
};

// True when exactly one of avg_win and avg_loss moved from the baseline to the recent window.
// A window whose averages do not read as numbers shows no move (logged once, as a WARNING).
bool is_one_sided_move(const Value& perf_windows, const OneSidedOptions& options = {});

struct SuppressOptions {
  // The floor, converted as a whole number (throws when it does not convert); null reads the
  // setting, then EDGE_SAMPLE_FLOOR.
  Value sample_floor = nullptr;
  std::string window = "7d";
  Value* reasons_out = nullptr;
};

// Below the edge floor, relabels every edge-type slug of `priorities` "P3" in place, writes its
// reason, marks the last diagnosis record bearing the slug (priority, cap_reason,
// insufficient_sample) and logs one KORVO_EDGE_SUPPRESSED line per slug. Returns the slugs
// suppressed. `diagnoses` is a list of DiagRecord maps (or null).
std::set<std::string> suppress_edge_compression_insufficient_sample(
    Value& diagnoses, Value& priorities, const Value& perf_windows,
    const SuppressOptions& options = {});
std::set<std::string> suppress_edge_compression_insufficient_sample(
    std::vector<Value>& diagnoses, Value& priorities, const Value& perf_windows,
    const SuppressOptions& options = {});

namespace detail {

inline constexpr std::string_view CAP_TIER = "P2";
inline constexpr std::string_view EDGE_SUPPRESS_TIER = "P3";
inline constexpr std::string_view EDGE_SLUG_MARKERS[] = {"edge_compression", "sizing_collapse",
                                                         "sizing_compression"};

// n of one window as an integer; missing or unconvertible counts as 0.
std::int64_t window_sample(const Value& perf_windows, std::string_view window);
// "P0".."P3" (any letter case) as 0..3, anything else 99; throws TypeError for a label that is
// neither text nor null.
int rank(const Value& label);
bool is_above_p2(const Value& label);
bool is_edge_diagnosis(const Value& slug);
// The setting PELLAM_KORVO_EDGE_SAMPLE_FLOOR as a whole number, read afresh on every call, or
// EDGE_SAMPLE_FLOOR when it is missing or unusable.
std::int64_t edge_sample_floor();

}  // namespace detail

}  // namespace veltrane::escalation
