/*
 * Holds the process-wide provider slots and the default activity provider, which forwards each
 * call to the trade-flow health rules. Writers (set_context, reset_context) take one recursive
 * lock and store into atomic shared_ptr slots; the active_* readers load a slot without the lock
 * and get their own shared pointer, so a provider stays alive while a caller holds it even after
 * replacement. setting_as_whole_number turns a TOML setting node into a clamped int64.
 */
#include "veltrane/adapters/adapters.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

#include "veltrane/activity_health.h"
#include "veltrane/base/number.h"

namespace veltrane::adapters {

double DefaultActivityProvider::compute_run_rate_per_day(const Value& events_7d) {
  return activity_health::compute_run_rate_per_day(events_7d);
}

Value DefaultActivityProvider::evaluate(const Value& events_24h, const Value& run_rate,
                                        const Value& block_level) {
  return activity_health::evaluate(events_24h, run_rate, block_level);
}

void DefaultActivityProvider::log(const Value& health) {
  activity_health::log_trade_flow_health(health);
}

namespace {

// Writers serialise on the lock; readers load each slot atomically and never block on it.
struct Context {
  // Recursive, so a thread already holding it can take it again without deadlocking.
  std::recursive_mutex lock;
  std::atomic<std::shared_ptr<SettingsProvider>> settings{std::make_shared<DefaultSettings>()};
  std::atomic<std::shared_ptr<SourceHealthProvider>> source_health{
      std::make_shared<NullSourceHealth>()};
  std::atomic<std::shared_ptr<ActivityProvider>> activity{
      std::make_shared<DefaultActivityProvider>()};
  // Starts empty: unlike the other slots it has no default provider.
  std::atomic<std::shared_ptr<ReconciliationProvider>> reconciliation{nullptr};
};

// Built on first use, so a reader in another translation unit's static initialiser still finds
// the defaults.
Context& context() {
  // Function-local static: constructed once, thread-safely, on first call.
  static Context instance;
  return instance;
}

template <class P, class Default>
void apply(std::atomic<std::shared_ptr<P>>& slot, const SlotUpdate<P>& update) {
  if (!update.has_value()) return;
  // nullopt leaves the slot alone; a null pointer is replaced by a fresh Default, so these slots
  // are never empty.
  slot.store(*update ? *update : std::make_shared<Default>());
}

}  // namespace

void set_context(const ContextUpdate& update) {
  Context& ctx = context();
  std::lock_guard<std::recursive_mutex> guard(ctx.lock);
  apply<SettingsProvider, DefaultSettings>(ctx.settings, update.settings);
  apply<SourceHealthProvider, NullSourceHealth>(ctx.source_health, update.source_health);
  apply<ActivityProvider, DefaultActivityProvider>(ctx.activity, update.activity);
  // A null reconciliation provider empties the slot.
  if (update.reconciliation.has_value()) ctx.reconciliation.store(*update.reconciliation);
}

void reset_context() {
  Context& ctx = context();
  std::lock_guard<std::recursive_mutex> guard(ctx.lock);
  // Each slot gets a new default instance, not the one it started with.
  ctx.settings.store(std::make_shared<DefaultSettings>());
  ctx.source_health.store(std::make_shared<NullSourceHealth>());
  ctx.activity.store(std::make_shared<DefaultActivityProvider>());
  ctx.reconciliation.store(nullptr);
}

std::shared_ptr<SettingsProvider> active_settings() { return context().settings.load(); }
std::shared_ptr<SourceHealthProvider> active_source_health() {
  return context().source_health.load();
}
std::shared_ptr<ActivityProvider> active_activity() { return context().activity.load(); }
std::shared_ptr<ReconciliationProvider> active_reconciliation() {
  return context().reconciliation.load();
}

std::optional<std::int64_t> setting_as_whole_number(const toml::node* node) {
  if (node == nullptr) return std::nullopt;
  // Integers are tried first, then booleans, reals and strings; any other kind yields nullopt.
  if (const auto* i = node->as_integer()) return i->get();
  if (const auto* b = node->as_boolean()) return b->get() ? 1 : 0;
  if (const auto* f = node->as_floating_point()) {
    const double x = f->get();
    if (!std::isfinite(x)) return std::nullopt;
    // Thresholds only compare against counts, so a real beyond int64 reads as its bound.
    const double t = std::trunc(x);
    // 9223372036854775808.0 is 2^63, one past int64 max, so any truncated value at or above it
    // saturates; -2^63 is itself int64 min, hence the strict comparison below. Example: 1e19 reads
    // as max, -3.7 as -3.
    if (t >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (t < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(t);
  }
  if (const auto* s = node->as_string()) {
    int overflow = 0;
    // When parsing fails, the sign of overflow picks the bound; if overflow stays 0 the text is
    // unusable and nullopt follows.
    if (auto n = number::parse_whole_number(s->get(), &overflow)) return n;
    // Like a huge real, a huge whole number in text reads as its bound.
    if (overflow != 0) {
      return overflow > 0 ? std::numeric_limits<std::int64_t>::max()
                      : std::numeric_limits<std::int64_t>::min();
    }
  }
  return std::nullopt;
}

}  // namespace veltrane::adapters
