// The scan cycle with the ledger switched on: what it reads, what it writes and how each
// ledger-on step falls back.
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "veltrane/adapters/adapters.h"
#include "veltrane/base/file.h"
#include "veltrane/base/json.h"
#include "veltrane/base/log.h"
#include "veltrane/engine/cycle.h"
#include "veltrane/ledger.h"

namespace veltrane::engine {
namespace {

using veltrane::testing::TempDir;

// Answers only KORVO_LEDGER_ENABLED, with a boolean node; any other name gets nullptr. The
// returned pointer is to flag_, so it stays valid as long as the provider, held by the adapter
// context, lives.
class LedgerSwitch : public adapters::SettingsProvider {
 public:
  explicit LedgerSwitch(bool on) : flag_(on) {}
  const toml::node* get(std::string_view name) const override {
    return name == "KORVO_LEDGER_ENABLED" ? &flag_ : nullptr;
  }

 private:
  toml::value<bool> flag_;
};

struct Push {
  std::string title;
  std::string body;
};

// Model reply with two diagnoses, latency and docs, the slugs the ledger decisions below refer to.
constexpr const char* kAnswer = R"({"report_markdown": "body", "diagnoses": [
  {"slug": "latency", "title": "Slow loop", "priority": "P2", "evidence_basis": "VERIFIED"},
  {"slug": "docs", "title": "Docs lag", "priority": "P3", "evidence_basis": "INFERRED"}]})";

class LedgerCycle : public ::testing::Test {
 protected:
  // Context is reset first and the ledger switched on for every test here;
  // FlagOffLeavesTheLedgerAlone swaps in an off switch.
  void SetUp() override {
    adapters::reset_context();
    adapters::set_context({.settings = std::make_shared<LedgerSwitch>(true)});
    dir.write("repo/VERSION", "1.2.3\n");
    dir.write("repo/CHANGELOG.md", "## 1.2.3\n- fix: things\n");
  }
  void TearDown() override { adapters::reset_context(); }

  // llm_fn records each user prompt, the evidence JSON, and an empty answer makes it throw to
  // stand for a model failure. push_fn records every push; with refuse_degraded set, it throws for
  // the "Veltrane degraded" title only. The date and "daily" are fixed, so the brief path is
  // known.
  Value run(std::string answer = kAnswer) {
    CycleOptions opts{.llm_fn =
                          [this, answer](const std::string&, const std::string& user) {
                            users.push_back(user);
                            if (answer.empty()) throw ValueError("provider down");
                            return answer;
                          },
                      .push_fn =
                          [this](const std::string& title, const std::string& body) {
                            pushes.push_back({title, body});
                            if (refuse_degraded && title == "Veltrane degraded") {
                              throw ValueError("pager offline");
                            }
                            return Value{{"pushed", true}};
                          }};
    return run_korvo_cycle(dir / "repo", {2026, 3, 4}, "daily", opts);
  }
  fs::path data() const { return dir / "repo/data/veltrane"; }
  fs::path brief() const { return data() / "briefs/korvo/deltas/2026-03-04-daily.md"; }
  // Looks for an exact match among the veltrane.engine messages only.
  bool logged(const log::LogCapture& capture, const std::string& wanted) const {
    const auto m = capture.messages("veltrane.engine");
    return std::find(m.begin(), m.end(), wanted) != m.end();
  }

  TempDir dir;
  std::vector<std::string> users;
  std::vector<Push> pushes;
  bool refuse_degraded = false;
};

TEST_F(LedgerCycle, QuietCycleWritesTheBriefAndPushesNothing) {
  const Value result = run();
  EXPECT_EQ(result["ledger_enabled"], true);
  EXPECT_EQ(result["brief_path"], brief().string());
  EXPECT_EQ(result["digest_path"], nullptr);
  EXPECT_EQ(result["push_result"], json::loads(R"({"routed": 0, "results": []})"));
  EXPECT_TRUE(pushes.empty());
  // rfind with position 0 tests that the brief starts with the heading.
  EXPECT_EQ(file::read_bytes(brief()).rfind("# Veltrane Delta Brief -- ", 0), 0u);
  // No ledger file yet: the evidence carries no decisions.
  EXPECT_FALSE(json::loads(users.back()).contains("operator_decisions"));
}

// The first run creates the data directories before decisions are recorded. latency gets two
// decisions, and only the later ACCEPT_RISK is sent. Three entries over two slugs leave 3 - 2 = 1
// folded away, which is the count the log line shows.
TEST_F(LedgerCycle, TheModelSeesTheLatestDecisionPerSlug) {
  run();
  for (const char* action : {"ACKNOWLEDGE", "ACCEPT_RISK"}) {
    ledger::record_decision(data(), data() / "briefs/korvo",
                            {.slug = "latency", .action = action, .reason = "known"});
  }
  ledger::record_decision(data(), data() / "briefs/korvo",
                          {.slug = "docs", .action = "RESOLVE", .reason = "rewritten"});
  log::LogCapture capture;
  run();
  const Value decisions = json::loads(users.back())["operator_decisions"];
  ASSERT_EQ(decisions.size(), 2u);
  EXPECT_EQ(decisions[0]["slug"], "latency");
  EXPECT_EQ(decisions[0]["action"], "ACCEPT_RISK");
  EXPECT_EQ(decisions[0]["state"], "ACCEPTED_RISK");
  EXPECT_EQ(decisions[1]["state"], "RESOLVED");
  EXPECT_TRUE(logged(capture,
                     "KORVO_LEDGER evidence: 3 ledger entries, latest per slug sent (2); 1 folded "
                     "away"));
  // Both items are closed in the ledger now.
  EXPECT_NE(file::read_bytes(brief()).find("0 open, 2 acknowledged."), std::string::npos);
}

TEST_F(LedgerCycle, UnreadableLedgerCountsAsEmpty) {
  // A directory at the ledger file's path makes the read fail.
  fs::create_directories(data() / "korvo/decisions.jsonl");
  log::LogCapture capture;
  const Value result = run();
  bool warned = false;
  for (const auto& m : capture.messages("veltrane.engine")) {
    warned |= m.rfind("KORVO_LEDGER read failed (fail-soft, treating as empty): ", 0) == 0;
  }
  EXPECT_TRUE(warned);
  // The ledger layer still wrote its brief, so the failure was treated as an empty ledger, not as
  // an abort.
  EXPECT_EQ(result["brief_path"], brief().string());  // the layer ran on an empty ledger
  EXPECT_FALSE(json::loads(users.back()).contains("operator_decisions"));
}

// Case one puts a plain file where the deltas directory goes, so the brief cannot be written and
// only the legacy push is made. Case two fails the model; the degraded push then throws, and the
// legacy push follows as the second one. In both, the result carries the legacy push's answer.
TEST_F(LedgerCycle, FailedPresentationFallsBackToTheLegacyPush) {
  struct Case {
    const char* name;
    std::string answer;
    bool block_brief;
    bool refuse_degraded;
    std::size_t pushes;
  } cases[] = {
      {"brief cannot be written", kAnswer, true, false, 1},
      {"degraded push raises", "", false, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the data directory each time keeps the blocking file and ledger state of one case
    // out of the next.
    fs::remove_all(data());
    if (c.block_brief) dir.write("repo/data/veltrane/briefs/korvo/deltas", "a file");
    refuse_degraded = c.refuse_degraded;
    pushes.clear();
    log::LogCapture capture;
    const Value result = run(c.answer);
    bool warned = false;
    for (const auto& m : capture.messages("veltrane.engine")) {
      warned |=
          m.rfind("KORVO_LEDGER presentation failed (fail-soft, legacy push this cycle): ", 0) == 0;
    }
    EXPECT_TRUE(warned);
    EXPECT_EQ(result["brief_path"], nullptr);
    EXPECT_EQ(result["digest_path"], nullptr);
    EXPECT_EQ(result["push_result"], (Value{{"pushed", true}}));
    ASSERT_EQ(pushes.size(), c.pushes);
    EXPECT_EQ(pushes.back().title, "Veltrane daily brief");
  }
}

TEST_F(LedgerCycle, FlagOffLeavesTheLedgerAlone) {
  adapters::set_context({.settings = std::make_shared<LedgerSwitch>(false)});
  // The same unreadable ledger as above; the absence of any KORVO_LEDGER message, from any logger,
  // shows it was never read.
  fs::create_directories(data() / "korvo/decisions.jsonl");  // would warn if it were read
  log::LogCapture capture;
  const Value result = run();
  EXPECT_EQ(result["ledger_enabled"], false);
  EXPECT_EQ(result["brief_path"], nullptr);
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].title, "Veltrane daily brief");
  for (const auto& m : capture.messages())
    EXPECT_EQ(m.find("KORVO_LEDGER"), std::string::npos) << m;
  EXPECT_FALSE(fs::exists(data() / "briefs/korvo/deltas"));
}

}  // namespace
}  // namespace veltrane::engine
