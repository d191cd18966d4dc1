#include "veltrane/adapters/adapters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <thread>
#include <type_traits>

#include "veltrane/activity_health.h"
#include "veltrane/base/log.h"

namespace veltrane::adapters {
namespace {

// A provider that leaves out an abstract operation cannot be instantiated.
struct ProbeOnlyActivity : ActivityProvider {
  double compute_run_rate_per_day(const Value&) override { return 0.0; }
  Value evaluate(const Value&, const Value&, const Value&) override { return {}; }
};
struct NoReadReconciliation : ReconciliationProvider {};
static_assert(std::is_abstract_v<SourceHealthProvider>);
static_assert(std::is_abstract_v<ActivityProvider>);
static_assert(std::is_abstract_v<ReconciliationProvider>);
static_assert(std::is_abstract_v<ProbeOnlyActivity>);
static_assert(std::is_abstract_v<NoReadReconciliation>);
static_assert(!std::is_abstract_v<DefaultActivityProvider>);
static_assert(!std::is_abstract_v<NullSourceHealth>);
static_assert(!std::is_abstract_v<DefaultSettings>);

class OneSetting : public SettingsProvider {
 public:
  const toml::node* get(std::string_view name) const override {
    return name == "X" ? &value_ : nullptr;
  }

 private:
  toml::value<std::int64_t> value_{7};
};

class FixedSources : public SourceHealthProvider {
 public:
  std::vector<Value> probe_all() override {
    return {Value{{"name", "a"}, {"status", "ok"}, {"http", 200}, {"detail", ""}}};
  }
};

class CountingActivity : public DefaultActivityProvider {};

class Reconciliation : public ReconciliationProvider {
 public:
  std::vector<Value> read_closed_positions(std::optional<std::int64_t>) override { return {}; }
};

class AdaptersContext : public ::testing::Test {
 protected:
  void SetUp() override { reset_context(); }
  void TearDown() override { reset_context(); }
};

struct Slots {
  std::shared_ptr<SettingsProvider> settings = active_settings();
  std::shared_ptr<SourceHealthProvider> source_health = active_source_health();
  std::shared_ptr<ActivityProvider> activity = active_activity();
  std::shared_ptr<ReconciliationProvider> reconciliation = active_reconciliation();
};

TEST_F(AdaptersContext, ResetGivesFreshDefaultsAndAnEmptyReconciliationSlot) {
  set_context({.settings = std::make_shared<OneSetting>(),
               .source_health = std::make_shared<FixedSources>(),
               .activity = std::make_shared<CountingActivity>(),
               .reconciliation = std::make_shared<Reconciliation>()});
  const Slots before;
  reset_context();
  const Slots after;
  EXPECT_NE(dynamic_cast<DefaultSettings*>(after.settings.get()), nullptr);
  EXPECT_EQ(after.settings->get("X"), nullptr);
  EXPECT_NE(dynamic_cast<NullSourceHealth*>(after.source_health.get()), nullptr);
  EXPECT_TRUE(after.source_health->probe_all().empty());
  EXPECT_EQ(typeid(*after.activity), typeid(DefaultActivityProvider));
  EXPECT_EQ(after.reconciliation, nullptr);

  // Each reset installs new instances.
  reset_context();
  const Slots again;
  EXPECT_NE(again.settings, after.settings);
  EXPECT_NE(again.source_health, after.source_health);
  EXPECT_NE(again.activity, after.activity);

  // Providers handed out before stay usable after they left their slot.
  EXPECT_EQ(before.settings->get("X")->value<std::int64_t>(), 7);
  EXPECT_EQ(before.source_health->probe_all().size(), 1u);
}

TEST_F(AdaptersContext, SetContextTouchesOnlyTheSlotsItIsGiven) {
  const auto settings = std::make_shared<OneSetting>();
  const auto sources = std::make_shared<FixedSources>();
  const auto activity = std::make_shared<CountingActivity>();
  const auto reconciliation = std::make_shared<Reconciliation>();

  struct Case {
    const char* name;
    ContextUpdate update;
    // Which slots must still hold what they held before the call.
    bool settings_kept, sources_kept, activity_kept, reconciliation_kept;
  };
  const Case cases[] = {
      {"nothing", {}, true, true, true, true},
      {"explicit unset",
       {.settings = std::nullopt, .reconciliation = std::nullopt},
       true,
       true,
       true,
       true},
      {"settings only", {.settings = settings}, false, true, true, true},
      {"sources only", {.source_health = sources}, true, false, true, true},
      {"activity and reconciliation",
       {.activity = activity, .reconciliation = reconciliation},
       true,
       true,
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_context();
    const Slots before;
    set_context(c.update);
    const Slots after;
    EXPECT_EQ(after.settings == before.settings, c.settings_kept);
    EXPECT_EQ(after.source_health == before.source_health, c.sources_kept);
    EXPECT_EQ(after.activity == before.activity, c.activity_kept);
    EXPECT_EQ(after.reconciliation == before.reconciliation, c.reconciliation_kept);
    if (!c.settings_kept) {
      EXPECT_EQ(after.settings, settings);
    }
    if (!c.sources_kept) {
      EXPECT_EQ(after.source_health, sources);
    }
    if (!c.activity_kept) {
      EXPECT_EQ(after.activity, activity);
    }
    if (!c.reconciliation_kept) {
      EXPECT_EQ(after.reconciliation, reconciliation);
    }
  }
  set_context();
  EXPECT_EQ(active_reconciliation(), reconciliation);
}

TEST_F(AdaptersContext, NullInstallsAFreshDefaultOrEmptiesReconciliation) {
  set_context({.settings = std::make_shared<OneSetting>(),
               .source_health = std::make_shared<FixedSources>(),
               .activity = std::make_shared<CountingActivity>(),
               .reconciliation = std::make_shared<Reconciliation>()});
  const Slots before;
  set_context({.settings = nullptr,
               .source_health = nullptr,
               .activity = nullptr,
               .reconciliation = nullptr});
  const Slots after;
  ASSERT_NE(after.settings, nullptr);
  EXPECT_NE(dynamic_cast<DefaultSettings*>(after.settings.get()), nullptr);
  EXPECT_EQ(after.settings->get("X"), nullptr);
  ASSERT_NE(after.source_health, nullptr);
  EXPECT_NE(dynamic_cast<NullSourceHealth*>(after.source_health.get()), nullptr);
  EXPECT_TRUE(after.source_health->probe_all().empty());
  ASSERT_NE(after.activity, nullptr);
  EXPECT_EQ(typeid(*after.activity), typeid(DefaultActivityProvider));
  EXPECT_EQ(after.reconciliation, nullptr);

  // A null twice gives two different fresh defaults.
  set_context({.settings = nullptr});
  EXPECT_NE(active_settings(), after.settings);
}

TEST_F(AdaptersContext, DefaultActivityProviderForwardsToTheTradeFlowRules) {
  veltrane::log::LogCapture capture;
  const auto provider = active_activity();
  EXPECT_DOUBLE_EQ(provider->compute_run_rate_per_day(15), 15 / 7.0);
  EXPECT_EQ(provider->compute_run_rate_per_day(Value()), 0.0);

  const Value health = provider->evaluate(0, 2.5, 0);
  EXPECT_EQ(health, activity_health::evaluate(0, 2.5, 0));
  EXPECT_EQ(health["status"], "stall");
  EXPECT_EQ(health["alarm"], true);
  // The block level is taken as the effective bear count.
  EXPECT_EQ(provider->evaluate(0, 10.0, 3)["status"], "quiet");

  provider->log(health);
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].logger, "veltrane.activity_health");
  EXPECT_EQ(records[0].level, veltrane::log::Level::kWarning);
  EXPECT_EQ(records[0].message,
            "TRADE_FLOW_STALL: 0 trades in 24h against 7d run-rate of 2.50/day");
}

TEST(ReconciliationProvider, DefaultOperationsDoNothing) {
  Reconciliation provider;
  EXPECT_EQ(provider.compute_delta({Value{{"pnl", 1.0}}}, "korvo_honest_pnl"), std::nullopt);
  provider.point_data_dir("/nonexistent/repo");
}

// The slots are replaced under the lock; a provider whose destruction writes the context (on
// the same thread, while a writer holds the lock) must not deadlock.
class ResettingSettings : public DefaultSettings {
 public:
  ~ResettingSettings() override { set_context({.reconciliation = nullptr}); }
};

TEST_F(AdaptersContext, WritersMayReenterFromTheSameThread) {
  set_context({.settings = std::make_shared<ResettingSettings>(),
               .reconciliation = std::make_shared<Reconciliation>()});
  set_context({.settings = nullptr});
  EXPECT_EQ(active_reconciliation(), nullptr);
}

TEST_F(AdaptersContext, ReadersSeeWholeProvidersWhileAWriterReplacesThem) {
  const auto a = std::make_shared<OneSetting>();
  const auto b = std::make_shared<OneSetting>();
  std::atomic<bool> stop{false};
  std::atomic<int> odd{0};
  // Installed before the reader starts, which must never see the default from SetUp.
  set_context({.settings = a});
  std::thread reader([&] {
    while (!stop.load()) {
      const auto current = active_settings();
      if ((current != a && current != b) || current->get("X") == nullptr) ++odd;
    }
  });
  for (int i = 0; i < 20000; ++i) set_context({.settings = (i % 2 != 0) ? a : b});
  stop = true;
  reader.join();
  EXPECT_EQ(odd.load(), 0);
}

TEST(SettingAsWholeNumber, ConvertsUsableValuesOnly) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<toml::node>()> make;
    std::optional<std::int64_t> expected;
  };
  auto v = [](auto x) {
    return [x]() -> std::shared_ptr<toml::node> {
      return std::make_shared<toml::value<decltype(x)>>(x);
    };
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"integer", v(std::int64_t{12}), 12},
      {"negative integer", v(std::int64_t{-3}), -3},
      {"real truncates", v(7.9), 7},
      {"negative real truncates toward zero", v(-7.9), -7},
      {"true", v(true), 1},
      {"false", v(false), 0},
      {"digits text", v(std::string("20")), 20},
      {"signed text with blanks", v(std::string("  -4 ")), -4},
      {"fraction text", v(std::string("12.5")), std::nullopt},
      {"word", v(std::string("twelve")), std::nullopt},
      {"empty text", v(std::string("")), std::nullopt},
      {"nan", v(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
      {"infinity", v(inf), std::nullopt},
      {"huge real", v(1e300), std::numeric_limits<std::int64_t>::max()},
      {"huge digits text", v(std::string("99999999999999999999")),
       std::numeric_limits<std::int64_t>::max()},
      {"huge negative digits text", v(std::string(" -99_999_999_999_999_999_999 ")),
       std::numeric_limits<std::int64_t>::min()},
      {"huge fraction text", v(std::string("99999999999999999999.5")), std::nullopt},
      {"infinity text", v(std::string("inf")), std::nullopt},
      {"date", v(toml::date{2026, 1, 1}), std::nullopt},
      {"array", [] { return std::make_shared<toml::array>(1, 2); }, std::nullopt},
      {"table", [] { return std::make_shared<toml::table>(); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto node = c.make();
    EXPECT_EQ(setting_as_whole_number(node.get()), c.expected);
  }
  EXPECT_EQ(setting_as_whole_number(nullptr), std::nullopt);
}

}  // namespace
}  // namespace veltrane::adapters
