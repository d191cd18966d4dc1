/*
 * Tests run_korvo_cycle end to end over a temporary repository holding VERSION and CHANGELOG.md.
 * The fixture scripts the model through llm_fn, which returns a fixed answer and keeps each user
 * prompt, and records every push. Tests check the returned result, the report and its metadata
 * header read back with report::parse_metadata_header, and the snapshot JSON. The adapter context
 * is reset before and after each test, so a provider set by one test, such as failing probes or
 * ledger settings, never reaches another.
 */
#include "veltrane/engine/cycle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "veltrane/adapters/adapters.h"
#include "veltrane/base/error.h"
#include "veltrane/base/file.h"
#include "veltrane/base/json.h"
#include "veltrane/base/log.h"
#include "veltrane/config.h"
#include "veltrane/report.h"

namespace veltrane::engine {
namespace {

using veltrane::testing::TempDir;

// The reference date fixes the file names the report paths expect.
constexpr time::Date kRefDate{2026, 3, 4};

struct Push {
  std::string title;
  std::string body;
};

// A cycle over a temporary repository with a scripted model and a recording push function.
class Cycle : public ::testing::Test {
 protected:
  void SetUp() override {
    adapters::reset_context();
    dir.write("repo/VERSION", "1.2.3\n");
    dir.write("repo/CHANGELOG.md", "## 1.2.3\n- fix: things\n");
  }
  void TearDown() override { adapters::reset_context(); }

  // answer is captured by value because the lambda outlives the call; each user prompt is the
  // evidence JSON that tests parse later.
  CycleOptions options(std::string answer) {
    return {.llm_fn =
                [this, answer](const std::string&, const std::string& user) {
                  users.push_back(user);
                  return answer;
                },
            .push_fn =
                [this](const std::string& title, const std::string& body) {
                  pushes.push_back({title, body});
                  return Value{{"pushed", true}};
                }};
  }
  Value run(const CycleOptions& opts) {
    return run_korvo_cycle(dir / "repo", kRefDate, "daily", opts);
  }
  fs::path report_path() const {
    return dir / "repo/data/veltrane/briefs/korvo/2026-03-04-daily.md";
  }
  fs::path snapshot_path() const { return dir / "repo/data/veltrane/korvo/system-snapshot.json"; }
  Value header() const { return report::parse_metadata_header(file::read_bytes(report_path())); }

  TempDir dir;
  std::vector<std::string> users;
  std::vector<Push> pushes;
};

// With no reconciliation provider, the P0 is capped to P2 and gets a cap_reason. The
// sizing_collapse_x item is relabelled P3 with a reason, and c stays P3 with none. Fix prompts are
// matched to diagnoses by title: Alpha (capped) and Sizing (relabelled) are dropped, Gamma and the
// untitled one stay, so the count is 2.
TEST_F(Cycle, GatesCapPrioritiesAndDropTheFixPromptsOfGatedItems) {
  log::LogCapture capture;
  const Value result = run(options(R"({
    "report_markdown": "body",
    "diagnoses": [
      {"slug": "a", "title": "Alpha", "priority": "P0", "evidence_basis": "VERIFIED"},
      {"slug": "sizing_collapse_x", "title": "Sizing", "priority": "P2", "evidence_basis": "INFERRED"},
      {"slug": "c", "title": "Gamma", "priority": "P3", "evidence_basis": "INFERRED"}],
    "qv_prompts": [{"title": "Alpha", "body": "fix a"}, {"title": "Sizing", "body": "fix s"},
                   {"title": "Gamma", "body": "fix c"}, {"body": "untitled body"}]})"));
  // Without a reconciliation provider: the P0 is capped to P2, the edge item relabelled P3.
  const Value meta = header();
  EXPECT_EQ(meta["priorities"],
            json::loads(R"({"a": "P2", "sizing_collapse_x": "P3", "c": "P3"})"));
  EXPECT_TRUE(meta["diagnoses"][0].contains("cap_reason"));
  EXPECT_TRUE(meta["diagnoses"][1].contains("cap_reason"));
  EXPECT_FALSE(meta["diagnoses"][2].contains("cap_reason"));
  // "Alpha" (capped) and "Sizing" (suppressed) go; the others stay, in order.
  EXPECT_EQ(result["qv_prompt_count"], 2);
  const std::string report = file::read_bytes(report_path());
  const std::string appendix =
      "\n\n## QV-READY PROMPTS (P0)\n\n### Gamma\n\n```\nfix c\n```\n\n"
      "### untitled\n\n```\nuntitled body\n```\n\n";
  // Guards the substr below against a report shorter than the appendix.
  ASSERT_GE(report.size(), appendix.size());
  EXPECT_EQ(report.substr(report.size() - appendix.size()), appendix);
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].title, "Veltrane daily brief");
  // The push body counts the kept prompts, here 2.
  EXPECT_EQ(pushes[0].body, "2 P0 fix(es) proposed. Review the Veltrane report.");
  EXPECT_EQ(result["push_result"], (Value{{"pushed", true}}));
  EXPECT_EQ(result["llm_ok"], true);
  EXPECT_EQ(result["brief_path"], nullptr);
  EXPECT_EQ(result["report_path"], report_path().string());
}

// With no diagnoses array, slugs come from the "### " headings with a trailing colon dropped, so
// "DIAG-1: Stale feed:" gives "DIAG-1: Stale feed", and the evidence basis defaults to INFERRED.
// The cap_reason names P0 when fix prompts exist and P1 when the list is empty.
TEST_F(Cycle, LegacyHeadingsTakeTheirPriorityFromTheFixPrompts) {
  for (const bool with_prompt : {true, false}) {
    const std::string prompts = with_prompt ? R"([{"title": "x", "body": "y"}])" : "[]";
    run(options(
        R"({"report_markdown": "### DIAG-1: Stale feed:\n### DIAG-2 slow\n", "qv_prompts": )" +
        prompts + "}"));
    const Value meta = header();
    ASSERT_EQ(meta["diagnoses"].size(), 2u);
    EXPECT_EQ(meta["diagnoses"][0]["slug"], "DIAG-1: Stale feed");
    EXPECT_EQ(meta["diagnoses"][0]["evidence_basis"], "INFERRED");
    // Both are capped to P2 without a reconciled sample; the reason names the original tier.
    EXPECT_EQ(meta["priorities"]["DIAG-2 slow"], "P2");
    EXPECT_NE(meta["diagnoses"][0]["cap_reason"].get<std::string>().find(with_prompt ? "P0" : "P1"),
              std::string::npos)
        << meta["diagnoses"][0]["cap_reason"];
  }
}

// A throwing model call does not abort the cycle: the report is still written, marked DEGRADED,
// with an empty priorities map and a degraded push body.
TEST_F(Cycle, FailedModelCallGivesTheDegradedReportAndHeadline) {
  CycleOptions opts = options("");
  opts.llm_fn = [](const std::string&, const std::string&) -> std::string {
    throw TypeError("boom");
  };
  const Value result = run(opts);
  EXPECT_EQ(result["llm_ok"], false);
  EXPECT_EQ(result["qv_prompt_count"], 0);
  EXPECT_NE(file::read_bytes(report_path()).find("Veltrane analysis is DEGRADED"),
            std::string::npos);
  EXPECT_EQ(header()["priorities"], Value::object());
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].body, "Veltrane analysis DEGRADED (LLM unavailable). Status data only.");
}

// probe_all always throws, so the cycle's handling of a failed probe run can be checked.
class FailingProbes : public adapters::SourceHealthProvider {
 public:
  std::vector<Value> probe_all() override { throw ValueError("probe exploded"); }
};

TEST_F(Cycle, FailedProbesAreLoggedAndCountAsNoResults) {
  adapters::set_context({.source_health = std::make_shared<FailingProbes>()});
  log::LogCapture capture;
  run(options(R"({"report_markdown": "ok"})"));
  const auto messages = capture.messages("veltrane.engine");
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "Korvo source-health probes failed (non-fatal): probe exploded"),
            messages.end());
  const Value snap = json::loads(file::read_bytes(snapshot_path()));
  // A probe failure leaves an empty source_health list in the snapshot.
  EXPECT_EQ(snap["source_health"], Value::array());
}

// Here the ledger is switched on through a loaded config file rather than a hand-made provider;
// the read failure is the first engine message, and the report is still written.
TEST_F(Cycle, AnUnreadableLedgerCountsAsEmpty) {
  const auto cfg = config::load(dir.write("v.toml", "ledger_enabled = true\n"));
  adapters::set_context({.settings = cfg.settings_provider()});
  fs::create_directories(dir / "repo/data/veltrane/korvo/decisions.jsonl");
  log::LogCapture capture;
  const Value result = run(options(R"({"report_markdown": "ok"})"));
  EXPECT_EQ(result["ledger_enabled"], true);
  const auto messages = capture.messages("veltrane.engine");
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0].rfind("KORVO_LEDGER read failed (fail-soft, treating as empty): ", 0), 0u)
      << messages[0];
  EXPECT_FALSE(json::loads(users.back()).contains("operator_decisions"));
  EXPECT_TRUE(fs::is_regular_file(report_path()));
}

TEST_F(Cycle, TrackedFilesDecideScanModeAndChangedFiles) {
  // Default tracking: VERSION and CHANGELOG.md, both new on the first cycle.
  Value result = run(options(R"({"report_markdown": "ok"})"));
  EXPECT_EQ(result["scan_mode"], "full");
  EXPECT_EQ(result["changed_files"],
            Value::array({(dir / "repo/VERSION").string(), (dir / "repo/CHANGELOG.md").string()}));
  dir.write("repo/VERSION", "1.2.4\n");
  result = run(options(R"({"report_markdown": "ok"})"));
  EXPECT_EQ(result["scan_mode"], "incremental");
  EXPECT_EQ(result["changed_files"], Value::array({(dir / "repo/VERSION").string()}));
  const Value blob = json::loads(users.back());
  EXPECT_EQ(blob["version_deployed"], "1.2.4");
  // "1.2.4\n" is one line of 6 bytes: five characters and the newline.
  EXPECT_EQ(blob["file_knowledge"][(dir / "repo/VERSION").string()],
            (Value{{"lines", 1}, {"bytes", 6}}));

  // Nothing tracked: the warning, and every cycle stays a full scan.
  CycleOptions none = options(R"({"report_markdown": "ok"})");
  // With an empty list, both runs stay full scans with no changed files, and each logs one
  // KORVO_LAYER1 warning, so two are counted.
  none.tracked_files = std::vector<std::string>{};
  log::LogCapture capture;
  result = run(none);
  result = run(none);
  EXPECT_EQ(result["scan_mode"], "full");
  EXPECT_EQ(result["changed_files"], Value::array());
  const auto messages = capture.messages("veltrane.engine");
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.rfind("KORVO_LAYER1 ", 0) == 0; }),
            2);
}

TEST_F(Cycle, ResultPathsAreWrittenWithoutDotOrEmptyComponents) {
  CycleOptions opts = options(R"({"report_markdown": "ok"})");
  // The "./" and "//" in the output directory do not appear in the result paths.
  opts.output_dir = dir / "repo/./out//data";
  const Value result = run(opts);
  EXPECT_EQ(result["report_path"],
            (dir / "repo/out/data/briefs/korvo/2026-03-04-daily.md").string());
  EXPECT_EQ(result["snapshot_path"], (dir / "repo/out/data/korvo/system-snapshot.json").string());
  EXPECT_TRUE(fs::is_regular_file(dir / "repo/out/data/briefs/korvo/2026-03-04-daily.md"));
}

// The push checks that both files already exist and then throws. The exception comes out of
// run_korvo_cycle, and the snapshot stays on disk.
TEST_F(Cycle, ReportAndSnapshotAreOnDiskBeforeThePush) {
  CycleOptions opts = options(R"({"report_markdown": "ok"})");
  opts.push_fn = [this](const std::string&, const std::string&) -> Value {
    EXPECT_TRUE(fs::is_regular_file(report_path()));
    EXPECT_TRUE(fs::is_regular_file(snapshot_path()));
    throw ValueError("push refused");
  };
  EXPECT_THROW(run(opts), ValueError);
  EXPECT_TRUE(fs::is_regular_file(snapshot_path()));
}

TEST_F(Cycle, AFailedReportWriteKeepsTheOldSnapshot) {
  run(options(R"({"report_markdown": "first"})"));
  const std::string snapshot_before = file::read_bytes(snapshot_path());
  fs::remove(report_path());
  // A directory with a child entry at the report path makes replacing it fail with OSError. The
  // snapshot from the first run must be unchanged, and the directory may hold only the report's
  // own name, with no temporary file beside it.
  fs::create_directories(report_path() / "blocker");  // the report cannot replace a directory
  EXPECT_THROW(run(options(R"({"report_markdown": "second"})")), OSError);
  EXPECT_EQ(file::read_bytes(snapshot_path()), snapshot_before);
  for (const auto& e : fs::directory_iterator(report_path().parent_path())) {
    EXPECT_EQ(e.path().filename(), "2026-03-04-daily.md") << "temporary file left behind";
  }
}

}  // namespace
}  // namespace veltrane::engine
