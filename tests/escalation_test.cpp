/*
 * Tests two steps that lower diagnosis priorities when trade samples are thin. cap_priorities
 * returns a copy of a slug-to-label map in which P0 and P1 become P2 in two cases: when the chosen
 * window's sample is below a floor, or when it falls in a band above the floor and only one of
 * avg_win and avg_loss moved between the 7d and 30d windows. It logs one info line per cap and can
 * write reasons into a caller's object. suppress_edge_compression_insufficient_sample edits
 * priorities and diagnosis records in place, relabelling edge-compression slugs P3 when the 7d
 * sample is under a floor taken from an argument, a setting or a default. A final test runs them
 * in that order.
 */
#include "veltrane/escalation.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "veltrane/adapters/adapters.h"
#include "veltrane/base/error.h"
#include "veltrane/base/json.h"
#include "veltrane/base/log.h"

namespace veltrane::escalation {
namespace {

// Windows with the given 7d sample and averages; 30d is the baseline.
Value windows(Value n7, double win7 = 10, double loss7 = -5, double win30 = 10,
              double loss30 = -5) {
  // The 24h window always has n 2 with averages of 1 and -1; it is used only when the options
  // switch the sample window to 24h.
  Value w = Value::object();
  w["30d"] = {{"n", 40}, {"avg_win", win30}, {"avg_loss", loss30}};
  w["7d"] = {{"n", std::move(n7)}, {"avg_win", win7}, {"avg_loss", loss7}};
  w["24h"] = {{"n", 2}, {"avg_win", 1.0}, {"avg_loss", -1.0}};
  return w;
}

// Holds one label of each rank, plus "P9", which lies outside P0–P3 and is never capped.
Value priorities() {
  return json::loads(R"({"order_stall": "P1", "feed_gap": "P0", "slow_ui": "P2", "typo": "P3",)"
                     R"( "odd": "P9"})");
}

class CapTest : public ::testing::Test {
 protected:
  // Each test gets its own capture, so it sees only the log lines its own calls produce.
  log::LogCapture capture;
};

TEST_F(CapTest, NoWindowsCapsEveryUrgentItemOnTheSmallSampleRule) {
  Value reasons = json::loads(R"({"other": "kept", "feed_gap": "stale"})");
  const Value input = priorities();
  // With no windows the 7d sample reads as 0, below the default floor of 10, so P1 and P0 fall to
  // P2 while P2, P3 and P9 stay.
  const Value capped = cap_priorities(input, Value::object(), {.reasons_out = &reasons});
  EXPECT_EQ(
      json::dumps(capped),
      R"({"order_stall": "P2", "feed_gap": "P2", "slow_ui": "P2", "typo": "P3", "odd": "P9"})");
  EXPECT_EQ(input, priorities());
  // The existing feed_gap reason is overwritten in place, and order_stall is appended after it.
  // The unrelated "other" key is kept.
  EXPECT_EQ(json::dumps(reasons),
            R"({"other": "kept", "feed_gap": "small-sample noise -- watch: only 0 closed trades )"
            R"(in 7d (floor 10); capped P0->P2", "order_stall": "small-sample noise -- watch: )"
            R"(only 0 closed trades in 7d (floor 10); capped P1->P2"})");
  const std::vector<std::string> expected = {
      "KORVO_ESCALATION_CAPPED diag='order_stall' P1->P2 reason=sample_floor n_7d=0 floor=10",
      "KORVO_ESCALATION_CAPPED diag='feed_gap' P0->P2 reason=sample_floor n_7d=0 floor=10",
  };
  // One info line per capped item, in the priority map's order rather than the reasons' order.
  EXPECT_EQ(capture.messages("veltrane.escalation"), expected);
  for (const auto& r : capture.records()) EXPECT_EQ(r.level, log::Level::kInfo);
  // Null windows behave the same as an empty object.
  EXPECT_EQ(cap_priorities(input, nullptr), capped);
}

TEST_F(CapTest, SampleBandAndOneSidedMove) {
  struct Case {
    Value n7;
    double win7;  // 30d avg_win is 10; avg_loss stays at -5 in both
    const char* expected;
    const char* log;
  };
  // Traced with floor 10, band [10,20) and a 5% tolerance. 9 is under the floor. 10 with an
  // unchanged win is not capped. 10 or 19 with the win doubled is a one-sided move. 20 is above
  // the band. "14" reads as 14, and 10.5 against 10 is exactly 5%, so no move. 14.7 truncates to
  // 14, and 10.6 is over 5%. "lots" and an array both read as sample 0.
  const std::vector<Case> cases = {
      {9, 10, "P2", "KORVO_ESCALATION_CAPPED diag='s' P1->P2 reason=sample_floor n_7d=9 floor=10"},
      {10, 10, "P1", nullptr},  // in the band, nothing moved
      {10, 20, "P2",
       "KORVO_ESCALATION_CAPPED diag='s' P1->P2 reason=one_sided n_7d=10 band=[10,20)"},
      {19, 20, "P2",
       "KORVO_ESCALATION_CAPPED diag='s' P1->P2 reason=one_sided n_7d=19 band=[10,20)"},
      {20, 20, "P1", nullptr},      // above the band
      {"14", 10.5, "P1", nullptr},  // exactly the tolerance is no move
      {14.7, 10.6, "P2",
       "KORVO_ESCALATION_CAPPED diag='s' P1->P2 reason=one_sided n_7d=14 band=[10,20)"},
      {"lots", 10, "P2",
       "KORVO_ESCALATION_CAPPED diag='s' P1->P2 reason=sample_floor n_7d=0 floor=10"},
      {Value::array({15}), 10, "P2",
       "KORVO_ESCALATION_CAPPED diag='s' P1->P2 reason=sample_floor n_7d=0 floor=10"},
  };
  for (const auto& c : cases) {
    capture.clear();
    Value reasons = Value::object();
    const Value capped = cap_priorities(json::loads(R"({"s": "P1"})"), windows(c.n7, c.win7),
                                        {.reasons_out = &reasons});
    EXPECT_EQ(capped["s"], c.expected) << c.n7.dump() << " " << c.win7;
    const auto messages = capture.messages();
    // When nothing is capped, neither the log nor the reasons object gets anything.
    if (c.log == nullptr) {
      EXPECT_TRUE(messages.empty());
      EXPECT_TRUE(reasons.empty());
    } else {
      EXPECT_EQ(messages, std::vector<std::string>{c.log});
    }
  }

  Value reasons = Value::object();
  // Sample 14 is inside the band and the win doubled, so P0 is capped with a reason that names the
  // sample and the band's upper bound.
  cap_priorities(json::loads(R"({"s": "P0"})"), windows(14, 20), {.reasons_out = &reasons});
  EXPECT_EQ(reasons["s"],
            "small-sample noise -- watch: one-sided move (only one of avg_win/avg_loss changed) on "
            "14 7d trades (< 20); capped P0->P2");
}

TEST_F(CapTest, OptionsMoveTheSampleAndTheBandButNotTheOneSidedWindows) {
  // Sample from 24h (n 2) against a floor of 2: in the band [2, 20); the move is still 7d vs 30d.
  Value reasons = Value::object();
  // The lower-case "p1" is still capped, and it appears as written ("p1->P2") in both the reason
  // and the log line.
  const Value capped = cap_priorities(json::loads(R"({"s": "p1"})"), windows(40, 20),
                                      {.min_sample = 2, .window = "24h", .reasons_out = &reasons});
  EXPECT_EQ(capped["s"], "P2");
  EXPECT_EQ(reasons["s"],
            "small-sample noise -- watch: one-sided move (only one of avg_win/avg_loss changed) on "
            "2 24h trades (< 20); capped p1->P2");
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{
                "KORVO_ESCALATION_CAPPED diag='s' p1->P2 reason=one_sided n_24h=2 band=[2,20)"});

  // With min_sample at or above one_sided_max the band is empty.
  EXPECT_EQ(cap_priorities(json::loads(R"({"s": "P1"})"), windows(25, 20),
                           {.min_sample = 25, .one_sided_max = 20})["s"],
            "P1");
}

TEST_F(CapTest, LabelsAreRecognisedByCaseNotByBlanks) {
  const Value capped = cap_priorities(
      json::loads(R"({"a": "p1", "b": " P1", "c": "P4", "d": null, "e": "p0"})"), nullptr);
  EXPECT_EQ(json::dumps(capped), R"({"a": "P2", "b": " P1", "c": "P4", "d": null, "e": "P2"})");
  EXPECT_EQ(capture.messages().size(), 2u);
  // A label that is not a string or null throws TypeError.
  EXPECT_THROW(cap_priorities(json::loads(R"({"a": 1})"), nullptr), TypeError);
  // Null or empty priorities give an empty object and log nothing.
  EXPECT_EQ(cap_priorities(nullptr, windows(5)), Value::object());
  EXPECT_EQ(cap_priorities(Value::object(), windows(5)), Value::object());
  EXPECT_TRUE(capture.messages().size() == 2u);
}

TEST_F(CapTest, UnreadableAveragesShowNoMoveAndDoNotFailTheCaps) {
  // Gated display copies where ungated windows belong: the marker stands where numbers should.
  Value w = windows(14);
  // Sample 14 is above the floor and inside the band, so the one-sided test runs. It cannot read
  // the averages, logs one warning and assumes no move, so P0 stays.
  w["7d"]["avg_win"] = "INSUFFICIENT_SAMPLE";
  Value reasons = Value::object();
  const Value capped = cap_priorities(json::loads(R"({"s": "P0"})"), w, {.reasons_out = &reasons});
  EXPECT_EQ(capped["s"], "P0");
  EXPECT_TRUE(reasons.empty());
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::kWarning);
  EXPECT_EQ(records[0].message,
            "KORVO_ESCALATION one-sided test skipped: window 7d has avg_win/avg_loss that are not "
            "numbers; no one-sided move assumed");

  // Arrays, objects and non-numeric text each make a baseline average unreadable, and the warning
  // names the window it came from.
  for (Value bad : {Value::array({1}), Value::object({{"x", 1}}), Value("n/a")}) {
    capture.clear();
    Value v = windows(14);
    v["30d"]["avg_loss"] = bad;
    EXPECT_FALSE(is_one_sided_move(v)) << bad.dump();
    records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].message.find("window 30d "), std::string::npos);
  }
  // Outside the band the averages are not read at all.
  capture.clear();
  // A sample of 5 is capped on the floor before any average is read, so only the info line
  // appears.
  w["7d"]["n"] = 5;
  EXPECT_EQ(cap_priorities(json::loads(R"({"s": "P0"})"), w)["s"], "P2");
  EXPECT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].level, log::Level::kInfo);
}

TEST(OneSidedMove, Table) {
  struct Case {
    double win7, loss7, win30, loss30;
    bool one_sided;
  };
  // Changes are measured relative to the 30d value with a 5% tolerance: 105 against 100 is not a
  // move, 106 is. From a zero baseline, 0.01 counts as a move but 5e-10 does not.
  const std::vector<Case> cases = {
      {10, -5, 10, -5, false},                              // neither moved
      {12, -5, 10, -5, true},                               // only the win moved
      {10, -4, 10, -5, true},                               // only the loss: 0.2 by magnitude
      {12, -4, 10, -5, false},                              // both moved
      {105, -5, 100, -5, false},                            // exactly the tolerance
      {106, -5, 100, -5, true},  {0.01, -5, 0, -5, true},   // from a zero baseline
      {5e-10, -5, 0, -5, false}, {-40, -5, -50, -5, true},  // negative values compare by magnitude
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_one_sided_move(windows(14, c.win7, c.loss7, c.win30, c.loss30)), c.one_sided)
        << c.win7 << " " << c.loss7 << " " << c.win30 << " " << c.loss30;
  }
  Value w = windows(14, 12);
  // A baseline window that does not exist gives no move.
  EXPECT_FALSE(is_one_sided_move(w, {.recent = "24h", .baseline = "missing"}));
  w["30d"] = nullptr;
  // A null baseline window also gives no move.
  EXPECT_FALSE(is_one_sided_move(w));
  Value texts = windows(14);
  texts["7d"]["avg_win"] = "12.5";  // numeric text is read as a number
  EXPECT_TRUE(is_one_sided_move(texts));
  texts["7d"].erase("avg_win");  // missing counts as 0.0 against a baseline of 10
  EXPECT_TRUE(is_one_sided_move(texts));
  // With a negative tolerance, unchanged averages still count as no move.
  EXPECT_TRUE(is_one_sided_move(windows(14, 10, -5, 10, -5), {.rel_tol = -1}) == false);
}

TEST(Helpers, SampleRankAndEdgeTest) {
  // Traced: null windows give 0. Text with blanks is trimmed, and -3.9 truncates to -3. The text
  // "1.5" gives 0, true gives 1, and 1e300 is out of range, giving 0. A window that is not an
  // object gives 0.
  EXPECT_EQ(detail::window_sample(nullptr, "7d"), 0);
  EXPECT_EQ(detail::window_sample(windows(" 12 "), "7d"), 12);
  EXPECT_EQ(detail::window_sample(windows(-3.9), "7d"), -3);
  EXPECT_EQ(detail::window_sample(windows("1.5"), "7d"), 0);
  EXPECT_EQ(detail::window_sample(windows(true), "7d"), 1);
  EXPECT_EQ(detail::window_sample(windows(1e300), "7d"), 0);
  EXPECT_EQ(detail::window_sample(json::loads(R"({"7d": 5})"), "7d"), 0);

  // A label of P plus a digit, in either case, ranks as that digit. Null, "P" alone and a trailing
  // blank all rank 99. is_above_p2 holds only for ranks below 2.
  EXPECT_EQ(detail::rank("P0"), 0);
  EXPECT_EQ(detail::rank("p3"), 3);
  EXPECT_EQ(detail::rank(nullptr), 99);
  EXPECT_EQ(detail::rank("P"), 99);
  EXPECT_EQ(detail::rank("P1 "), 99);
  EXPECT_TRUE(detail::is_above_p2("p0"));
  EXPECT_FALSE(detail::is_above_p2("P2"));

  // Each slug contains one of the underscore-joined phrases edge_compression, sizing_collapse or
  // sizing_compression, in any case. Hyphens or spaces, "edge" alone and null do not match.
  for (const char* slug : {"edge_compression", "btc_EDGE_COMPRESSION_4h", "x_Sizing_Collapse",
                           "sizing_compression_eth"}) {
    EXPECT_TRUE(detail::is_edge_diagnosis(slug)) << slug;
  }
  for (Value slug :
       {Value("edge-compression"), Value("sizing collapse"), Value(nullptr), Value("edge")}) {
    EXPECT_FALSE(detail::is_edge_diagnosis(slug)) << slug.dump();
  }
}

// A settings provider holding one floor setting.
class FloorSetting : public adapters::SettingsProvider {
 public:
  explicit FloorSetting(std::shared_ptr<toml::node> node) : node_(std::move(node)) {}
  // Answers only the floor setting's name with the held node; every other name gets null.
  const toml::node* get(std::string_view name) const override {
    return name == EDGE_SAMPLE_FLOOR_SETTING ? node_.get() : nullptr;
  }

 private:
  std::shared_ptr<toml::node> node_;
};

class SuppressTest : public ::testing::Test {
 protected:
  void TearDown() override { adapters::reset_context(); }
  // Installs a provider serving the given floor node; TearDown clears it after each test.
  void set_floor(std::shared_ptr<toml::node> node) {
    adapters::set_context({.settings = std::make_shared<FloorSetting>(std::move(node))});
  }
  log::LogCapture capture;
};

TEST_F(SuppressTest, EdgeItemsBelowTheFloorBecomeP3InMapRecordsAndReasons) {
  Value diagnoses = json::loads(
      R"([{"slug": "btc_edge_compression", "title": "first", "priority": "P1"},)"
      R"( {"slug": "slow_ui", "title": "ui", "priority": "P1"},)"
      R"( {"slug": "btc_edge_compression", "title": "second", "priority": "P1"},)"
      R"( {"slug": "eth_sizing_collapse", "title": "not in the map", "priority": "P0"}])");
  Value priorities =
      json::loads(R"({"btc_edge_compression": "P2", "slow_ui": "P1", "x_sizing_compression": "P3",)"
                  R"( "y_edge_compression": "P0"})");
  Value reasons = json::loads(R"({"btc_edge_compression": "small-sample cap reason"})");
  // A 7d sample of 12 is under the default floor of 20.
  const auto suppressed = suppress_edge_compression_insufficient_sample(
      diagnoses, priorities, windows(12), {.reasons_out = &reasons});

  // The returned set and the logs include x_sizing_compression even though it was already P3.
  // slow_ui does not match and stays P1.
  EXPECT_EQ(suppressed, (std::set<std::string>{"btc_edge_compression", "x_sizing_compression",
                                               "y_edge_compression"}));
  EXPECT_EQ(json::dumps(priorities),
            R"({"btc_edge_compression": "P3", "slow_ui": "P1", "x_sizing_compression": "P3",)"
            R"( "y_edge_compression": "P3"})");
  const std::string reason =
      "insufficient_sample: only 12 closed trades in 7d (floor 20); edge-compression conclusion "
      "suppressed (relabelled P3)";
  // btc's earlier cap reason is overwritten; x and y gain reasons, making three in all.
  EXPECT_EQ(reasons["btc_edge_compression"], reason);
  EXPECT_EQ(reasons["y_edge_compression"], reason);
  EXPECT_EQ(reasons.size(), 3u);
  // Of the two btc records, only the later one is relabelled and given cap_reason and
  // insufficient_sample. The eth record's slug is not in the map, so it is untouched despite
  // matching.
  EXPECT_EQ(json::dumps(diagnoses),
            R"([{"slug": "btc_edge_compression", "title": "first", "priority": "P1"}, )"
            R"({"slug": "slow_ui", "title": "ui", "priority": "P1"}, )"
            R"({"slug": "btc_edge_compression", "title": "second", "priority": "P3", )"
            R"("cap_reason": ")" +
                reason +
                R"(", "insufficient_sample": true}, )"
                R"({"slug": "eth_sizing_collapse", "title": "not in the map", "priority": "P0"}])");
  const std::vector<std::string> expected = {
      "KORVO_EDGE_SUPPRESSED diag='btc_edge_compression' reason=insufficient_sample n_7d=12 "
      "floor=20",
      "KORVO_EDGE_SUPPRESSED diag='x_sizing_compression' reason=insufficient_sample n_7d=12 "
      "floor=20",
      "KORVO_EDGE_SUPPRESSED diag='y_edge_compression' reason=insufficient_sample n_7d=12 "
      "floor=20",
  };
  EXPECT_EQ(capture.messages("veltrane.escalation"), expected);
}

TEST_F(SuppressTest, FloorComesFromTheArgumentThenTheSettingThenTwenty) {
  struct Case {
    std::shared_ptr<toml::node> setting;  // null: no setting
    Value argument;
    Value n7;
    bool suppressed;
  };
  // Order of precedence: argument, then setting, then 20. The text "thirty" and infinity are
  // unusable, so 20 applies. " 30 " is trimmed, and 30.9 truncates to 30, so n 30 is not below it.
  // The argument 15 beats the setting 30. A floor of 0 or below suppresses nothing, and a null
  // sample counts as 0.
  const std::vector<Case> cases = {
      {nullptr, nullptr, 19, true},
      {nullptr, nullptr, 20, false},
      {std::make_shared<toml::value<std::int64_t>>(30), nullptr, 25, true},
      {std::make_shared<toml::value<std::string>>("thirty"), nullptr, 25, false},
      {std::make_shared<toml::value<std::string>>(" 30 "), nullptr, 25, true},
      {std::make_shared<toml::value<double>>(30.9), nullptr, 30, false},
      {std::make_shared<toml::value<double>>(1.0 / 0.0), nullptr, 19, true},  // unusable: 20
      {std::make_shared<toml::value<std::int64_t>>(30), 15, 16, false},
      {std::make_shared<toml::value<std::int64_t>>(30), "15", 14, true},
      {nullptr, 0, 0, false},
      {nullptr, -5, 0, false},
      {nullptr, nullptr, nullptr, true},  // no sample at all
  };
  for (const auto& c : cases) {
    if (c.setting) {
      set_floor(c.setting);
    } else {
      adapters::reset_context();
    }
    Value priorities = json::loads(R"({"edge_compression": "P0"})");
    Value diagnoses = Value::array();
    const auto out = suppress_edge_compression_insufficient_sample(
        diagnoses, priorities, windows(c.n7), {.sample_floor = c.argument});
    EXPECT_EQ(!out.empty(), c.suppressed) << c.argument.dump() << " n=" << c.n7.dump();
    // A suppressed slug becomes P3 in the map; otherwise it keeps P0.
    EXPECT_EQ(priorities["edge_compression"], c.suppressed ? "P3" : "P0");
  }
}

TEST_F(SuppressTest, SettingIsReadAfreshOnEveryCall) {
  set_floor(std::make_shared<toml::value<std::int64_t>>(5));
  // Each call reads the setting anew, so changing the provider changes the result straight away.
  EXPECT_EQ(detail::edge_sample_floor(), 5);
  set_floor(std::make_shared<toml::value<bool>>(true));
  // A boolean true reads as a floor of 1.
  EXPECT_EQ(detail::edge_sample_floor(), 1);
  adapters::reset_context();
  // With no settings context, the floor is the EDGE_SAMPLE_FLOOR constant.
  EXPECT_EQ(detail::edge_sample_floor(), EDGE_SAMPLE_FLOOR);
}

TEST_F(SuppressTest, CapThenSuppressLeavesTheSuppressionReason) {
  Value reasons = Value::object();
  std::vector<Value> diagnoses = {json::loads(R"({"slug": "edge_compression", "priority": "P1"})")};
  // The cap runs first and makes both items P2, each with a sample-floor reason.
  Value priorities = cap_priorities(json::loads(R"({"edge_compression": "P1", "other": "P1"})"),
                                    Value::object(), {.reasons_out = &reasons});
  // Suppression then moves edge_compression to P3 and overwrites its reason. A std::vector of
  // diagnoses is accepted as well as a JSON array.
  suppress_edge_compression_insufficient_sample(diagnoses, priorities, Value::object(),
                                                {.reasons_out = &reasons});
  EXPECT_EQ(json::dumps(priorities), R"({"edge_compression": "P3", "other": "P2"})");
  const std::string reason =
      "insufficient_sample: only 0 closed trades in 7d (floor 20); edge-compression conclusion "
      "suppressed (relabelled P3)";
  EXPECT_EQ(reasons["edge_compression"], reason);
  EXPECT_EQ(diagnoses[0]["cap_reason"], reason);
  // Three log lines in all: two caps and one suppression.
  EXPECT_EQ(capture.messages().size(), 3u);
}

TEST_F(SuppressTest, BadInputsFailBeforeAnythingChanges) {
  Value priorities = json::loads(R"({"edge_compression": "P0"})");
  Value diagnoses = json::loads(R"([{"slug": "edge_compression"}, 7])");
  // The non-object 7 among the diagnoses makes the call throw TypeError.
  EXPECT_THROW(suppress_edge_compression_insufficient_sample(diagnoses, priorities, nullptr),
               TypeError);
  Value none = nullptr;
  // The text "1.5" as the floor throws ValueError, even with null diagnoses.
  EXPECT_THROW(suppress_edge_compression_insufficient_sample(none, priorities, nullptr,
                                                             {.sample_floor = "1.5"}),
               ValueError);
  // After both throws, the priorities are unchanged and nothing is logged.
  EXPECT_EQ(priorities["edge_compression"], "P0");
  EXPECT_TRUE(capture.messages().empty());

  Value no_priorities = nullptr;
  // Null priorities give an empty set and no error.
  EXPECT_TRUE(suppress_edge_compression_insufficient_sample(none, no_priorities, nullptr).empty());
}

}  // namespace
}  // namespace veltrane::escalation
