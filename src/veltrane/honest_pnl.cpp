/*
 * Reconciled performance windows built from a reconciliation provider's closed positions.
 * honest_performance points the active provider at the repository and reads its closed positions
 * once. It then aggregates every HONEST_WINDOWS row against a single anchor from parse_as_of. A
 * failure in the provider lookup, the pointing or the compute stage returns an unavailable record
 * whose reason names the stage and the error type; a failed delta only leaves that field null.
 * aggregate_window filters the records and sums with Sum, which keeps totals whole numbers while
 * every amount is one. The gate functions make display copies in which ratio fields computed from
 * too few trades become INSUFFICIENT_SAMPLE.
 */
#include "veltrane/honest_pnl.h"

#include <exception>
#include <limits>
#include <string>

#include "veltrane/adapters/adapters.h"
#include "veltrane/base/error.h"
#include "veltrane/base/log.h"
#include "veltrane/base/number.h"
#include "veltrane/base/text.h"

namespace veltrane::honest_pnl {

namespace {

const log::Logger& logger() {
  static const log::Logger instance("veltrane.honest_pnl");
  return instance;
}

constexpr std::string_view kRatioFields[] = {"win_rate", "profit_factor", "avg_win", "avg_loss"};

Value unavailable(std::string reason) {
  Value out = Value::object();
  out["available"] = false;
  out["reason"] = std::move(reason);
  return out;
}

// A sum that stays a whole number while every amount is one, as amounts in a provider's books
// often are, and turns real from the first real amount on.
class Sum {
 public:
  // Adds on the integer path while the sum is still whole and the amount is an integer that fits
  // int64. An unsigned amount above INT64_MAX, or an overflow when negating or adding, moves the
  // sum to real arithmetic for good. Example: 3 then 2 give the integer 5; a further 1.5 gives the
  // real 6.5.
  void add(const Value& amount, bool negate = false) {
    if (amount.is_number_integer() && is_int_) {
      const bool fits = !amount.is_number_unsigned() ||
                        amount.get<std::uint64_t>() <=
                            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      if (fits) {
        std::int64_t x = amount.get<std::int64_t>();
        if (!(negate && __builtin_sub_overflow(0, x, &x)) &&
            !__builtin_add_overflow(int_, x, &int_)) {
          return;
        }
      }
    }
    if (is_int_) {
      is_int_ = false;
      real_ = static_cast<double>(int_);
    }
    const double x = amount.get<double>();
    real_ += negate ? -x : x;
  }
  Value value() const { return is_int_ ? Value(int_) : Value(real_); }
  double real() const { return is_int_ ? static_cast<double>(int_) : real_; }

 private:
  bool is_int_ = true;
  std::int64_t int_ = 0;
  double real_ = 0.0;
};

// Only real amounts are rounded; an integer total is returned as it stands.
Value rounded(const Value& amount, int places) {
  if (amount.is_number_float()) return number::round_half_even(amount.get<double>(), places);
  return amount;
}

}  // namespace

namespace detail {

namespace {
std::optional<time::DateTime> read_iso(const Value& value) {
  // Every "Z" becomes "+00:00" so that a trailing Z zone reads as UTC.
  return time::parse_iso8601_datetime(text::replace_all(to_text(value), "Z", "+00:00"));
}
}  // namespace

time::DateTime parse_as_of(const Value& as_of) {
  // A false or unparseable as_of anchors the windows at the current UTC time.
  if (truthy(as_of)) {
    if (auto anchor = read_iso(as_of)) return *anchor;
  }
  return time::DateTime{time::now_utc(), true};
}

std::optional<time::DateTime> close_ts(const Value& rec) {
  const auto it = rec.find("closed_at");
  if (it == rec.end() || !truthy(*it)) return std::nullopt;
  if (!it->is_string()) throw TypeError("closed_at must be text, not " + kind_name(*it));
  return read_iso(*it);
}

Value aggregate_window(const std::vector<Value>& closed, const time::DateTime& anchor,
                       std::optional<std::int64_t> lookback_hours) {
  std::optional<time::DateTime> lower;
  if (lookback_hours) {
    lower = anchor;
    // The lower bound is the anchor minus the lookback; for "7d", 168 hours are subtracted.
    lower->instant.micros -= *lookback_hours * time::kMicrosPerHour;
  }

  std::int64_t n = 0, wins = 0, losses = 0;
  Sum gross_win, gross_loss, net;
  for (const Value& rec : closed) {
    if (!rec.is_object()) throw TypeError("closed position must be a map, not " + kind_name(rec));
    const auto unknown = rec.find("pnl_unknown");
    // Records flagged pnl_unknown and records whose pnl is false are skipped, so a pnl of exactly
    // 0 never enters n.
    if (unknown != rec.end() && truthy(*unknown)) continue;
    const auto pnl = rec.find("pnl");
    if (pnl == rec.end() || !truthy(*pnl)) continue;
    const auto ts = close_ts(rec);
    if (!ts) continue;
    // Both bounds are inclusive: a close exactly at the anchor or exactly at the lower bound is
    // kept.
    if (time::compare(*ts, anchor) > 0) continue;
    if (lower && time::compare(*ts, *lower) < 0) continue;

    // The type check comes after the filters, so a non-number pnl in a filtered-out record does
    // not throw.
    if (!pnl->is_number()) throw TypeError("pnl must be a number, not " + kind_name(*pnl));
    ++n;
    const double x = pnl->get<double>();
    if (x > 0) {
      ++wins;
      gross_win.add(*pnl);
    } else if (x < 0) {
      ++losses;
      // Losses are summed as positive magnitudes, so gl is at least 0.
      gross_loss.add(*pnl, /*negate=*/true);
    }
    net.add(*pnl);
  }

  const double gw = gross_win.real();
  const double gl = gross_loss.real();
  // Example: gw 300, gl 200 give 1.5; wins with no losses give infinity; no wins and no losses
  // give 0.0.
  double profit_factor = 0.0;
  if (gl > 0) {
    profit_factor = number::round_half_even(gw / gl, 4);
  } else if (gw > 0) {
    profit_factor = std::numeric_limits<double>::infinity();
  }

  Value window = Value::object();
  window["n"] = n;
  window["wins"] = wins;
  window["losses"] = losses;
  window["win_rate"] =
      n > 0 ? number::round_half_even(static_cast<double>(wins) / static_cast<double>(n), 4) : 0.0;
  window["avg_win"] = wins > 0 ? number::round_half_even(gw / static_cast<double>(wins), 2) : 0.0;
  // avg_loss is negative: a gl of 200 over 2 losses gives -100.0.
  window["avg_loss"] =
      losses > 0 ? number::round_half_even(-gl / static_cast<double>(losses), 2) : 0.0;
  window["profit_factor"] = profit_factor;
  // A net of integer amounts stays an integer; a real net is rounded to 2 places.
  window["net_pnl"] = rounded(net.value(), 2);
  return window;
}

}  // namespace detail

Value honest_performance(const std::filesystem::path& repo_root, const HonestOptions& options) {
  const auto provider = adapters::active_reconciliation();
  if (!provider) {
    logger().info(
        "honest-P&L: no reconciliation provider registered; performance reported as "
        "unavailable (no-op), NOT raw.");
    return unavailable("no_reconciliation_provider");
  }

  // catch (...) covers any exception from the provider, not only std::exception.
  try {
    provider->point_data_dir(repo_root);
  } catch (...) {
    const std::string name = error_type_name(std::current_exception());
    logger().warning("honest-P&L: reconciliation provider unavailable (" + name +
                     "); performance will be reported as unavailable, NOT raw.");
    return unavailable("import_failed:" + name);
  }

  std::vector<Value> closed;
  Value windows = Value::object();
  try {
    const time::DateTime anchor = detail::parse_as_of(options.as_of);
    // The positions are read once and shared by every window, so all windows see the same book and
    // anchor.
    closed = provider->read_closed_positions(std::nullopt);
    for (const auto& row : detail::HONEST_WINDOWS) {
      windows[std::string(row.label)] =
          detail::aggregate_window(closed, anchor, row.lookback_hours);
    }
  } catch (...) {
    const std::string name = error_type_name(std::current_exception());
    logger().warning("honest-P&L: closed-book compute failed (" + name +
                     "); reporting unavailable.");
    return unavailable("compute_failed:" + name);
  }

  Value delta = nullptr;
  try {
    // A delta of nullopt leaves the field null without any warning.
    if (auto d = provider->compute_delta(closed, "korvo_honest_pnl")) delta = std::move(*d);
  } catch (...) {
    const std::string name = error_type_name(std::current_exception());
    logger().warning("honest-P&L: reconciliation_delta compute failed (" + name +
                     "); metric omitted this run.");
    delta = nullptr;
  }

  // all_time is always present because HONEST_WINDOWS lists it. Its fields are copied to the top
  // level, with 0 for any that are missing.
  const Value& all_time = windows["all_time"];
  Value out = Value::object();
  out["available"] = true;
  out["basis"] = "dashboard_honest_reconciled";
  out["reconciliation_delta"] = std::move(delta);
  out["windows"] = windows;
  out["closed_trades"] = all_time.value("n", Value(0));
  for (const char* key : {"wins", "losses", "win_rate", "net_pnl", "avg_win", "avg_loss"}) {
    out[key] = all_time.value(key, Value(0));
  }
  return out;
}

Value gate_insufficient_sample(const Value& window, const GateOptions& options) {
  if (!window.is_object()) throw TypeError("window must be a map, not " + kind_name(window));
  const auto n_it = window.find("n");
  // A missing n counts as 0, so a window without n is always gated.
  const std::int64_t n = n_it == window.end() ? 0 : counter_value(*n_it);
  Value copy = window;
  if (n >= options.floor) return copy;
  for (std::string_view key : kRatioFields) {
    const auto it = copy.find(key);
    // Only ratio keys already present are replaced; n, wins, losses and net_pnl stay as they are.
    if (it != copy.end()) *it = std::string(INSUFFICIENT_SAMPLE);
  }
  return copy;
}

Value gate_windows_for_render(const Value& windows, const GateOptions& options) {
  Value out = Value::object();
  // A null map gives an empty map; any other non-map throws TypeError.
  if (windows.is_null()) return out;
  if (!windows.is_object()) throw TypeError("windows must be a map, not " + kind_name(windows));
  for (const auto& [label, window] : windows.items()) {
    out[label] = gate_insufficient_sample(window, options);
  }
  return out;
}

}  // namespace veltrane::honest_pnl
