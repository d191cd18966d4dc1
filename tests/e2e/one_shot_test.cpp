// The one-shot command as a user runs it: the built `veltrane` binary over a fixture target,
// with a loopback fake standing in for the model provider.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/fake_http_server.h"
#include "support/provider_reply.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "veltrane/base/file.h"
#include "veltrane/base/json.h"
#include "veltrane/base/text.h"
#include "veltrane/base/time.h"
#include "veltrane/report.h"

extern char** environ;

namespace veltrane {
namespace {

namespace fs = std::filesystem;
using testing::anthropic_reply;
using testing::FakeHttpServer;
using testing::ProgramResult;
using testing::TempDir;

constexpr const char* kKeyVariable = "VELTRANE_E2E_API_KEY";
constexpr const char* kKey = "sk-e2e-0123456789";

std::string stamp_hours_ago(int hours) {
  const auto t = time::Instant{time::now_utc().micros - hours * time::kMicrosPerHour};
  return time::format_utc(t, "%Y-%m-%d %H:%M:%S");
}

std::string iso_hours_ago(int hours) {
  return time::format_stamp(time::Instant{time::now_utc().micros - hours * time::kMicrosPerHour});
}

std::string date_in_days(int days) {
  return time::iso_date(time::civil_from_days(time::days_from_civil(time::local_today()) + days));
}

const char* kStructuredAnswer = R"({
  "report_markdown": "## Findings\n\n### DIAG-1: Orders rejected for margin\nThe exchange refused orders.\n\n### DIAG-2: Edge compression on exits\nExits give back gains.",
  "diagnoses": [
    {"slug": "margin_rejects", "title": "Orders rejected for margin", "priority": "P0", "evidence_basis": "VERIFIED"},
    {"slug": "exit_edge_compression", "title": "Edge compression on exits", "priority": "p1", "evidence_basis": "inferred"},
    {"slug": "doc_drift", "title": "Docs lag the code", "priority": "P3", "evidence_basis": "INFERRED"}
  ],
  "qv_prompts": [
    {"title": "Orders rejected for margin", "body": "Check the margin mode."},
    {"title": "Something unrelated", "body": "Line one\nLine two"},
    {"body": "no title"}
  ]
})";

// A small target repository and a configuration over it, in a fresh directory.
class OneShot : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir / "target";
    dir.write("target/VERSION", "3.1.4\n");
    dir.write("target/CHANGELOG.md", "# Changelog\n\n## 3.1.4\n- fix: retry orders\n");
    dir.write("target/.env", "PELLAM_BACKFILL_ENABLED=true\nSECRET_TOKEN=abc\n");
    dir.write("target/src/bot.py", "print('hi')\n");
    dir.write("target/logs/bot.log",
              stamp_hours_ago(2) + ",100 [pellam.exec] ERROR: order rejected by exchange\n" +
                  stamp_hours_ago(1) +
                  ",200 [pellam.engine] INFO: Cycle complete. Next scheduled in 300s\n");
    dir.write("target/data/pellam/recommendations/active.jsonl", "{\"a\": 1}\n\n{\"b\": 2}\n");
    dir.write(
        "target/data/veltrane/lifecycles/l.jsonl",
        "{\"event\": \"CLOSE\", \"pnl\": 5.5, \"timestamp\": \"" + iso_hours_ago(3) + "\"}\n");
    write_config("");
  }

  void write_config(const std::string& extra) {
    config_path = dir.write("veltrane.toml",
                            "repo_root = '" + root.string() +
                                "'\n"
                                "log_globs = ['logs/*.log']\n"
                                "tracked_files = ['VERSION', 'src/bot.py', 'missing.txt']\n"
                                "env_allowlist = ['PELLAM_BACKFILL_ENABLED', 'SECRET_TOKEN']\n"
                                "target_description = 'the e2e bot'\n" +
                                extra + "\n[llm]\napi_key_env = '" + kKeyVariable +
                                "'\ntimeout_seconds = 60\n"
                                "\n[[deadlines]]\nkey = 'renewal'\nlabel = 'Renewal'\ndue = " +
                                date_in_days(40) + "\naction = 'Renew it'\n");
  }

  ProgramResult run(std::vector<std::string> args = {}, std::string base_url = "") {
    if (args.empty()) args = {"--config", config_path.string()};
    args.insert(args.begin(), testing::built_program("veltrane").string());
    return testing::run_program(
        args, {.env = {{kKeyVariable, kKey},
                       {"ANTHROPIC_BASE_URL", base_url.empty() ? server.url("") : base_url}},
               .cwd = dir.path()});
  }

  fs::path data_dir() const { return root / "data/veltrane"; }
  fs::path report_path() const {
    return data_dir() / "briefs/korvo" / (time::iso_date(time::local_today()) + "-daily.md");
  }
  Value snapshot() const {
    return json::loads(file::read_bytes(data_dir() / "korvo/system-snapshot.json"));
  }
  // The report with the parts that change from run to run replaced by placeholders.
  std::string stable_report() const {
    std::string text = file::read_bytes(report_path());
    const std::string as_of = snapshot()["last_incremental"].get<std::string>();
    text = text::replace_all(text, as_of, "<AS_OF>");
    text = text::replace_all(text, as_of.substr(0, 10), "<UTC_DATE>");
    return text::replace_all(text, date_in_days(40), "<DUE>");
  }

  void expect_golden(const std::string& name, const std::string& actual) const {
    const fs::path golden = fs::path(VELTRANE_FIXTURES_DIR) / "e2e" / name;
    if (std::getenv("VELTRANE_UPDATE_GOLDEN") != nullptr) file::write_whole(golden, actual);
    EXPECT_EQ(actual, file::read_bytes(golden)) << "golden " << golden;
  }

  std::vector<std::string> log_messages(const ProgramResult& r) const {
    return testing::log_messages(r.err);
  }
  bool logged(const ProgramResult& r, std::string_view wanted) const {
    return testing::logged(r.err, wanted);
  }

  TempDir dir;
  FakeHttpServer server;
  fs::path root;
  fs::path config_path;
};

TEST_F(OneShot, StructuredAnswerGivesGatedReportSnapshotAndPathLine) {
  server.on("/v1/messages", anthropic_reply(kStructuredAnswer));
  const ProgramResult r = run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, report_path().string() + "\n");
  expect_golden("structured_report.md", stable_report());

  const Value snap = snapshot();
  std::vector<std::string> keys;
  for (const auto& [k, v] : snap.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"file_hashes", "file_knowledge", "knowledge",
                                            "last_full_scan", "last_incremental", "source_health",
                                            "trade_flow_health", "version_deployed"}));
  EXPECT_EQ(snap["last_full_scan"], snap["last_incremental"]);
  EXPECT_EQ(snap["file_hashes"].size(), 2u);  // the missing tracked file has no entry
  EXPECT_TRUE(snap["file_hashes"].contains((root / "src/bot.py").string()));
  EXPECT_EQ(snap["knowledge"]["status"]["active_positions"], 2);
  EXPECT_EQ(snap["version_deployed"], "3.1.4");
  // The report masks the credential-like flag; the snapshot keeps it for later comparisons.
  EXPECT_EQ(snap["knowledge"]["kill_switches"]["SECRET_TOKEN"], "abc");

  // One request, key in its header only, the evidence without the credential-like flag.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header_values("x-api-key"), std::vector<std::string>{kKey});
  const Value request = json::loads(requests[0].body);
  EXPECT_NE(request["system"].get<std::string>().find("the e2e bot"), std::string::npos);
  const std::string user = request["messages"][0]["content"].get<std::string>();
  EXPECT_NE(user.find("PELLAM_BACKFILL_ENABLED"), std::string::npos);
  EXPECT_EQ(user.find("SECRET_TOKEN"), std::string::npos);
  EXPECT_EQ(r.err.find(kKey), std::string::npos);

  EXPECT_TRUE(logged(r, "INFO veltrane.__main__: veltrane: changelog tier=changelog_md (len=42)"))
      << r.err;
  EXPECT_TRUE(logged(r, "INFO veltrane.__main__: VELTRANE_HEADLINE: Veltrane daily brief"))
      << r.err;
  EXPECT_TRUE(logged(
      r, "INFO veltrane.__main__: veltrane: cycle complete. brief=" + report_path().string()))
      << r.err;
}

TEST_F(OneShot, SecretShapesStayOutOfTheRequestAndTheReport) {
  const std::string canary = "CANARY-5e1f";
  const std::string token(5'000'000, 'A');
  std::string colon_run;  // a ":/" every four bytes and no "://": 10 MB of URL starts
  while (colon_run.size() < 10'000'000) colon_run += "a:/ ";
  colon_run.pop_back();  // the .env reader trims a value's blanks
  dir.write("target/VERSION", "2.4.1 https://u:2024?" + canary + "@example.com/\n");
  dir.write("target/.env", "PELLAM_STAGE1_5_ENABLED=basic " + token +
                               "=b\n"
                               "PELLAM_FEED_URL=http:/bot:" +
                               canary +
                               "@api.example.com/\n"
                               "PELLAM_ARMOUR=-----BEGIN  RSA PRIVATE KEY-----" +
                               canary +
                               "\n"
                               "PELLAM_PLAIN_URL=http:/bot@api.example.com/\n"
                               "PELLAM_PUBLIC_PEM=-----BEGIN  PUBLIC KEY-----\n"
                               "PELLAM_DB_URL=postgres://admin:2024#" +
                               canary +
                               "@db.internal:5432/prod\n"
                               "PELLAM_PATH_URL=https://u:2024/x@example.com/\n"
                               "PELLAM_COLON_RUN=" +
                               colon_run + "\n");
  const std::string config = file::read_bytes(config_path);
  file::write_whole(config_path,
                    text::replace_all(config, "env_allowlist = [",
                                      "env_allowlist = ['PELLAM_STAGE1_5_ENABLED', "
                                      "'PELLAM_FEED_URL', 'PELLAM_ARMOUR', 'PELLAM_PLAIN_URL', "
                                      "'PELLAM_PUBLIC_PEM', 'PELLAM_DB_URL', "
                                      "'PELLAM_PATH_URL', 'PELLAM_COLON_RUN', "));
  server.on("/v1/messages", anthropic_reply(kStructuredAnswer));

  const ProgramResult r = run();
  ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string user =
      json::loads(requests[0].body)["messages"][0]["content"].get<std::string>();
  const std::string report = file::read_bytes(report_path());
  for (const std::string* text : {&user, &report}) {
    EXPECT_EQ(text->find("CANARY"), std::string::npos);
    for (const std::string& kept :
         std::vector<std::string>{"http:/bot@api.example.com/", "-----BEGIN  PUBLIC KEY-----",
                                  "basic " + token + "=b", "https://u:2024/x@example.com/"}) {
      EXPECT_NE(text->find(kept), std::string::npos) << kept.substr(0, 40);
    }
  }
  // The colon run goes through whole. It is compared where its flag stands: a search for a
  // periodic needle of 10 MB is itself quadratic.
  const auto after = [&](const std::string& text, const std::string& lead) {
    const std::size_t at = text.find(lead);
    return at == std::string::npos
               ? std::string_view()
               : std::string_view(text).substr(at + lead.size(), colon_run.size());
  };
  EXPECT_TRUE(after(user, "\"PELLAM_COLON_RUN\": \"") == colon_run);
  EXPECT_TRUE(after(report, "\n- PELLAM_COLON_RUN = ") == colon_run);
  EXPECT_NE(report.find("\n_Version deployed: [REDACTED]_\n"), std::string::npos);
  EXPECT_NE(report.find("\n- PELLAM_FEED_URL = [REDACTED]\n"), std::string::npos);
  EXPECT_NE(report.find("\n- PELLAM_ARMOUR = [REDACTED]\n"), std::string::npos);
  EXPECT_NE(report.find("\n- PELLAM_DB_URL = [REDACTED]\n"), std::string::npos);
  // The owner-only snapshot keeps what later cycles compare.
  EXPECT_EQ(snapshot()["version_deployed"], "2.4.1 https://u:2024?" + canary + "@example.com/");
}

TEST_F(OneShot, SecondRunIsIncrementalAndReplacesTheReport) {
  server.on("/v1/messages", anthropic_reply(kStructuredAnswer));
  ASSERT_EQ(run().status, 0);
  const Value first = snapshot();
  dir.write("target/src/bot.py", "print('changed')\n");
  server.on("/v1/messages", anthropic_reply(R"({"report_markdown": "second run"})"));
  const ProgramResult r = run();
  ASSERT_EQ(r.status, 0) << r.err;
  const Value second = snapshot();
  EXPECT_EQ(second["last_full_scan"], first["last_full_scan"]);
  EXPECT_NE(file::read_bytes(report_path()).find("second run"), std::string::npos);
  // Only the changed file is listed for the model, and no temporary file is left behind.
  const std::string user =
      json::loads(server.requests().back().body)["messages"][0]["content"].get<std::string>();
  const Value blob = json::loads(user);
  EXPECT_EQ(blob["scan_mode"], "incremental");
  EXPECT_EQ(blob["changed_files"], Value::array({(root / "src/bot.py").string()}));
  EXPECT_EQ(blob["prior_report_count"], 1);
  int files = 0;
  for (const auto& e : fs::directory_iterator(report_path().parent_path())) {
    ++files;
    EXPECT_EQ(e.path().extension(), ".md") << e.path();
  }
  EXPECT_EQ(files, 1);
}

TEST_F(OneShot, AnswersWithoutStructuredDiagnoses) {
  struct Case {
    const char* name;
    std::string answer;
    const char* golden;
    bool parser_warning;
  } cases[] = {
      // The DIAG headings become the diagnoses; a fix prompt makes them P0 before the gates.
      {"legacy headings",
       R"({"report_markdown": "### DIAG-1: Stale prices\ntext\n### DIAG-2: Slow loop:\n", "qv_prompts": [{"title": "Fix it", "body": "b"}]})",
       "legacy_report.md", false},
      {"unparseable", "The model rambled.\n### DIAG-7: Raw heading\nno JSON here", "raw_report.md",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("/v1/messages", anthropic_reply(c.answer));
    const ProgramResult r = run();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, report_path().string() + "\n");
    expect_golden(c.golden, stable_report());
    EXPECT_EQ(logged(r,
                     "WARNING veltrane.analyzer: Korvo: LLM response was not parseable JSON, "
                     "using raw text"),
              c.parser_warning)
        << r.err;
  }
}

TEST_F(OneShot, ProviderDownGivesTheDegradedReport) {
  const ProgramResult r = run({}, "http://127.0.0.1:" + std::to_string(testing::unused_port()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, report_path().string() + "\n");
  expect_golden("degraded_report.md", stable_report());
  EXPECT_TRUE(logged(r, "INFO veltrane.__main__: VELTRANE_HEADLINE: Veltrane daily brief"))
      << r.err;
  bool failed_line = false;
  for (const auto& m : log_messages(r)) {
    failed_line |= m.rfind("ERROR veltrane.analyzer: Korvo: LLM call failed: ", 0) == 0;
  }
  EXPECT_TRUE(failed_line) << r.err;
}

TEST_F(OneShot, FailuresExitOneWithTheErrorOnStandardErrorOnly) {
  struct Case {
    const char* name;
    std::string config;  // written as the configuration; empty keeps the fixture's
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::string error;  // expected last stderr line
  } cases[] = {
      {"missing config",
       "",
       {"--config", "nope.toml"},
       {},
       "veltrane: FileNotFoundError: [Errno 2] No such file or directory: 'nope.toml'"},
      {"no key",
       "",
       {},
       {{kKeyVariable, std::nullopt}},
       "veltrane: ValueError: no LLM API key resolved; set llm.api_key or llm.api_key_env in "
       "config"},
      {"missing root",
       "repo_root = 'no/such/dir'\n[llm]\napi_key = 'k'\n",
       {},
       {},
       "veltrane: ConfigError: repo_root '<DIR>/no/such/dir' does not exist"},
      {"quoted due date",
       "repo_root = 'target'\n[llm]\napi_key = 'k'\n[[deadlines]]\nkey = 'vps'\ndue = "
       "'2027-01-01'\n",
       {},
       {},
       "veltrane: ConfigError: deadline 'vps': due is a quoted text, not a date (write it "
       "unquoted: "
       "due = 2027-01-01)"},
      {"monthly day 0",
       "repo_root = 'target'\n[llm]\napi_key = 'k'\n[[deadlines]]\nkey = 'tax'\nkind = 'monthly'\n"
       "day_of_month = 0\n",
       {},
       {},
       "veltrane: ConfigError: deadline 'tax': day_of_month must be at least 1, got 0"},
      {"bad provider",
       "repo_root = 'target'\n[llm]\nprovider = 'Claude'\napi_key = 'k'\n",
       {},
       {},
       "veltrane: ValueError: unsupported LLM provider 'Claude'; expected one of ('anthropic', "
       "'openai', 'gemini')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.config.empty()) config_path = dir.write("veltrane.toml", c.config);
    std::vector<std::string> args =
        c.args.empty() ? std::vector<std::string>{"--config", config_path.string()} : c.args;
    args.insert(args.begin(), testing::built_program("veltrane").string());
    auto env = c.env;
    env.insert(env.begin(), {kKeyVariable, kKey});
    const ProgramResult r = testing::run_program(args, {.env = env, .cwd = dir.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const auto lines = text::split_lines(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(text::replace_all(lines.back(), dir.path().string(), "<DIR>"), c.error);
    EXPECT_FALSE(fs::exists(data_dir() / "briefs")) << "nothing written";
    EXPECT_FALSE(fs::exists(dir / "no"));
  }
  EXPECT_TRUE(server.requests().empty());
}

// An empty repo_root is the working directory, and the printed path carries no "." component.
TEST_F(OneShot, EmptyRootIsTheWorkingDirectory) {
  server.on("/v1/messages", anthropic_reply(kStructuredAnswer));
  const fs::path config = dir.write("empty-root.toml",
                                    "repo_root = ''\noutput_dir = './data/veltrane'\n"
                                    "[llm]\napi_key_env = '" +
                                        std::string(kKeyVariable) + "'\n");
  const ProgramResult r = testing::run_program(
      {testing::built_program("veltrane").string(), "--config", config.string()},
      {.env = {{kKeyVariable, kKey}, {"ANTHROPIC_BASE_URL", server.url("")}}, .cwd = root});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, report_path().string() + "\n");
  EXPECT_TRUE(fs::is_regular_file(report_path()));
}

// A path line that cannot be written is a failed run, not a completed one.
TEST_F(OneShot, AnUnwritableStandardOutputFailsTheRun) {
  server.on("/v1/messages", anthropic_reply(kStructuredAnswer));
  const ProgramResult r = testing::run_program(
      {"/bin/sh", "-c", "exec \"$0\" --config \"$1\" > /dev/full",
       testing::built_program("veltrane").string(), config_path.string()},
      {.env = {{kKeyVariable, kKey}, {"ANTHROPIC_BASE_URL", server.url("")}}, .cwd = dir.path()});
  EXPECT_EQ(r.status, 1);
  const auto lines = text::split_lines(r.err);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("veltrane: OSError: ", 0), 0u) << r.err;
}

TEST_F(OneShot, UsageErrorsExitTwoAndHelpExitsZero) {
  const ProgramResult none = run({"--log-level", "DEBUG"});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("the following arguments are required: --config"), std::string::npos);
  const ProgramResult help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: veltrane", 0), 0u);
  EXPECT_NE(help.out.find("\nVeltrane standalone diagnostic scan.\n"), std::string::npos)
      << help.out;
  EXPECT_NE(help.out.find("Path to a Veltrane TOML config file."), std::string::npos);
  EXPECT_EQ(help.err, "");
  EXPECT_FALSE(fs::exists(data_dir() / "briefs"));
}

TEST_F(OneShot, LogLevelNamesAreCaseInsensitiveAndUnknownMeansInfo) {
  server.on("/v1/messages", anthropic_reply(kStructuredAnswer));
  struct Case {
    const char* level;
    bool info, debug;
  } cases[] = {{"debug", true, true}, {"verbose", true, false}, {"Warning", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    const ProgramResult r = run({"--config", config_path.string(), "--log-level", c.level});
    ASSERT_EQ(r.status, 0) << r.err;
    bool info = false, debug = false;
    for (const auto& m : log_messages(r)) {
      info |= m.rfind("INFO ", 0) == 0;
      debug |= m.rfind("DEBUG ", 0) == 0;
    }
    EXPECT_EQ(info, c.info) << r.err;
    if (!c.debug) EXPECT_FALSE(debug) << r.err;
    EXPECT_EQ(r.out, report_path().string() + "\n");
  }
}

// Every file the target writes is malformed somewhere: the cycle still completes, writes its
// report and snapshot, and says what it passed over in WARNING lines.
TEST_F(OneShot, HostileTargetCompletesWithWarnings) {
  const fs::path hostile = fs::path(VELTRANE_FIXTURES_DIR) / "e2e/hostile-target";
  fs::remove_all(root);
  fs::copy(hostile, root, fs::copy_options::recursive);
  // What git cannot carry: bytes that are not UTF-8, a folder where a file should be.
  dir.write("target/logs/bot.log",
            stamp_hours_ago(1) + ",000 [pellam.exec] ERROR: bad \xff\xfe bytes\n" +
                stamp_hours_ago(1) + ",500 [pellam.engine] WARNING: torn li");
  dir.write("target/.env", "PELLAM_BACKFILL_ENABLED=\xc3\x28yes\nNO_EQUALS_SIGN\n=\n");
  dir.write("target/CHANGELOG.md", "## 1.0\n- fix: \xe2\x82 broken\n");
  dir.write("target/data/pellam/recommendations/active.jsonl", "{\"a\": 1}\n\xff\xff\n{\"torn\": ");
  fs::create_directories(root / "VERSION");
  dir.write(
      "target/data/veltrane/lifecycles/a.jsonl",
      "{\"event\": \"CLOSE\", \"pnl\": \"12\"}\n[1, 2]\n\xff\n{\"event\": \"CLOSE\", \"pnl\": 3, "
      "\"timestamp\": 17}\n{\"event\": \"CLOSE\", \"pnl\": 2.5, \"timestamp\": \"" +
          iso_hours_ago(5) + "\"}\n{\"event\": \"CLO");
  fs::create_directories(root / "data/veltrane/lifecycles/dir.jsonl");
  dir.write("target/data/veltrane/korvo/system-snapshot.json", "[\"not\", \"an object\"]");
  dir.write("target/data/veltrane/briefs/korvo/2020-01-01-daily.md",
            "<!-- korvo_metadata\n{\"as_of\": 5, \"diagnoses\": \"x\"\n-->\n");
  dir.write("target/data/veltrane/briefs/korvo/2020-01-02-daily.md", "\xff\xfe");
  fs::create_directories(root / "data/veltrane/briefs/korvo/2020-01-03-daily.md");
  fs::create_directories(root / "data/pellam/cycles/20251301_000000_x.json");
  dir.write("target/data/pellam/cycles/garbage.json", "\xff");
  server.on("/v1/messages", anthropic_reply(kStructuredAnswer));

  const ProgramResult r = run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, report_path().string() + "\n");
  EXPECT_TRUE(fs::is_regular_file(report_path()));
  const Value snap = snapshot();
  EXPECT_EQ(snap["version_deployed"], "unknown");
  std::vector<std::string> warnings;
  for (const auto& m : log_messages(r)) {
    if (m.rfind("WARNING ", 0) == 0)
      warnings.push_back(text::replace_all(m, root.string(), "<ROOT>"));
  }
  for (const std::string wanted :
       {"WARNING veltrane.snapshot: snapshot <ROOT>/data/veltrane/korvo/system-snapshot.json holds "
        "a JSON list, not an object; treating it as empty",
        "WARNING veltrane.scanner: lifecycle file skipped: [Errno 21] Is a directory: "
        "'<ROOT>/data/veltrane/lifecycles/dir.jsonl'"}) {
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), wanted), warnings.end()) << r.err;
  }
  EXPECT_EQ(r.err.find("\nveltrane: "), std::string::npos) << r.err;
}

// A large file costs the cycle what it must hold of it, not its size: a tracked file and a prior
// report (a real header, then zeros) of 1 GiB each, sparse, and a .env and a lifecycle file of
// many short lines. Each is still read: the summary counts every character, the header counts,
// the flag and the close event after the short lines are found.
TEST_F(OneShot, PeakMemoryStaysFarBelowTheSizeOfLargeFiles) {
  constexpr off_t kSparse = off_t{1} << 30;
  constexpr std::size_t kLinesBytes = std::size_t{64} << 20;
  // Written a block at a time: the test's own memory counts in the child's peak.
  auto write_lines = [&](const std::string& name, const std::string& line,
                         const std::string& tail) {
    std::ofstream out(dir.write(name, ""), std::ios::binary);
    std::string block;
    while (block.size() < (std::size_t{1} << 20)) block += line;
    for (std::size_t n = 0; n < kLinesBytes; n += block.size()) out << block;
    out << tail;
  };
  const fs::path tracked = dir.write("target/src/bot.py", "");
  ASSERT_EQ(::truncate(tracked.c_str(), kSparse), 0);
  const std::string header = report::format_metadata_header(
      {.as_of = iso_hours_ago(24),
       .period = "daily",
       .diagnoses = Value::array(
           {Value{{"slug", "margin_rejects"}, {"title", "Orders rejected"}, {"priority", "P0"}}}),
       .priorities = Value{{"margin_rejects", "P0"}}});
  const fs::path prior = dir.write(
      "target/data/veltrane/briefs/korvo/" + date_in_days(-1) + "-daily.md", header + "\n\n# R\n");
  ASSERT_EQ(::truncate(prior.c_str(), static_cast<off_t>(header.size()) + kSparse), 0);
  write_lines("target/.env", "#\n", "PELLAM_BACKFILL_ENABLED=true\n");
  write_lines(
      "target/data/veltrane/lifecycles/l.jsonl", "{}\n",
      "{\"event\": \"CLOSE\", \"pnl\": 5.5, \"timestamp\": \"" + iso_hours_ago(3) + "\"}\n");

  server.on("/v1/messages", anthropic_reply(kStructuredAnswer));
  const ProgramResult r = run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_LT(r.peak_rss_kib, 256 * 1024) << "peak RSS " << r.peak_rss_kib / 1024 << " MiB";

  const Value summary = snapshot()["file_knowledge"][(root / "src/bot.py").string()];
  EXPECT_EQ(summary["lines"], 1);
  EXPECT_EQ(summary["bytes"], static_cast<std::int64_t>(kSparse));
  const Value blob = json::loads(
      json::loads(server.requests().back().body)["messages"][0]["content"].get<std::string>());
  EXPECT_EQ(blob["prior_report_count"], 1);
  EXPECT_EQ(blob["kill_switches"], Value({{"PELLAM_BACKFILL_ENABLED", "true"}}));
  EXPECT_EQ(blob["UNRECONCILED_raw_lifecycle_pnl"]["closed_trades"], 1);
}

// The stand-in provider of `make run` drives a whole cycle too.
TEST_F(OneShot, DemoStandInProviderAnswersTheCycle) {
  const fs::path port_file = dir / "port";
  const std::string stand_in = testing::built_program("veltrane-demo-llm").string();
  pid_t pid = 0;
  {
    std::vector<std::string> args = {stand_in, "--port", "0", "--port-file", port_file.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  }
  // How soon the stand-in is listening depends on the machine's load: wait for it as long as it
  // lives, with a minute as the guard against a hang.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  bool ended = false;
  while (!fs::exists(port_file) && !ended && std::chrono::steady_clock::now() < give_up) {
    ended = ::waitpid(pid, nullptr, WNOHANG) == pid;
    if (!ended) ::usleep(25000);
  }
  if (!fs::exists(port_file)) {
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    FAIL() << (ended ? "the stand-in ended" : "the stand-in never") << " wrote its port file";
  }
  const std::string port(text::strip(file::read_bytes(port_file)));
  const ProgramResult r = run({}, "http://127.0.0.1:" + port);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string report = file::read_bytes(report_path());
  EXPECT_NE(report.find("DEMO ANSWER - not a model"), std::string::npos);
  EXPECT_NE(report.find("## QV-READY PROMPTS (P0)"), std::string::npos);
}

}  // namespace
}  // namespace veltrane
