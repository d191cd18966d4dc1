/*
 * Picks the one-line headline for the legacy push by checking cases in priority order and
 * returning the first that applies. required and figure read fields strictly: a missing required
 * key raises KeyError and a figure of a non-numeric kind raises TypeError, while the optional
 * fields fall back to defaults.
 */
#include "veltrane/engine/headline.h"

#include <string_view>

#include "veltrane/base/error.h"
#include "veltrane/base/number.h"
#include "veltrane/base/text.h"

namespace veltrane::engine::detail {

namespace {

const Value& required(const Value& record, std::string_view key) {
  // A record that is not an object counts as missing the key.
  if (record.is_object()) {
    auto it = record.find(key);
    if (it != record.end()) return *it;
  }
  throw KeyError(quote(key));
}

// The figures of the performance line: a missing one is 0, anything but a number is refused.
double figure(const Value& perf, std::string_view key) {
  auto it = perf.find(key);
  if (it == perf.end()) return 0.0;
  // Booleans are accepted alongside numbers; text or maps are refused.
  if (it->is_number() || it->is_boolean()) return to_float(*it);
  throw TypeError(std::string("must be real number, not ") + kind_name(*it));
}

}  // namespace

std::string headline(const Value& scanner_output, bool llm_ok, const Value& qv_prompts) {
  static const Value kNoDeadlines = Value::array();
  static const Value kNoPerformance = Value::object();
  auto deadlines_it = scanner_output.find("deadlines");
  const Value& deadlines = deadlines_it != scanner_output.end() ? *deadlines_it : kNoDeadlines;
  // Records are checked in order and the first expired or critical one wins. A record without a
  // tier raises before any later record is looked at.
  for (const Value& record : deadlines) {
    const Value& tier = required(record, "tier");
    if (tier != "expired" && tier != "critical") continue;
    // Example: tier critical, key "tax", 3 days, action "file return" gives "[CRITICAL] tax: 3d --
    // file return".
    return "[" + text::upper(to_text(tier)) + "] " + to_text(required(record, "key")) + ": " +
           to_text(required(record, "days_remaining")) + "d -- " +
           to_text(required(record, "action"));
  }

  if (!llm_ok) return "Veltrane analysis DEGRADED (LLM unavailable). Status data only.";

  if (!qv_prompts.empty()) {
    return std::to_string(qv_prompts.size()) + " P0 fix(es) proposed. Review the Veltrane report.";
  }

  auto perf_it = scanner_output.find("performance");
  const Value& perf = perf_it != scanner_output.end() ? *perf_it : kNoPerformance;
  auto available = perf.find("available");
  // Only a boolean false triggers this line; a missing or non-boolean available falls through to
  // the figures.
  if (available != perf.end() && available->is_boolean() && !available->get<bool>()) {
    return "Veltrane: honest P&L basis unavailable this run (dashboard layer).";
  }
  auto trades = perf.find("closed_trades");
  const std::string closed_trades = trades != perf.end() ? to_text(*trades) : "0";
  // Example: closed_trades 12, net_pnl 12.5, win_rate 0.55 gives "12 closed trades, $12.50 net,
  // 55% win rate."
  return closed_trades + " closed trades, $" + number::format_fixed(figure(perf, "net_pnl"), 2) +
         " net, " + number::format_fixed(figure(perf, "win_rate") * 100, 0) + "% win rate.";
}

}  // namespace veltrane::engine::detail
