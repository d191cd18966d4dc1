#pragma once
// Raw (unreconciled) trade figures from the lifecycle event files: one aggregate over every
// close on record and one per window ending at the cycle's time stamp.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrane/base/time.h"
#include "veltrane/base/value.h"

namespace veltrane::scanner {

// {closed_trades, wins, losses, win_rate, net_pnl, avg_win, avg_loss}
using LifecycleAggregate = Value;
// {"24h", "7d", "30d"} -> LifecycleAggregate
using LifecycleWindows = Value;

LifecycleAggregate compute_performance(const std::filesystem::path& lifecycles_dir);

struct WindowedPerformanceOptions {
  std::string as_of;  // ISO 8601; unreadable means every window is empty
};
LifecycleWindows compute_windowed_performance(const std::filesystem::path& lifecycles_dir,
                                              const WindowedPerformanceOptions& options);

// Both of the above from one reading of the files (the scan cycle needs both).
struct LifecyclePerformance {
  LifecycleAggregate all_time;
  LifecycleWindows windows;
};
LifecyclePerformance compute_lifecycle_performance(const std::filesystem::path& lifecycles_dir,
                                                   const WindowedPerformanceOptions& options);

namespace detail {

// The system's ISO 8601 reader: text only, surrounding white space ignored, no offset means
// UTC. Never throws; nullopt for anything it cannot read.
std::optional<time::Instant> parse_ts(const Value& value);
std::optional<time::Instant> parse_ts(std::string_view value);

struct CloseEvent {
  Value pnl;  // the number exactly as decoded (integer or real)
  std::optional<time::Instant> closed_at;
};

// Decoded JSON values of a JSON-lines file, in line order; blank, undecodable and invalid lines
// are skipped. A missing file gives an empty list.
// Lines for which `keep` is false are passed over undecoded.
using LinePredicate = std::function<bool(std::string_view line)>;
std::vector<Value> read_jsonl(const std::filesystem::path& path, const LinePredicate& keep = {});

// The close event a decoded line stands for, if any.
std::optional<CloseEvent> close_event_of(const Value& line);

// Takes the close events of a folder one at a time, file after file. A file that fails part-way
// counts as if it held no events: mark() comes before each file, undo() forgets what was added
// since the last mark.
class CloseEventSink {
 public:
  virtual ~CloseEventSink() = default;
  virtual void add(const CloseEvent& event) = 0;
  virtual void mark() = 0;
  virtual void undo() = 0;
};

// Hands the close events of every "*.jsonl" file directly in the folder to `sink`, files in name
// order, events in line order. A file that cannot be read is skipped with a warning. Memory is
// the longest line plus a read block, whatever the number of events.
void visit_close_events(const std::filesystem::path& lifecycles_dir, CloseEventSink& sink);

// The same events gathered in a list.
std::vector<CloseEvent> iter_close_events(const std::filesystem::path& lifecycles_dir);

LifecycleAggregate aggregate(const std::vector<Value>& pnls);

}  // namespace detail
}  // namespace veltrane::scanner
