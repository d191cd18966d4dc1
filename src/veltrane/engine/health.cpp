/*
 * Derives the cycle's health figures from loosely typed records. compute_trade_flow_health takes
 * the 24h and 7d trade counts and the effective bear count and hands them to the active activity
 * provider for its verdict. reclassify_log_health rewrites the log's system health from its
 * counters, that trade-flow alarm and the number of sources down. count_cycles_24h counts cycle
 * files whose name stamp falls in the log-health window ending at as_of. Malformed maps raise
 * TypeError, while missing entries read as null or empty.
 */
#include "veltrane/engine/health.h"

#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include "veltrane/adapters/adapters.h"
#include "veltrane/base/error.h"
#include "veltrane/base/text.h"
#include "veltrane/base/time.h"

namespace veltrane::engine {

namespace fs = std::filesystem;

namespace {

const Value& map_entry_or_empty(const Value& map, std::string_view key) {
  static const Value kEmpty = Value::object();
  auto it = map.find(key);
  // A missing or falsy window (null, empty map) reads as empty; a truthy value that is not a map
  // is refused.
  if (it == map.end() || !truthy(*it)) return kEmpty;
  if (!it->is_object()) {
    throw TypeError("window " + quote(key) + " must be a map, not " + kind_name(*it));
  }
  return *it;
}

Value entry_or_null(const Value& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? Value() : *it;
}

void require_map(const Value& v, std::string_view what) {
  if (!v.is_object()) throw TypeError(std::string(what) + " must be a map, not " + kind_name(v));
}

// "YYYYMMDD_HHMMSS" of ASCII digits as a UTC instant; nullopt when it is no real date and time.
std::optional<time::Instant> parse_cycle_stamp(std::string_view stamp) {
  // Length and separator are checked first, so the fixed offsets below always stay in range.
  if (stamp.size() != 15 || stamp[8] != '_') return std::nullopt;
  auto field = [&](std::size_t at, std::size_t len) -> std::optional<int> {
    int value = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (stamp[i] < '0' || stamp[i] > '9') return std::nullopt;
      value = value * 10 + (stamp[i] - '0');
    }
    return value;
  };
  auto year = field(0, 4), month = field(4, 2), day = field(6, 2);
  auto hour = field(9, 2), minute = field(11, 2), second = field(13, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // Rejects calendar-impossible dates such as month 13 or the 30th of February.
  if (!time::is_valid_date(*year, *month, *day)) return std::nullopt;
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  const time::Instant midnight = time::start_of_day_utc({*year, *month, *day});
  // Example: a time part "013005" adds (1*60+30)*60+5 = 5405 seconds to the day's midnight.
  return time::Instant{midnight.micros +
                       ((*hour * 60 + *minute) * 60 + *second) * time::kMicrosPerSecond};
}

}  // namespace

Value compute_trade_flow_health(const Value& windows, const Value& log_health) {
  // Fetched once, so the run rate and the verdict both come from the same provider.
  std::shared_ptr<adapters::ActivityProvider> provider = adapters::active_activity();
  require_map(windows, "lifecycle windows");
  require_map(log_health, "log health");
  const Value& day = map_entry_or_empty(windows, "24h");
  const Value& week = map_entry_or_empty(windows, "7d");
  const std::int64_t trades_24h = counter_value(entry_or_null(day, "closed_trades"));
  const double run_rate = provider->compute_run_rate_per_day(
      Value(counter_value(entry_or_null(week, "closed_trades"))));
  const std::int64_t bear = counter_value(entry_or_null(log_health, "bear_count_effective"));
  return provider->evaluate(Value(trades_24h), Value(run_rate), Value(bear));
}

Value& reclassify_log_health(Value& log_health, const Value& trade_flow,
                             const Value& source_health_results, const ReclassifyOptions& options) {
  require_map(log_health, "log health");
  auto health = log_health.find("system_health");
  // The scanner's verdict for a missing log: there is nothing to revise.
  if (health != log_health.end() && health->is_string() &&
      health->get_ref<const std::string&>() == "unknown") {
    // The reason is left untouched along with the state.
    return log_health;
  }
  bool alarm = false;
  // An empty or null trade_flow skips the map check and means no alarm.
  if (truthy(trade_flow)) {
    require_map(trade_flow, "trade-flow health");
    alarm = truthy(entry_or_null(trade_flow, "alarm"));
  }
  auto counter = [&](std::string_view key) {
    return counter_value(entry_or_null(log_health, key));
  };
  const scanner::HealthVerdict verdict = scanner::classify_system_health({
      .errors = counter("errors_24h"),
      .warnings = counter("warnings_24h"),
      .criticals = counter("criticals_24h"),
      .fallbacks = counter("llm_fallbacks_24h"),
      .cycle_failures = counter("cycle_failures_24h"),
      .cycle_failure_streak = counter("cycle_failure_streak"),
      .main_loop_error_streak = counter("main_loop_error_streak"),
      .trade_flow_alarm = alarm,
      .sources_down = detail::count_sources_down(source_health_results),
      .cycles_24h = options.cycles_24h,
      .data_quality = counter("data_quality"),
      .resilience_engaged = counter("resilience_engaged"),
  });
  // Both state and reason are overwritten together; the same object is returned for chaining.
  log_health["system_health"] = verdict.state;
  log_health["system_health_reason"] = verdict.reason;
  return log_health;
}

namespace detail {

const Regex& cycle_ts_re() {
  static const Regex re("^(\\d{8}_\\d{6})_");
  return re;
}

std::int64_t count_cycles_24h(const fs::path& repo_root, const CountCyclesOptions& options) {
  // A fixed directory under repo_root, apart from the cycle's data directory; a missing directory
  // counts zero.
  const fs::path dir = repo_root / "data" / "pellam" / "cycles";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return 0;

  std::optional<time::Instant> reference;
  // An as_of that fails to parse falls back to the current time, like an empty one.
  if (!options.as_of.empty()) reference = parse_ts(std::string_view(options.as_of));
  if (!reference) reference = time::now_utc();
  // The window length in hours is converted to microseconds before subtracting, so a fractional
  // number of hours is honoured.
  const time::Instant cutoff{reference->micros -
                             static_cast<std::int64_t>(LOG_HEALTH_WINDOW_HOURS *
                                                       static_cast<double>(time::kMicrosPerHour))};

  std::int64_t count = 0;
  // An unreadable directory lists nothing, as a glob over it would.
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  // An error partway through the listing stops the count and keeps what was already counted.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!text::ends_with(name, ".json")) continue;
    // A name that is not UTF-8 still matches on its readable prefix.
    const std::string readable = text::decode_replace(name);
    std::optional<Match> m = cycle_ts_re().search(readable, 0, /*trusted=*/true);
    // A .json name without the leading stamp is counted regardless of its time.
    if (!m) {
      ++count;
      continue;
    }
    std::optional<time::Instant> stamp = parse_cycle_stamp(*m->group(1));
    // A name without a real stamp is a cycle all the same.
    if (!stamp || (cutoff <= *stamp && *stamp <= *reference)) ++count;
  }
  return count;
}

std::int64_t count_sources_down(const Value& source_health_results) {
  if (!source_health_results.is_array()) return 0;
  std::int64_t down = 0;
  for (const Value& entry : source_health_results) {
    if (!entry.is_object()) continue;
    auto status = entry.find("status");
    if (status == entry.end() || !status->is_string()) continue;
    const std::string& s = status->get_ref<const std::string&>();
    // Only these two statuses count as down; other statuses, non-object entries and a non-list
    // input add nothing.
    if (s == "auth_fail" || s == "error") ++down;
  }
  return down;
}

}  // namespace detail
}  // namespace veltrane::engine
