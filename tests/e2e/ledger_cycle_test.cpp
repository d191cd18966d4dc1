// Cycles with the decision ledger switched on, several in a row over one target, with a loopback
// fake standing in for the model provider: first the built `veltrane` command as a user runs it,
// then the cycle itself over a week of reference dates (the command always runs "today",
// "daily", and has no reconciled sample, so every P0 and P1 it sees is capped to P2).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_http_server.h"
#include "support/provider_reply.h"
#include "support/run_program.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "veltrane/adapters/adapters.h"
#include "veltrane/base/file.h"
#include "veltrane/base/json.h"
#include "veltrane/base/text.h"
#include "veltrane/base/time.h"
#include "veltrane/config.h"
#include "veltrane/engine/cycle.h"
#include "veltrane/ledger.h"
#include "veltrane/llm.h"
#include "veltrane/report.h"

namespace veltrane {
namespace {

namespace fs = std::filesystem;
using testing::anthropic_reply;
using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::logged;
using testing::ProgramResult;
using testing::TempDir;

// The config points api_key_env at this variable; run() sets it in the child's environment, never
// in this process.
constexpr const char* kKeyVariable = "VELTRANE_E2E_API_KEY";

// Decisions are stamped to the second; a brief lists a resolution only when it was recorded
// after the previous report.
void next_second() { ::usleep(1100 * 1000); }

// Wraps diagnosis objects into the answer shape the cycle parses, a markdown report plus a
// diagnoses array.
std::string diagnoses_answer(const std::string& diagnoses) {
  return R"({"report_markdown": "## Findings", "diagnoses": [)" + diagnoses + "]}";
}

std::string diag(const char* slug, const char* title, const char* priority,
                 const char* basis = "VERIFIED") {
  return json::dumps(
      Value{{"slug", slug}, {"title", title}, {"priority", priority}, {"evidence_basis", basis}});
}

// Compares output with a fixture file. When VELTRANE_UPDATE_GOLDEN is set, the fixture is
// rewritten first, so the comparison then matches.
void expect_golden(const std::string& name, const std::string& actual) {
  const fs::path golden = fs::path(VELTRANE_FIXTURES_DIR) / "e2e" / name;
  if (std::getenv("VELTRANE_UPDATE_GOLDEN") != nullptr) file::write_whole(golden, actual);
  EXPECT_EQ(actual, file::read_bytes(golden)) << "golden " << golden;
}

// ---- the one-shot command ----

class LedgerOneShot : public ::testing::Test {
 protected:
  // Builds the target with a version file and changelog and writes a config whose repo_root points
  // at it, with the ledger on and the key taken from kKeyVariable. Single-quoted TOML literal
  // strings keep the path free of escapes.
  void SetUp() override {
    root = dir / "target";
    dir.write("target/VERSION", "3.1.4\n");
    dir.write("target/CHANGELOG.md", "# Changelog\n\n## 3.1.4\n- fix: retry orders\n");
    config_path = dir.write("veltrane.toml", "repo_root = '" + root.string() +
                                                 "'\n"
                                                 "tracked_files = ['VERSION']\n"
                                                 "ledger_enabled = true\n"
                                                 "\n[llm]\napi_key_env = '" +
                                                 kKeyVariable + "'\ntimeout_seconds = 60\n");
  }

  // Runs the built command as a child process with the test key. The base URL defaults to the fake
  // server, and an explicit base_url redirects it, as the degraded run does.
  ProgramResult run(const std::string& base_url = "") {
    return testing::run_program(
        {testing::built_program("veltrane").string(), "--config", config_path.string()},
        {.env = {{kKeyVariable, "sk-e2e"},
                 {"ANTHROPIC_BASE_URL", base_url.empty() ? server.url("") : base_url}},
         .cwd = dir.path()});
  }
  void decide(const char* slug, const char* action, const char* reason) {
    ledger::record_decision(data(), reports(), {.slug = slug, .action = action, .reason = reason});
  }
  fs::path data() const { return root / "data/veltrane"; }
  fs::path reports() const { return data() / "briefs/korvo"; }
  std::string today() const { return time::iso_date(time::local_today()); }
  fs::path brief_path() const { return reports() / "deltas" / (today() + "-daily.md"); }
  fs::path report_path() const { return reports() / (today() + "-daily.md"); }
  // Brief names use the local date but the snapshot stamp is UTC, so the UTC date is read from the
  // snapshot to be masked in golden text.
  std::string utc_date() const {
    const Value snap = json::loads(file::read_bytes(data() / "korvo/system-snapshot.json"));
    return snap["last_incremental"].get<std::string>().substr(0, 10);
  }

  TempDir dir;
  FakeHttpServer server;
  fs::path root;
  fs::path config_path;
};

TEST_F(LedgerOneShot, BriefReopenResolutionAuditAndDegradedRun) {
  // Run 1: three new items, all P2 or below once the small-sample cap has run.
  server.on("/v1/messages", anthropic_reply(diagnoses_answer(
                                diag("margin_rejects", "Orders rejected for margin", "P1") + ", " +
                                diag("cache_warm", "Cache warm-up slow", "P2") + ", " +
                                diag("docs_drift", "Docs lag the code", "P3", "INFERRED"))));
  ProgramResult r = run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, brief_path().string() + "\n");
  EXPECT_NE(file::read_bytes(brief_path()).find("## NEW DIAGNOSES\n"), std::string::npos);
  EXPECT_TRUE(logged(r.err,
                     "INFO veltrane.engine: KORVO_LEDGER push routing: no P0/P1 events this cycle "
                     "(P2/P3 are digest-only by design)"))
      << r.err;
  EXPECT_TRUE(logged(
      r.err, "INFO veltrane.__main__: veltrane: cycle complete. brief=" + brief_path().string()));
  EXPECT_EQ(r.err.find("VELTRANE_HEADLINE"), std::string::npos) << "nothing to push";

  // The operator answers (as the console would), and the fix ships.
  next_second();
  decide("docs_drift", "ACKNOWLEDGE", "cosmetic");
  // A second acknowledgement of the same slug supersedes the first, and only its reason reaches
  // the model.
  decide("docs_drift", "ACKNOWLEDGE", "cosmetic, docs sprint next month");
  decide("cache_warm", "RESOLVE", "warm the cache on boot");
  // The new changelog entry names the cache warm-up fix, giving the RESOLVE decision something to
  // be checked against.
  dir.write("target/CHANGELOG.md",
            "# Changelog\n\n## 3.1.5\n- fix: cache warm-up slow on boot\n\n## 3.1.4\n- fix: retry "
            "orders\n");

  // Run 2: the acknowledged item comes back worse; the resolved one is gone and the changelog
  // shows its fix.
  server.clear_requests();
  server.on("/v1/messages", anthropic_reply(diagnoses_answer(
                                diag("margin_rejects", "Orders rejected for margin", "P1") + ", " +
                                diag("docs_drift", "Docs lag the code", "P2", "INFERRED"))));
  r = run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, brief_path().string() + "\n");
  const std::string brief = file::read_bytes(brief_path());
  expect_golden("ledger_brief_reopen.md", text::replace_all(brief, utc_date(), "<UTC_DATE>"));
  // The model sees one decision per item, the latest.
  ASSERT_EQ(server.requests().size(), 1u);
  const Value blob = json::loads(
      json::loads(server.requests()[0].body)["messages"][0]["content"].get<std::string>());
  // Three ledger entries fold to one per slug: docs_drift's latest acknowledgement and
  // cache_warm's resolution.
  ASSERT_EQ(blob["operator_decisions"].size(), 2u);
  EXPECT_EQ(blob["operator_decisions"][0]["reason"], "cosmetic, docs sprint next month");
  EXPECT_EQ(blob["operator_decisions"][1]["state"], "RESOLVED");
  EXPECT_TRUE(logged(r.err,
                     "INFO veltrane.engine: KORVO_LEDGER evidence: 3 ledger entries, latest per "
                     "slug sent (2); 1 folded away"))
      << r.err;

  // Run 3: the provider is down. One degraded push, no brief: the command prints the report.
  r = run("http://127.0.0.1:" + std::to_string(testing::unused_port()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, report_path().string() + "\n");
  EXPECT_TRUE(logged(r.err, "INFO veltrane.__main__: VELTRANE_HEADLINE: Veltrane degraded"))
      << r.err;
  EXPECT_TRUE(logged(r.err,
                     "INFO veltrane.engine: KORVO_LEDGER degraded cycle: "
                     "promotion/resolution-audit/reopen skipped (reason: LLM unavailable, no "
                     "diagnoses this run); ledger state not mutated"));
  EXPECT_TRUE(logged(r.err,
                     "INFO veltrane.engine: KORVO_LEDGER degraded cycle: brief/digest skipped "
                     "(reason: LLM unavailable); sending single operational push"));
  // Run 2's brief must stay byte-identical after the degraded run.
  EXPECT_EQ(file::read_bytes(brief_path()), brief) << "the degraded run leaves the brief alone";
}

// What the system writes takes the operator's umask, as any file the operator's own programs
// create would; only the snapshot, which keeps the raw flag values, stays the owner's alone. The
// umask is set in the children (a shell sets it, then becomes the program), not in this process.
TEST_F(LedgerOneShot, WrittenFilesTakeTheUmaskButTheSnapshotStaysPrivate) {
  server.on("/v1/messages", anthropic_reply(diagnoses_answer(
                                diag("margin_rejects", "Orders rejected for margin", "P1"))));
  // The JSON-RPC lines are initialize, the initialized notification, and one acknowledge tool
  // call. The notification gets no reply, so the console writes exactly two.
  const fs::path requests = dir.write(
      "requests.jsonl",
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"veltrane_acknowledge","arguments":{"slug":"margin_rejects","reason":"seen"}}})"
      "\n");
  // Returns the permission and special bits of a path, failing the test if stat fails.
  const auto mode_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  for (const mode_t mask : {mode_t{077}, mode_t{022}}) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%03o", static_cast<unsigned>(mask));
    SCOPED_TRACE(std::string("umask ") + octal);
    // Removing the data each round makes every file freshly created under that round's mask.
    fs::remove_all(data());
    // The shell takes the input file off the arguments, sets the umask and becomes the program.
    const auto run_under_umask = [&](const std::string& program, const fs::path& input) {
      return testing::run_program(
          {"/bin/sh", "-c",
           std::string("umask ") + octal +
               " && input=\"$1\" && shift && exec \"$0\" \"$@\" < \"$input\"",
           testing::built_program(program).string(), input.string(), "--config",
           config_path.string()},
          {.env = {{kKeyVariable, "sk-e2e"}, {"ANTHROPIC_BASE_URL", server.url("")}},
           .cwd = dir.path()});
    };

    const ProgramResult cycle = run_under_umask("veltrane", "/dev/null");
    ASSERT_EQ(cycle.status, 0) << cycle.err;
    const ProgramResult console = run_under_umask("veltrane.mcp", requests);
    ASSERT_EQ(console.status, 0) << console.err;
    const std::vector<std::string_view> replies = text::split_lines(console.out);
    ASSERT_EQ(replies.size(), 2u) << console.out;
    EXPECT_EQ(json::loads(replies[1])["result"]["isError"], false) << replies[1];

    // Created files take 0666 minus the mask: 022 gives 0644 and 077 gives 0600. The snapshot is
    // 0600 under either mask.
    const unsigned shared = 0666 & ~mask;
    EXPECT_EQ(mode_of(report_path()), shared);
    EXPECT_EQ(mode_of(brief_path()), shared);
    EXPECT_EQ(mode_of(data() / "korvo/decisions.jsonl"), shared);
    EXPECT_EQ(mode_of(data() / "korvo/system-snapshot.json"), 0600u);
  }
}

// ---- a week of cycles ----

// Twelve closed trades in the last week, half won: enough for P0 and P1 to stand.
class BalancedTrades : public adapters::ReconciliationProvider {
 public:
  // Returns twelve trades closed 6, 12, up to 72 hours before now. Their pnl alternates +10 and
  // -8, six of each, and the argument is ignored.
  std::vector<Value> read_closed_positions(std::optional<std::int64_t>) override {
    std::vector<Value> closed;
    for (int i = 0; i < 12; ++i) {
      const auto at = time::Instant{time::now_utc().micros - (i + 1) * 6 * time::kMicrosPerHour};
      closed.push_back(Value{{"closed_at", time::format_stamp(at)}, {"pnl", i % 2 ? -8.0 : 10.0}});
    }
    return closed;
  }
};

struct Push {
  std::string title;
  std::string body;
  bool operator==(const Push&) const = default;
};

class LedgerWeek : public ::testing::Test {
 protected:
  // Installs the loaded config's settings provider and the balanced trades as the adapters
  // context. Resetting first leaves no earlier test's context behind, and TearDown resets again.
  void SetUp() override {
    dir.write("repo/VERSION", "1.0.0\n");
    dir.write("repo/CHANGELOG.md", "## 1.0.0 - 2026-11-20\n- first release\n");
    const fs::path cfg_path =
        dir.write("veltrane.toml",
                  "ledger_enabled = true\n[llm]\napi_key = 'k'\ntimeout_seconds = 60\n"
                  "[[deadlines]]\nkey = 'renewal'\nlabel = 'Exchange API renewal'\ndue = "
                  "2026-12-31\naction = 'Renew the key'\n");
    cfg = config::load(cfg_path);
    adapters::reset_context();
    adapters::set_context({.settings = cfg.settings_provider(),
                           .reconciliation = std::make_shared<BalancedTrades>()});
  }
  void TearDown() override { adapters::reset_context(); }

  // Sets the fake answer, clears captured requests and pushes, then runs one cycle. Its push
  // function records each push and reports it delivered, and deadline entries come from the config
  // through as_dict.
  Value cycle(const time::Date& date, const char* period, FakeResponse answer) {
    server.on("/v1/messages", std::move(answer));
    server.clear_requests();
    pushes.clear();
    engine::CycleOptions options{
        .llm_fn = llm::build_llm_fn(cfg.llm()),
        .push_fn = [this](const std::string& title, const std::string& body) {
          pushes.push_back({title, body});
          return Value{{"delivered", true}};
        }};
    std::vector<config::DeadlineEntry> deadlines;
    for (const config::DeadlineSpec& spec : cfg.deadlines()) deadlines.push_back(spec.as_dict());
    options.deadline_entries = std::move(deadlines);
    return engine::run_korvo_cycle(dir / "repo", date, period, options);
  }
  Value header(const std::string& name) const {
    return report::parse_metadata_header(file::read_bytes(reports() / name));
  }
  // Decodes the JSON that the last provider request sent as its first message content.
  Value blob() const {
    const auto requests = server.requests();
    return json::loads(
        json::loads(requests.back().body)["messages"][0]["content"].get<std::string>());
  }
  fs::path data() const { return dir / "repo/data/veltrane"; }
  fs::path reports() const { return data() / "briefs/korvo"; }
  std::string as_of_date(const Value& result) const {
    const Value snap = json::loads(file::read_bytes(result["snapshot_path"].get<std::string>()));
    return snap["last_incremental"].get<std::string>().substr(0, 10);
  }

  TempDir dir;
  FakeHttpServer server;
  // The base-URL variable is set in this process so the llm calls built from cfg reach the fake
  // server. The server is declared first, so it exists when its url is taken.
  testing::ScopedEnv base_url{"ANTHROPIC_BASE_URL", server.url("")};
  config::VeltraneConfig cfg;
  std::vector<Push> pushes;
};

const std::string kFeedGapP1 = diag("feed_gap", "Price feed gaps", "P1");
const std::string kLatencyP2 = diag("latency", "Slow main loop", "P2");

TEST_F(LedgerWeek, PromotionReopenAuditDegradedCycleAndTheWednesdayDigest) {
  // Thursday: a new P1 is pushed at once; P2 items are digest-only.
  Value result =
      cycle({2026, 12, 3}, "daily",
            anthropic_reply(diagnoses_answer(kFeedGapP1 + ", " + kLatencyP2 + ", " +
                                             diag("cache_warm", "Cache warm-up slow", "P2"))));
  // Unlike the one-shot command, this cycle has a reconciled sample, so the P1 stands and is
  // pushed at once.
  EXPECT_EQ(pushes,
            (std::vector<Push>{{"Veltrane P1: Price feed gaps", "New P1 diagnosis: feed_gap"}}));
  EXPECT_EQ(result["push_result"],
            json::loads(R"({"routed": 1, "results": [{"delivered": true}]})"));
  EXPECT_EQ(result["brief_path"], (reports() / "deltas/2026-12-03-daily.md").string());
  EXPECT_EQ(result["digest_path"], nullptr);
  // With no decisions recorded yet, the model input has no operator_decisions key at all.
  EXPECT_FALSE(blob().contains("operator_decisions"));

  next_second();
  ledger::record_decision(data(), reports(), {.slug = "latency", .action = "ACKNOWLEDGE"});
  ledger::record_decision(data(), reports(),
                          {.slug = "cache_warm", .action = "RESOLVE", .reason = "cache on boot"});
  dir.write("repo/CHANGELOG.md",
            "## 1.0.1 - 2026-12-04\n- fix: cache warm-up slow after restart\n\n"
            "## 1.0.0 - 2026-11-20\n- first release\n");

  // Friday to Sunday: the P1 recurs quietly; the resolution is audited against the changelog.
  for (int day = 4; day <= 6; ++day) {
    SCOPED_TRACE(day);
    result = cycle({2026, 12, day}, "daily",
                   anthropic_reply(diagnoses_answer(kFeedGapP1 + ", " + kLatencyP2)));
    EXPECT_TRUE(pushes.empty());
    EXPECT_EQ(result["push_result"], json::loads(R"({"routed": 0, "results": []})"));
    // The model sees the two decisions recorded above, one for latency and one for cache_warm.
    EXPECT_EQ(blob()["operator_decisions"].size(), 2u);
    EXPECT_EQ(header("2026-12-0" + std::to_string(day) + "-daily.md")["priorities"]["feed_gap"],
              "P1");
  }
  // The first brief after the resolution lists it as verified against the changelog.
  EXPECT_NE(file::read_bytes(reports() / "deltas/2026-12-04-daily.md")
                .find("## RESOLUTIONS\n- cache_warm: RESOLVED-VERIFIED\n"),
            std::string::npos);

  // Monday: the fifth P1 in a row is promoted to P0 before the report is written, and the
  // acknowledged item comes back worse.
  result = cycle({2026, 12, 7}, "daily",
                 anthropic_reply(diagnoses_answer(kFeedGapP1 + ", " +
                                                  diag("latency", "Slow main loop", "P1"))));
  // latency reopens because its rank worsened from 2 to 1, from P2 to P1, after it had been
  // acknowledged.
  EXPECT_EQ(pushes, (std::vector<Push>{
                        {"Veltrane P0: Price feed gaps", "Escalated P1 -> P0: feed_gap"},
                        {"Veltrane P1 REOPENED: Slow main loop",
                         "latency reopened: priority_rank worsened 2 -> 1"},
                    }));
  const Value monday = header("2026-12-07-daily.md");
  EXPECT_EQ(monday["priorities"]["feed_gap"], "P0");
  EXPECT_EQ(monday["diagnoses"][0]["promotion_reason"],
            "deterministic promotion: 5 consecutive P1 flags with no inferred implementation "
            "(threshold 5)");
  expect_golden("ledger_brief_promoted.md",
                text::replace_all(file::read_bytes(reports() / "deltas/2026-12-07-daily.md"),
                                  as_of_date(result), "<UTC_DATE>"));

  // Tuesday: the provider fails. One operational push, no brief.
  result = cycle({2026, 12, 8}, "daily", FakeResponse{.status = 500, .body = "overloaded"});
  EXPECT_EQ(result["llm_ok"], false);
  EXPECT_EQ(pushes, (std::vector<Push>{{"Veltrane degraded",
                                        "Veltrane analysis DEGRADED (LLM unavailable). Status "
                                        "data only."}}));
  EXPECT_EQ(result["push_result"],
            json::loads(R"({"routed": 1, "results": [{"delivered": true}]})"));
  // A degraded cycle returns no brief path and writes no brief file for that day.
  EXPECT_EQ(result["brief_path"], nullptr);
  EXPECT_FALSE(fs::exists(reports() / "deltas/2026-12-08-daily.md"));

  // Wednesday "PM": brief and weekly digest.
  result = cycle({2026, 12, 9}, "PM",
                 anthropic_reply(diagnoses_answer(diag("feed_gap", "Price feed gaps", "P0") + ", " +
                                                  kLatencyP2)));
  EXPECT_EQ(result["brief_path"], (reports() / "deltas/2026-12-09-PM.md").string());
  // The digest file is named by the date alone, without the period.
  EXPECT_EQ(result["digest_path"], (reports() / "digests/2026-12-09-digest.md").string());
  // A P0 given by the model is pushed as a new P0 diagnosis, not with the escalation text used on
  // Monday.
  EXPECT_EQ(pushes,
            (std::vector<Push>{{"Veltrane P0: Price feed gaps", "New P0 diagnosis: feed_gap"}}));
  expect_golden("ledger_digest.md",
                text::replace_all(file::read_bytes(reports() / "digests/2026-12-09-digest.md"),
                                  as_of_date(result), "<UTC_DATE>"));
}

}  // namespace
}  // namespace veltrane
