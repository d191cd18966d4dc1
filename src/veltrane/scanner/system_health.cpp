/*
 * Turns the log window's fault counts into a "healthy", "degraded" or "unhealthy" verdict with a
 * readable reason, and classifies event rates over cycle exposure. classify_system_health asks
 * health_outcome_thresholds on every call for the absolute error floor and the streak limit, which
 * come from the active settings provider over defaults of 12 and 6. health_thresholds builds the
 * rate map from fixed defaults that settings may override. The formatting helpers render counts as
 * percentages of cycles for reason texts.
 */
#include "veltrane/scanner/system_health.h"

#include <toml++/toml.h>

#include <exception>
#include <vector>

#include "veltrane/adapters/adapters.h"
#include "veltrane/base/number.h"
#include "veltrane/base/text.h"

namespace veltrane::scanner {
namespace {

// Real-number reading of a setting: a real unchanged, an integer or a flag as a real, a text that
// spells a real number; anything else is unusable.
std::optional<double> setting_as_real(const toml::node* node) {
  // A null node is an absent setting, which keeps the caller's default.
  if (node == nullptr) return std::nullopt;
  if (auto v = node->as_floating_point()) return v->get();
  if (auto v = node->as_integer()) return static_cast<double>(v->get());
  if (auto v = node->as_boolean()) return v->get() ? 1.0 : 0.0;
  if (auto v = node->as_string()) return number::parse_real(v->get());
  return std::nullopt;
}

std::string str(std::int64_t n) { return std::to_string(n); }

}  // namespace

namespace detail {

OutcomeThresholds health_outcome_thresholds() {
  OutcomeThresholds t;
  // A provider that fails while being read ends the reading; what was read so far stays.
  try {
    auto settings = adapters::active_settings();
    if (auto k = adapters::setting_as_whole_number(
            settings->get("PELLAM_KORVO_HEALTH_ERROR_OUTCOME_WARN"))) {
      t.k_warn = *k;
    }
    // The specific streak setting wins; the kill setting is consulted only when that one is absent
    // or not a whole number.
    auto m = adapters::setting_as_whole_number(
        settings->get("PELLAM_KORVO_HEALTH_CYCLE_FAILURE_STREAK_UNHEALTHY"));
    if (!m) m = adapters::setting_as_whole_number(settings->get("PELLAM_CONSECUTIVE_FAILURE_KILL"));
    if (m) t.m_streak = *m;
  } catch (...) {
  }
  // Clamped after the try so that zero or negative settings also end up at 1. With m_streak 0, the
  // test streak >= 0 would make every verdict unhealthy.
  if (t.k_warn < 1) t.k_warn = 1;
  if (t.m_streak < 1) t.m_streak = 1;
  return t;
}

Value health_thresholds() {
  Value out = Value::object();
  out["rate_min_count"] = 5;
  out["err_warn_rate"] = 0.05;
  out["err_crit_rate"] = 0.1;
  out["cycfail_warn_rate"] = 0.05;
  out["cycfail_crit_rate"] = 0.1;
  out["fallback_warn_rate"] = 0.05;
  out["fallback_crit_rate"] = 0.1;
  out["warn_warn_rate"] = 0.3;
  out["warn_crit_rate"] = 1.0;

  // warn_crit_rate has no setting here, so it always stays at 1.0.
  static const std::pair<const char*, const char*> kRateSettings[] = {
      {"err_warn_rate", "PELLAM_KORVO_HEALTH_ERR_WARN_RATE"},
      {"err_crit_rate", "PELLAM_KORVO_HEALTH_ERR_CRIT_RATE"},
      {"cycfail_warn_rate", "PELLAM_KORVO_HEALTH_CYCFAIL_WARN_RATE"},
      {"cycfail_crit_rate", "PELLAM_KORVO_HEALTH_CYCFAIL_CRIT_RATE"},
      {"fallback_warn_rate", "PELLAM_KORVO_HEALTH_FALLBACK_WARN_RATE"},
      {"fallback_crit_rate", "PELLAM_KORVO_HEALTH_FALLBACK_CRIT_RATE"},
      {"warn_warn_rate", "PELLAM_KORVO_HEALTH_WARN_RATE_DEGRADED_PER_CYCLE"},
  };
  // If the provider throws partway through, the overrides applied before the throw remain in
  // `out`.
  try {
    auto settings = adapters::active_settings();
    if (auto n = adapters::setting_as_whole_number(
            settings->get("PELLAM_KORVO_HEALTH_RATE_MIN_COUNT"))) {
      out["rate_min_count"] = *n;
    }
    for (const auto& [key, name] : kRateSettings) {
      if (auto r = setting_as_real(settings->get(name))) out[key] = *r;
    }
  } catch (...) {
  }
  return out;
}

// For example, 0.0525 gives "5.25%".
std::string health_pct(double rate) { return number::format_fixed(rate * 100, 2) + "%"; }

std::string rate_reason(std::string_view label, std::int64_t count, std::int64_t exposure,
                        std::string_view verdict, double t_warn, double t_crit) {
  // Zero exposure would divide by zero, so the rate reads "n/a". For example, ("errors", 3, 40,
  // "degraded", 0.05, 0.1) gives "errors=3 (rate=7.50% of 40 cycles, warn>=5.00% crit>=10.00%) ->
  // degraded".
  std::string rate = exposure > 0
                         ? health_pct(static_cast<double>(count) / static_cast<double>(exposure))
                         : std::string("n/a (0 cycles)");
  std::string out(label);
  out += "=" + str(count) + " (rate=" + rate + " of " + str(exposure) +
         " cycles, warn>=" + health_pct(t_warn) + " crit>=" + health_pct(t_crit) + ") -> ";
  out += verdict;
  return out;
}

std::string healthy_signal_note(std::string_view label, std::int64_t count, std::int64_t exposure) {
  std::string out(label);
  out += "=" + str(count);
  if (exposure > 0) {
    out += " @ " + health_pct(static_cast<double>(count) / static_cast<double>(exposure));
  }
  return out;
}

}  // namespace detail

HealthVerdict classify_system_health(const HealthCounts& c) {
  const auto [k_warn, m_streak] = detail::health_outcome_thresholds();
  // When no explicit streak is given, the 24-hour failure count is judged as if it were one.
  const std::int64_t streak = c.cycle_failure_streak.value_or(c.cycle_failures);

  // The checks run from worst to least, and the first match decides. Criticals therefore outrank a
  // stall alarm, down sources and streaks.
  if (c.criticals > 0) return {"unhealthy", "criticals_24h=" + str(c.criticals)};
  if (c.trade_flow_alarm) return {"unhealthy", "trade_flow STALL alarm"};
  if (c.sources_down > 0) {
    return {"unhealthy", "source down: " + str(c.sources_down) + " (auth_fail/error)"};
  }
  if (streak >= m_streak) {
    return {"unhealthy", "cycle_failure_streak=" + str(streak) + " (>= " + str(m_streak) +
                             " consecutive stuck cycles -- pipeline PAUSE threshold)"};
  }
  if (c.main_loop_error_streak >= m_streak) {
    return {"unhealthy", "main_loop_error_streak=" + str(c.main_loop_error_streak) +
                             " (>= " + str(m_streak) + " consecutive unhandled main-loop crashes)"};
  }
  // Errors gate on absolute count only. With the default floor of 12, 12 errors give "degraded",
  // while 11 fall through to the notes.
  if (c.errors >= k_warn) {
    return {"degraded",
            "errors_24h=" + str(c.errors) + " (>= absolute warn floor K_warn=" + str(k_warn) + ")"};
  }

  // Everything from here on is below threshold or informational, so the state is "healthy" and the
  // notes only explain the reason.
  std::vector<std::string> notes;
  if (c.errors > 0)
    notes.push_back("errors_24h=" + str(c.errors) + " (< K_warn=" + str(k_warn) + ")");
  if (streak > 0)
    notes.push_back("cycle_failure_streak=" + str(streak) + " (< " + str(m_streak) + ")");
  if (c.main_loop_error_streak > 0) {
    notes.push_back("main_loop_error_streak=" + str(c.main_loop_error_streak) + " (< " +
                    str(m_streak) + ")");
  }
  if (c.resilience_engaged > 0) {
    notes.push_back("resilience_engaged=" + str(c.resilience_engaged) +
                    " (fallbacks completed cycle)");
  }
  if (c.data_quality > 0) {
    notes.push_back("data_quality=" + str(c.data_quality) +
                    " (Stage-2 degrade, universe preserved)");
  }
  if (c.warnings > 0) {
    notes.push_back("warnings_24h=" + str(c.warnings) + " (info-only, never gates health)");
  }
  if (notes.empty()) return {"healthy", "clean health window (no substantive fault)"};
  return {"healthy", "clean health window (sub-threshold/info: " + text::join(notes, ", ") + ")"};
}

std::string classify_rate(std::int64_t count, std::int64_t exposure, const RateLimits& limits) {
  const double warn = limits.warn_rate;
  // A crit below warn is lifted to warn. That removes the degraded band: for example, with warn
  // 0.05 and crit 0.02, a rate of 0.06 is "unhealthy".
  const double crit = limits.crit_rate < warn ? warn : limits.crit_rate;
  // Too few events count as healthy whatever their rate. For example, with min_count 5, 4 events
  // over 10 cycles (40%) are still "healthy".
  if (count < limits.min_count) return "healthy";
  // With no cycles there is no rate, so no verdict worse than healthy is given.
  if (exposure <= 0) return "healthy";
  const double rate = static_cast<double>(count) / static_cast<double>(exposure);
  if (rate >= crit) return "unhealthy";
  if (rate >= warn) return "degraded";
  return "healthy";
}

}  // namespace veltrane::scanner
