#pragma once
// The provider context: four process-wide slots (settings, source health, activity,
// reconciliation) through which the scan cycle reaches its replaceable collaborators, and the
// provider interfaces with their defaults.
#include <toml++/toml.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "veltrane/base/value.h"

namespace veltrane::adapters {

// Named settings. A value is held as the TOML node the configuration gave, so its kind
// (boolean, integer, float, string, date, array, table) survives; each reader converts it.
class SettingsProvider {
 public:
  virtual ~SettingsProvider() = default;
  // The setting of exactly this (case-sensitive) name, or nullptr when absent. The node lives as
  // long as the provider.
  virtual const toml::node* get(std::string_view name) const = 0;
};

class SourceHealthProvider {
 public:
  virtual ~SourceHealthProvider() = default;
  // One source-health record per configured source: {name, status, http, detail}.
  virtual std::vector<Value> probe_all() = 0;
};

class ActivityProvider {
 public:
  virtual ~ActivityProvider() = default;
  virtual double compute_run_rate_per_day(const Value& events_7d) = 0;
  virtual Value evaluate(const Value& events_24h, const Value& run_rate,
                         const Value& block_level) = 0;
  virtual void log(const Value& health) = 0;
};

class ReconciliationProvider {
 public:
  virtual ~ReconciliationProvider() = default;
  // nullopt history_days means the whole history.
  virtual std::vector<Value> read_closed_positions(std::optional<std::int64_t> history_days) = 0;
  virtual std::optional<Value> compute_delta(const std::vector<Value>& closed,
                                             std::string_view source) {
    return std::nullopt;
  }
  virtual void point_data_dir(const std::filesystem::path& repo_root) {}
};

// Carries no setting: every name reads as absent.
class DefaultSettings : public SettingsProvider {
 public:
  const toml::node* get(std::string_view) const override { return nullptr; }
};

class NullSourceHealth : public SourceHealthProvider {
 public:
  std::vector<Value> probe_all() override { return {}; }
};

// Forwards to the trade-flow health rules.
class DefaultActivityProvider : public ActivityProvider {
 public:
  double compute_run_rate_per_day(const Value& events_7d) override;
  Value evaluate(const Value& events_24h, const Value& run_rate, const Value& block_level) override;
  void log(const Value& health) override;
};

// One argument of set_context: std::nullopt (the default) leaves the slot unchanged, a null
// pointer installs a fresh default (empties the reconciliation slot), a provider installs it.
template <class P>
using SlotUpdate = std::optional<std::shared_ptr<P>>;

struct ContextUpdate {
  SlotUpdate<SettingsProvider> settings{};
  SlotUpdate<SourceHealthProvider> source_health{};
  SlotUpdate<ActivityProvider> activity{};
  SlotUpdate<ReconciliationProvider> reconciliation{};
};

// Applies the given slots in the order settings, source_health, activity, reconciliation under
// the context's one re-entrant lock.
void set_context(const ContextUpdate& update = {});
// Fresh defaults in every slot and an empty reconciliation slot.
void reset_context();

// Lock-free readers; each sees a slot whole, from before or after a replacement.
std::shared_ptr<SettingsProvider> active_settings();
std::shared_ptr<SourceHealthProvider> active_source_health();
std::shared_ptr<ActivityProvider> active_activity();
std::shared_ptr<ReconciliationProvider> active_reconciliation();  // may be null

// The whole-number reading of a setting: an integer unchanged, a float truncated toward zero
// (not a finite number: unusable), a boolean as 1 or 0, a string that spells a whole decimal
// number as that number. A real or a text beyond int64 reads as the nearer bound. nullopt for an
// absent or unusable value.
std::optional<std::int64_t> setting_as_whole_number(const toml::node* node);

}  // namespace veltrane::adapters
