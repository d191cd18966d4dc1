/*
 * Two gates over a priorities map (slug -> label), both driven by the per-window performance
 * records in `perf_windows`. cap_priorities returns a new map in which P0/P1 labels become P2 when
 * the chosen window's n is below min_sample, or when n lies in [min_sample, one_sided_max) and
 * is_one_sided_move sees exactly one of avg_win/avg_loss move between 7d and 30d. Both suppression
 * entry points collect pointers to the diagnosis records and pass them to suppress. Below the edge
 * floor, suppress relabels edge-type slugs P3 in place, both in `priorities` and in the last
 * record bearing each slug. Reasons go to the caller's reasons_out map when one is given,
 * otherwise into a local map that is dropped.
 */
#include "veltrane/escalation.h"

#include <cmath>
#include <map>
#include <optional>

#include "veltrane/adapters/adapters.h"
#include "veltrane/base/error.h"
#include "veltrane/base/log.h"
#include "veltrane/base/text.h"

namespace veltrane::escalation {

namespace {

const log::Logger& logger() {
  static const log::Logger instance("veltrane.escalation");
  return instance;
}

// The record under a label; a missing label, a null and anything that is not a map read as an
// empty record.
const Value& window_record(const Value& perf_windows, std::string_view label) {
  // One static empty map is handed out by reference, so callers never hold a reference to a
  // temporary.
  static const Value kEmpty = Value::object();
  if (!perf_windows.is_object()) return kEmpty;
  const auto it = perf_windows.find(label);
  if (it == perf_windows.end() || !it->is_object()) return kEmpty;
  return *it;
}

// An average as a real; a false value is 0.0, and a value that is no number (such as the
// display marker of a gated window) gives nullopt.
std::optional<double> average(const Value& record, const char* key) {
  const auto it = record.find(key);
  // A false value (0, null, empty text) reads as 0.0, not as unreadable; only a true value that is
  // not a number, such as the INSUFFICIENT_SAMPLE text, makes try_float give nullopt.
  if (it == record.end() || !truthy(*it)) return 0.0;
  return try_float(*it);
}

// A relative change means nothing against a zero baseline, so there any nonzero recent value
// counts as a move. Otherwise, with baseline 100 and rel_tol 0.05, recent 104 (0.04) has not moved
// and recent 106 (0.06) has.
bool moved(double recent, double baseline, double rel_tol) {
  if (std::fabs(baseline) < 1e-9) return std::fabs(recent) > 1e-9;
  return std::fabs(recent - baseline) / std::fabs(baseline) > rel_tol;
}

std::string label_text(const Value& label) { return label.is_null() ? "" : to_text(label); }

std::set<std::string> suppress(const std::vector<Value*>& records, Value& priorities,
                               const Value& perf_windows, const SuppressOptions& options) {
  // A null floor reads the setting afresh on every call, falling back to EDGE_SAMPLE_FLOOR.
  const std::int64_t floor =
      options.sample_floor.is_null() ? detail::edge_sample_floor() : to_int(options.sample_floor);
  Value local_reasons = Value::object();
  Value& reasons = options.reasons_out != nullptr ? *options.reasons_out : local_reasons;
  const std::int64_t sample = detail::window_sample(perf_windows, options.window);

  std::set<std::string> suppressed;
  // At or above the floor nothing is changed, and the records are not even type-checked.
  if (sample >= floor) return suppressed;

  // The last record bearing a slug is the one the cycle reports.
  std::map<std::string, Value*> by_slug;
  // Later records overwrite earlier ones in by_slug, so the last record with a slug wins. A
  // non-map record throws before any priority has been touched.
  for (Value* rec : records) {
    if (!rec->is_object()) throw TypeError("diagnosis must be a map, not " + kind_name(*rec));
    const auto slug = rec->find("slug");
    if (slug != rec->end() && slug->is_string() && !slug->get_ref<const std::string&>().empty()) {
      by_slug[slug->get<std::string>()] = rec;
    }
  }

  // Records are checked first; priorities that are not a map then suppress nothing.
  if (!priorities.is_object()) return suppressed;
  // The loop writes into `priorities`, so it walks a copy of the keys rather than the items of the
  // map it changes.
  std::vector<std::string> slugs;
  for (const auto& [slug, label] : priorities.items()) slugs.push_back(slug);
  for (const std::string& slug : slugs) {
    if (!detail::is_edge_diagnosis(slug)) continue;
    suppressed.insert(slug);
    // The relabel ignores the current label, so a P0 drops to P3 just as a P2 does.
    priorities[slug] = std::string(detail::EDGE_SUPPRESS_TIER);
    const std::string reason = "insufficient_sample: only " + std::to_string(sample) +
                               " closed trades in " + options.window + " (floor " +
                               std::to_string(floor) +
                               "); edge-compression conclusion suppressed (relabelled " +
                               std::string(detail::EDGE_SUPPRESS_TIER) + ")";
    reasons[slug] = reason;
    // A slug with no diagnosis record only changes in `priorities` and `reasons`.
    if (const auto it = by_slug.find(slug); it != by_slug.end()) {
      Value& rec = *it->second;
      rec["priority"] = std::string(detail::EDGE_SUPPRESS_TIER);
      rec["cap_reason"] = reason;
      rec["insufficient_sample"] = true;
    }
    logger().info("KORVO_EDGE_SUPPRESSED diag=" + repr(Value(slug)) +
                  " reason=insufficient_sample n_" + options.window + "=" + std::to_string(sample) +
                  " floor=" + std::to_string(floor));
  }
  return suppressed;
}

}  // namespace

namespace detail {

std::int64_t window_sample(const Value& perf_windows, std::string_view window) {
  const Value& record = window_record(perf_windows, window);
  const auto n = record.find("n");
  // A missing or false n (0, null) is a sample of 0, and so is an n that to_int cannot convert.
  if (n == record.end() || !truthy(*n)) return 0;
  try {
    return to_int(*n);
  } catch (const Error&) {
    return 0;
  }
}

int rank(const Value& label) {
  if (!label.is_null() && !label.is_string()) {
    throw TypeError("priority must be text, not " + kind_name(label));
  }
  const std::string upper = text::upper(label_text(label));
  // Only two-character labels qualify: "p1" ranks 1, while "P4", "P10" and a null (empty text) all
  // rank 99.
  if (upper.size() == 2 && upper[0] == 'P' && upper[1] >= '0' && upper[1] <= '3') {
    return upper[1] - '0';
  }
  return 99;
}

// Only P0 and P1 rank below P2's 2; unknown labels (99) are never above P2.
bool is_above_p2(const Value& label) { return rank(label) < rank(std::string(CAP_TIER)); }

bool is_edge_diagnosis(const Value& slug) {
  // Matching is case-insensitive on substrings: a slug such as "Edge_Compression_7d" is edge-type.
  const std::string lowered = text::lower(label_text(slug));
  for (std::string_view marker : EDGE_SLUG_MARKERS) {
    if (lowered.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::int64_t edge_sample_floor() {
  const auto settings = adapters::active_settings();
  // A missing or unusable setting falls back to EDGE_SAMPLE_FLOOR.
  return adapters::setting_as_whole_number(settings->get(EDGE_SAMPLE_FLOOR_SETTING))
      .value_or(EDGE_SAMPLE_FLOOR);
}

}  // namespace detail

bool is_one_sided_move(const Value& perf_windows, const OneSidedOptions& options) {
  const Value& recent = window_record(perf_windows, options.recent);
  const Value& baseline = window_record(perf_windows, options.baseline);
  // A window that is missing, not a map or an empty map shows no move.
  if (recent.empty() || baseline.empty()) return false;

  const auto recent_win = average(recent, "avg_win");
  const auto recent_loss = average(recent, "avg_loss");
  const auto baseline_win = average(baseline, "avg_win");
  const auto baseline_loss = average(baseline, "avg_loss");
  // Gated display copies or a faulty provider can put text where a figure should stand; that
  // proves no move, and must not take the cycle down with it.
  if (!recent_win || !recent_loss || !baseline_win || !baseline_loss) {
    // When both windows are unreadable, the warning names only the recent one.
    const std::string& unreadable = !recent_win || !recent_loss ? options.recent : options.baseline;
    logger().warning("KORVO_ESCALATION one-sided test skipped: window " + unreadable +
                     " has avg_win/avg_loss that are not numbers; no one-sided move assumed");
    return false;
  }
  const bool win_moved = moved(*recent_win, *baseline_win, options.rel_tol);
  const bool loss_moved = moved(*recent_loss, *baseline_loss, options.rel_tol);
  // A move of both averages, or of neither, is not one-sided. Example: win 50->60 and loss
  // -40->-41 (2.5%) is one-sided at the default rel_tol.
  return win_moved != loss_moved;
}

Value cap_priorities(const Value& priorities, const Value& perf_windows,
                     const CapOptions& options) {
  Value local_reasons = Value::object();
  Value& reasons = options.reasons_out != nullptr ? *options.reasons_out : local_reasons;
  Value capped = Value::object();
  // An empty or non-map input returns an empty map and leaves reasons_out untouched.
  if (!priorities.is_object() || priorities.empty()) return capped;

  const std::int64_t sample = detail::window_sample(perf_windows, options.window);
  // With the defaults, n = 15 is in the band, n = 5 is under the floor and n = 20 is in neither,
  // so nothing is capped.
  const bool in_band = options.min_sample <= sample && sample < options.one_sided_max;
  // The one-sided test runs only inside the band, so its warning is never logged outside it, and
  // it always compares its default 7d and 30d windows, whatever options.window is.
  const bool one_sided = in_band && is_one_sided_move(perf_windows);
  const std::string tier(detail::CAP_TIER);

  for (const auto& [slug, label] : priorities.items()) {
    // rank throws TypeError for a label that is neither text nor null. By then reasons_out may
    // already hold entries for the slugs before it.
    if (!detail::is_above_p2(label)) {
      capped[slug] = label;
      continue;
    }
    const std::string was = label_text(label);
    // The sample floor is tested before the one-sided move, so the reason logged below the floor
    // is always sample_floor.
    if (sample < options.min_sample) {
      capped[slug] = tier;
      reasons[slug] = "small-sample noise -- watch: only " + std::to_string(sample) +
                      " closed trades in " + options.window + " (floor " +
                      std::to_string(options.min_sample) + "); capped " + was + "->" + tier;
      logger().info("KORVO_ESCALATION_CAPPED diag=" + repr(Value(slug)) + " " + was + "->" + tier +
                    " reason=sample_floor n_" + options.window + "=" + std::to_string(sample) +
                    " floor=" + std::to_string(options.min_sample));
    } else if (one_sided) {
      capped[slug] = tier;
      reasons[slug] =
          "small-sample noise -- watch: one-sided move (only one of avg_win/avg_loss changed) on " +
          std::to_string(sample) + " " + options.window + " trades (< " +
          std::to_string(options.one_sided_max) + "); capped " + was + "->" + tier;
      logger().info("KORVO_ESCALATION_CAPPED diag=" + repr(Value(slug)) + " " + was + "->" + tier +
                    " reason=one_sided n_" + options.window + "=" + std::to_string(sample) +
                    " band=[" + std::to_string(options.min_sample) + "," +
                    std::to_string(options.one_sided_max) + ")");
    } else {
      capped[slug] = label;
    }
  }
  return capped;
}

std::set<std::string> suppress_edge_compression_insufficient_sample(
    Value& diagnoses, Value& priorities, const Value& perf_windows,
    const SuppressOptions& options) {
  std::vector<Value*> records;
  // Null diagnoses give no records, but the slugs in `priorities` are still suppressed.
  if (diagnoses.is_array()) {
    for (Value& rec : diagnoses) records.push_back(&rec);
  } else if (!diagnoses.is_null()) {
    throw TypeError("diagnoses must be a list, not " + kind_name(diagnoses));
  }
  return suppress(records, priorities, perf_windows, options);
}

std::set<std::string> suppress_edge_compression_insufficient_sample(
    std::vector<Value>& diagnoses, Value& priorities, const Value& perf_windows,
    const SuppressOptions& options) {
  std::vector<Value*> records;
  for (Value& rec : diagnoses) records.push_back(&rec);
  return suppress(records, priorities, perf_windows, options);
}

}  // namespace veltrane::escalation
