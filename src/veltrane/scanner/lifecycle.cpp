#include "veltrane/scanner/lifecycle.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <system_error>

#include "veltrane/base/error.h"
#include "veltrane/base/file.h"
#include "veltrane/base/json.h"
#include "veltrane/base/log.h"
#include "veltrane/base/number.h"
#include "veltrane/base/text.h"

namespace veltrane::scanner {
namespace fs = std::filesystem;

namespace {

// Closes with these exit reasons clean up bookkeeping; they are not trades.
constexpr std::string_view NON_TRADE_EXIT_REASONS[] = {
    "orphan_reconciliation",
    "orphan_cleanup",
    "reconciliation_orphan_close",
};

struct PerfWindow {
  const char* label;
  std::int64_t hours;
};
constexpr PerfWindow PERF_WINDOWS[] = {{"24h", 24}, {"7d", 168}, {"30d", 720}};

// Integers add exactly; from the first real on the sum is real, and further reals are added
// with Neumaier's compensation so that cancelling terms do not swallow small ones.
class Sum {
 public:
  void add(const Value& v) {
    if (!real_) {
      if (v.is_number_integer()) {
        exact_ += v.is_number_unsigned() ? static_cast<__int128>(v.get<std::uint64_t>())
                                         : static_cast<__int128>(v.get<std::int64_t>());
        return;
      }
      real_ = true;
      total_ = static_cast<double>(exact_) + v.get<double>();
      return;
    }
    if (v.is_number_float()) {
      const double x = v.get<double>();
      const double t = total_ + x;
      if (std::fabs(total_) >= std::fabs(x)) {
        comp_ += (total_ - t) + x;
      } else {
        comp_ += (x - t) + total_;
      }
      total_ = t;
    } else {
      total_ += v.is_number_unsigned() ? static_cast<double>(v.get<std::uint64_t>())
                                       : static_cast<double>(v.get<std::int64_t>());
    }
  }

  bool is_real() const { return real_; }

  double as_double() const {
    if (!real_) return static_cast<double>(exact_);
    // Skipping a non-finite compensation keeps an overflowed sum from turning into NaN.
    return (comp_ != 0.0 && std::isfinite(comp_)) ? total_ + comp_ : total_;
  }

  Value value() const {
    if (real_) return as_double();
    if (exact_ >= std::numeric_limits<std::int64_t>::min() &&
        exact_ <= std::numeric_limits<std::int64_t>::max()) {
      return static_cast<std::int64_t>(exact_);
    }
    if (exact_ > 0 && exact_ <= std::numeric_limits<std::uint64_t>::max()) {
      return static_cast<std::uint64_t>(exact_);
    }
    return static_cast<double>(exact_);
  }

 private:
  bool real_ = false;
  __int128 exact_ = 0;
  double total_ = 0.0;
  double comp_ = 0.0;
};

int sign_of(const Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() > 0 ? 1 : 0;
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    return (i > 0) - (i < 0);
  }
  const double d = v.get<double>();  // NaN is neither a win nor a loss
  return (d > 0) - (d < 0);
}

// The running figures of one aggregate: fed the values one at a time, they give what the whole
// list would give, without keeping it.
class AggregateSums {
 public:
  void add(const Value& pnl) {
    ++closed_;
    net_.add(pnl);
    const int s = sign_of(pnl);
    if (s > 0) {
      ++wins_;
      win_sum_.add(pnl);
    } else if (s < 0) {
      ++losses_;
      loss_sum_.add(pnl);
    }
  }

  LifecycleAggregate result() const {
    const double win_rate =
        closed_ ? static_cast<double>(wins_) / static_cast<double>(closed_) : 0.0;
    Value net_pnl = net_.value();
    if (net_.is_real()) net_pnl = number::round_half_even(net_.as_double(), 2);

    Value out = Value::object();
    out["closed_trades"] = closed_;
    out["wins"] = wins_;
    out["losses"] = losses_;
    out["win_rate"] = number::round_half_even(win_rate, 4);
    out["net_pnl"] = std::move(net_pnl);
    out["avg_win"] =
        wins_ ? number::round_half_even(win_sum_.as_double() / static_cast<double>(wins_), 2) : 0.0;
    out["avg_loss"] =
        losses_ ? number::round_half_even(loss_sum_.as_double() / static_cast<double>(losses_), 2)
                : 0.0;
    return out;
  }

 private:
  std::int64_t closed_ = 0, wins_ = 0, losses_ = 0;
  Sum net_, win_sum_, loss_sum_;
};

}  // namespace

namespace detail {

std::optional<time::Instant> parse_ts(std::string_view value) {
  if (value.empty()) return std::nullopt;
  const std::string_view stripped = text::strip(value);
  // Called once per close event: the usual short stamp is rewritten on the stack.
  char buffer[64];
  std::size_t n = 0;
  for (const char c : stripped) {
    if (n + 6 > sizeof buffer) {
      return time::parse_iso8601(text::replace_all(stripped, "Z", "+00:00"));
    }
    if (c == 'Z') {
      std::memcpy(buffer + n, "+00:00", 6);
      n += 6;
    } else {
      buffer[n++] = c;
    }
  }
  return time::parse_iso8601(std::string_view(buffer, n));
}

std::optional<time::Instant> parse_ts(const Value& value) {
  if (!value.is_string()) return std::nullopt;
  return parse_ts(std::string_view(value.get_ref<const std::string&>()));
}

std::vector<Value> read_jsonl(const fs::path& path, const LinePredicate& keep) {
  std::vector<Value> out;
  std::optional<file::LineReader> lines = file::lines_if_exists(path);
  if (!lines) return out;
  while (std::optional<std::string_view> next = lines->next()) {
    std::string_view line = *next;
    // One torn or foreign line must not hide the rest of the file, so a line that is not UTF-8
    // is skipped like a line that is not JSON.
    if (!text::is_valid_utf8(line)) continue;
    line = text::strip(line);
    if (line.empty()) continue;
    if (keep && !keep(line)) continue;
    // A byte-order mark is not white space, and JSON text may not start with one.
    if (text::starts_with(line, "\xEF\xBB\xBF")) continue;
    try {
      out.push_back(json::loads(line));
    } catch (const ValueError&) {
    }
  }
  return out;
}

namespace {

// Only a line that spells CLOSE, literally or through a backslash-u escape, can decode to a close
// event; the others need not be decoded at all.
bool may_be_close_event(std::string_view line) {
  return line.find("CLOSE") != std::string_view::npos || line.find("\\u") != std::string_view::npos;
}

// The keys a close event is made of, in the order of EventKeys.
constexpr std::string_view EVENT_KEYS[] = {"event", "exit_reason", "pnl", "timestamp"};

// A decoded line: the four keys pulled out of it (picked, or looked up in a decoded object).
struct EventKeys {
  const Value* event;
  const Value* exit_reason;
  const Value* pnl;
  const Value* timestamp;
};

std::optional<CloseEvent> close_event_of(const EventKeys& keys) {
  if (keys.event == nullptr || !keys.event->is_string() ||
      keys.event->get_ref<const std::string&>() != "CLOSE") {
    return std::nullopt;
  }
  if (keys.exit_reason != nullptr && keys.exit_reason->is_string()) {
    const auto& r = keys.exit_reason->get_ref<const std::string&>();
    if (std::find(std::begin(NON_TRADE_EXIT_REASONS), std::end(NON_TRADE_EXIT_REASONS), r) !=
        std::end(NON_TRADE_EXIT_REASONS)) {
      return std::nullopt;
    }
  }
  // A pnl that is not a number cannot be aggregated; treat it like a missing one.
  if (keys.pnl == nullptr || !keys.pnl->is_number()) return std::nullopt;
  return CloseEvent{*keys.pnl,
                    keys.timestamp == nullptr ? std::nullopt : parse_ts(*keys.timestamp)};
}

// The close events of one file. Lines go through the same steps as in read_jsonl, but only the
// four keys of a line are decoded: the files run to millions of lines.
void append_close_events(const fs::path& path, CloseEventSink& sink) {
  std::optional<file::LineReader> lines = file::lines_if_exists(path);
  if (!lines) return;
  json::Picked picked;
  while (std::optional<std::string_view> next = lines->next()) {
    std::string_view line = *next;
    if (!may_be_close_event(line)) continue;
    // A line that is not UTF-8 is skipped like one that is not JSON: pick_members refuses it
    // (white space stripped from its ends is valid, so the bad bytes stay in what is picked).
    line = text::strip(line);
    if (line.empty() || text::starts_with(line, "\xEF\xBB\xBF")) continue;
    if (!json::pick_members(line, EVENT_KEYS, picked) || !picked.is_object) continue;
    if (auto event = close_event_of({picked.get(0), picked.get(1), picked.get(2), picked.get(3)})) {
      sink.add(*event);
    }
  }
}

}  // namespace

std::optional<CloseEvent> close_event_of(const Value& line) {
  if (!line.is_object()) return std::nullopt;
  const auto at = [&](std::string_view key) -> const Value* {
    const auto it = line.find(key);
    return it == line.end() ? nullptr : &*it;
  };
  return close_event_of(
      EventKeys{at(EVENT_KEYS[0]), at(EVENT_KEYS[1]), at(EVENT_KEYS[2]), at(EVENT_KEYS[3])});
}

void visit_close_events(const fs::path& lifecycles_dir, CloseEventSink& sink) {
  file::check_path(lifecycles_dir);
  std::error_code ec;
  if (!fs::is_directory(lifecycles_dir, ec)) return;

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(lifecycles_dir)) {
    std::string name = entry.path().filename().string();
    if (text::ends_with(name, ".jsonl")) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    sink.mark();
    try {
      append_close_events(lifecycles_dir / name, sink);
    } catch (const OSError& e) {
      // The target writes these files: one that cannot be read (a folder of that name, no
      // permission) must not end the cycle, and counts as a file without events.
      sink.undo();
      static const log::Logger logger("veltrane.scanner");
      logger.warning("lifecycle file skipped: " + std::string(e.what()));
    }
  }
}

std::vector<CloseEvent> iter_close_events(const fs::path& lifecycles_dir) {
  class ListSink final : public CloseEventSink {
   public:
    void add(const CloseEvent& event) override { events.push_back(event); }
    void mark() override { marked_ = events.size(); }
    void undo() override { events.resize(marked_); }
    std::vector<CloseEvent> events;

   private:
    std::size_t marked_ = 0;
  } sink;
  visit_close_events(lifecycles_dir, sink);
  return std::move(sink.events);
}

LifecycleAggregate aggregate(const std::vector<Value>& pnls) {
  AggregateSums sums;
  for (const Value& p : pnls) sums.add(p);
  return sums.result();
}

}  // namespace detail

namespace {

// The all-time figures and those of each window, in one pass over the events: each window keeps
// its own running sums, so no event is held.
class PerformanceSums final : public detail::CloseEventSink {
 public:
  explicit PerformanceSums(std::optional<time::Instant> ref) : ref_(ref) {
    if (!ref_) return;
    for (std::size_t i = 0; i < std::size(PERF_WINDOWS); ++i) {
      cutoffs_[i] = {ref_->micros - PERF_WINDOWS[i].hours * time::kMicrosPerHour};
    }
  }

  void add(const detail::CloseEvent& event) override {
    state_.all_time.add(event.pnl);
    if (!ref_ || !event.closed_at || *ref_ < *event.closed_at) return;
    for (std::size_t i = 0; i < std::size(PERF_WINDOWS); ++i) {
      if (cutoffs_[i] <= *event.closed_at) state_.windows[i].add(event.pnl);
    }
  }
  void mark() override { marked_ = state_; }
  void undo() override { state_ = marked_; }

  LifecyclePerformance result() const {
    LifecyclePerformance out{state_.all_time.result(), Value::object()};
    for (std::size_t i = 0; i < std::size(PERF_WINDOWS); ++i) {
      out.windows[PERF_WINDOWS[i].label] = state_.windows[i].result();
    }
    return out;
  }

 private:
  struct State {
    AggregateSums all_time;
    AggregateSums windows[std::size(PERF_WINDOWS)];
  };
  std::optional<time::Instant> ref_;
  time::Instant cutoffs_[std::size(PERF_WINDOWS)];
  State state_;
  State marked_;
};

// Without a readable reference time every window is empty, but the files are read all the same,
// so that a broken folder fails the same way.
LifecyclePerformance performance_of(const fs::path& lifecycles_dir, std::string_view as_of) {
  PerformanceSums sums(detail::parse_ts(as_of));
  detail::visit_close_events(lifecycles_dir, sums);
  return sums.result();
}

}  // namespace

LifecycleAggregate compute_performance(const fs::path& lifecycles_dir) {
  return performance_of(lifecycles_dir, "").all_time;
}

LifecycleWindows compute_windowed_performance(const fs::path& lifecycles_dir,
                                              const WindowedPerformanceOptions& options) {
  return performance_of(lifecycles_dir, options.as_of).windows;
}

LifecyclePerformance compute_lifecycle_performance(const fs::path& lifecycles_dir,
                                                   const WindowedPerformanceOptions& options) {
  return performance_of(lifecycles_dir, options.as_of);
}

}  // namespace veltrane::scanner
