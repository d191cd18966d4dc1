/*
 * These tests cover the decision ledger: one JSON object per line in korvo/decisions.jsonl under a
 * data directory. format_entry writes one entry as a single ASCII line, and append_entry adds that
 * line to the file. read_ledger parses the file line by line, skipping and logging bad lines, and
 * fold_state or read_states reduce the entries to the latest state per slug. The concurrency test
 * re-runs this test binary twice as child processes. Each child runs a disabled test that records
 * decisions through record_decision, and the parent checks that the two interleaved writers lost
 * nothing.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "veltrane/base/error.h"
#include "veltrane/base/json.h"
#include "veltrane/base/log.h"
#include "veltrane/base/text.h"
#include "veltrane/ledger.h"
#include "veltrane/report.h"

// Lets spawn_child copy the current environment into each child it starts.
extern char** environ;

namespace veltrane::ledger {
namespace {

namespace fs = std::filesystem;
using veltrane::testing::TempDir;

// The exact line format_entry must produce: keys in their given order, ", " and ": " separators,
// and an empty scope_note kept rather than dropped.
constexpr char kSample[] =
    R"({"slug": "stale_price_feed", "action": "ACCEPT_RISK", "ts": "2026-01-05T09:30:00Z", )"
    R"("operator": "mcp", "reason": "venue fix due Friday", "scope_note": "", )"
    R"("condition_snapshot": {"priority_rank": 1, "priority": "P1", "times_flagged": 3}})";

// Limits the captured messages to those from the ledger's own logger.
std::vector<std::string> ledger_messages(const log::LogCapture& cap) {
  return cap.messages("veltrane.ledger");
}

// ledger_path places the file at korvo/decisions.jsonl, append_entry returns the entry it wrote
// and ends the line with "\n", and reading the file back reproduces the same bytes.
TEST(LedgerLine, SampleEntryRoundTripsByteForByte) {
  const Value entry = json::loads(kSample);
  EXPECT_EQ(format_entry(entry), kSample);

  TempDir tmp;
  const fs::path p = ledger_path(tmp.path());
  EXPECT_EQ(append_entry(p, entry), entry);
  EXPECT_EQ(tmp.read("korvo/decisions.jsonl"), std::string(kSample) + "\n");
  const std::vector<Value> back = read_ledger(p);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(format_entry(back[0]), kSample);
}

TEST(LedgerLine, EveryLineIsAscii) {
  struct Case {
    std::string text;
    const char* written;
  } cases[] = {
      {"say \"hi\" \\ now", R"("say \"hi\" \\ now")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01\x1f\x7f", R"("\u0001\u001f\u007f")"},
      {"caf\xc3\xa9 \xe2\x80\xa8", R"("caf\u00e9 \u2028")"},
      {"\xf0\x9f\x92\xa5", R"("\ud83d\udca5")"},
      {"a/b ~", R"("a/b ~")"},
  };
  TempDir tmp;
  // A path without the korvo folder, showing that append_entry writes to whatever path it is
  // given.
  const fs::path p = tmp / "decisions.jsonl";
  std::string expected;
  for (const Case& c : cases) {
    Value entry = {{"slug", "s"}, {"reason", c.text}, {"condition_snapshot", {{"n", 2}}}};
    const std::string line = std::string(R"({"slug": "s", "reason": )") + c.written +
                             R"(, "condition_snapshot": {"n": 2}})";
    EXPECT_EQ(format_entry(entry), line) << c.written;
    append_entry(p, entry);
    expected += line + "\n";
  }
  EXPECT_EQ(tmp.read("decisions.jsonl"), expected);
  const std::vector<Value> back = read_ledger(p);
  ASSERT_EQ(back.size(), std::size(cases));
  for (std::size_t i = 0; i < back.size(); ++i) EXPECT_EQ(back[i]["reason"], cases[i].text);
}

// ledger_path only builds a path. The directories are created by the first append.
TEST(LedgerPath, TouchesNothingUntilTheFirstAppend) {
  TempDir tmp;
  const fs::path p = ledger_path(tmp / "data");
  EXPECT_EQ(p, tmp / "data" / "korvo" / "decisions.jsonl");
  EXPECT_FALSE(fs::exists(tmp / "data"));
  append_entry(p, Value{{"slug", "a"}});
  EXPECT_TRUE(fs::is_regular_file(p));
}

// Blank lines, indentation and CR LF endings in existing content are left untouched; only the new
// line is added.
TEST(AppendEntry, AddsOneLineAndKeepsEveryEarlierByte) {
  TempDir tmp;
  const std::string before = "{\"slug\": \"a\"}\n\n  {\"slug\": \"b\"}\r\n";
  const fs::path p = tmp.write("korvo/decisions.jsonl", before);
  append_entry(p, Value{{"slug", "c"}});
  EXPECT_EQ(tmp.read("korvo/decisions.jsonl"), before + "{\"slug\": \"c\"}\n");
}

TEST(AppendEntry, TornLastLineDoesNotSwallowTheNextDecision) {
  TempDir tmp;
  const fs::path p =
      tmp.write("korvo/decisions.jsonl", "{\"slug\": \"a\"}\n{\"slug\": \"b\", \"ac");
  append_entry(p, Value{{"slug", "c"}, {"action", "RESOLVE"}});
  EXPECT_EQ(
      tmp.read("korvo/decisions.jsonl"),
      "{\"slug\": \"a\"}\n{\"slug\": \"b\", \"ac\n{\"slug\": \"c\", \"action\": \"RESOLVE\"}\n");

  log::LogCapture cap;
  const std::vector<Value> entries = read_ledger(p);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1]["slug"], "c");
  const auto msgs = ledger_messages(cap);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(text::starts_with(msgs[0], "KORVO_LEDGER skip line 2: unparseable JSON ("))
      << msgs[0];
}

// korvo existing as a file raises OSError, and decisions.jsonl existing as a directory raises
// IsADirectoryError; neither is swallowed.
TEST(AppendEntry, FileErrorsReachTheCaller) {
  TempDir tmp;
  tmp.write("data/korvo", "a file where the folder belongs");
  EXPECT_THROW(append_entry(ledger_path(tmp / "data"), Value{{"slug", "a"}}), OSError);
  fs::create_directories(tmp / "d2/korvo/decisions.jsonl");
  EXPECT_THROW(append_entry(ledger_path(tmp / "d2"), Value{{"slug", "a"}}), IsADirectoryError);
}

// A missing file reads as an empty ledger with a single message naming the path. Reading creates
// no directories.
TEST(ReadLedger, MissingFileIsAnEmptyLedger) {
  TempDir tmp;
  log::LogCapture cap;
  const fs::path p = ledger_path(tmp.path());
  EXPECT_TRUE(read_ledger(p).empty());
  EXPECT_EQ(ledger_messages(cap), std::vector<std::string>{"KORVO_LEDGER read: no ledger file at " +
                                                           p.string() + " (empty ledger)"});
  EXPECT_FALSE(fs::exists(tmp / "korvo"));
}

TEST(ReadLedger, FileWhereTheFolderBelongsIsAnEmptyLedger) {
  // Nothing can exist at korvo/decisions.jsonl when korvo is a file: no ledger, not an error.
  TempDir tmp;
  tmp.write("data/korvo", "a file where the folder belongs");
  const fs::path p = ledger_path(tmp / "data");
  log::LogCapture cap;
  EXPECT_TRUE(read_ledger(p).empty());
  EXPECT_EQ(ledger_messages(cap), std::vector<std::string>{"KORVO_LEDGER read: no ledger file at " +
                                                           p.string() + " (empty ledger)"});
}

// Lines holding only spaces, tabs or CRs are skipped without any message.
TEST(ReadLedger, EmptyOrBlankFileGivesNothingQuietly) {
  for (const char* content : {"", "\n", "  \n\t\r\n\r\n   "}) {
    TempDir tmp;
    const fs::path p = tmp.write("decisions.jsonl", content);
    log::LogCapture cap;
    EXPECT_TRUE(read_ledger(p).empty());
    EXPECT_TRUE(ledger_messages(cap).empty());
  }
}

TEST(ReadLedger, BadLinesCostOnlyThemselves) {
  TempDir tmp;
  const fs::path p = tmp.write("decisions.jsonl",
                               "{\"slug\": \"a\"}\n"              // 1
                               "\n"                               // 2 blank
                               "[1, 2]\n"                         // 3
                               "not json\n"                       // 4
                               "{\"slug\": \"caf\xe9\"}\n"        // 5 undecodable byte
                               "{\"slug\": \"b\"}   \r\n"         // 6 trailing blanks, CR LF
                               "\"text\"\n"                       // 7
                               "5\n"                              // 8
                               "1.5\n"                            // 9
                               "true\n"                           // 10
                               "null\n"                           // 11
                               "{\"slug\": \"c\"}\r"              // 12 lone CR ends a line too
                               "{\"slug\": \"d\", \"x\": [1]}\n"  // 13
                               "{\"slug\": \"e\"");               // 14 cut short
  log::LogCapture cap;
  const std::vector<Value> entries = read_ledger(p);
  std::vector<std::string> slugs;
  for (const Value& e : entries) slugs.push_back(e["slug"]);
  EXPECT_EQ(slugs, (std::vector<std::string>{"a", "b", "c", "d"}));

  // Unparseable lines name the parser's error; the rest are exact. Line 14 is a write in
  // progress, skipped like any unparseable line.
  const std::vector<std::string> expected = {
      "KORVO_LEDGER skip line 3: entry is list, not an object",
      "KORVO_LEDGER skip line 4: unparseable JSON (",
      "KORVO_LEDGER skip line 5: unparseable JSON (",
      "KORVO_LEDGER skip line 7: entry is str, not an object",
      "KORVO_LEDGER skip line 8: entry is int, not an object",
      "KORVO_LEDGER skip line 9: entry is float, not an object",
      "KORVO_LEDGER skip line 10: entry is bool, not an object",
      "KORVO_LEDGER skip line 11: entry is null, not an object",
      "KORVO_LEDGER skip line 14: unparseable JSON (",
  };
  const auto records = cap.records();
  ASSERT_EQ(records.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(records[i].level, log::Level::kWarning);
    const std::string& msg = records[i].message;
    // Parser errors come from the JSON library, so only their prefix is fixed; the message must
    // still report an offset.
    if (text::ends_with(expected[i], "(")) {
      EXPECT_TRUE(text::starts_with(msg, expected[i])) << msg;
      EXPECT_NE(msg.find("offset"), std::string::npos) << msg;
    } else {
      EXPECT_EQ(msg, expected[i]);
    }
  }
}

// A directory at the path raises rather than reading as an empty ledger.
TEST(ReadLedger, UnreadablePathRaises) {
  TempDir tmp;
  fs::create_directories(tmp / "decisions.jsonl");
  EXPECT_THROW(read_ledger(tmp / "decisions.jsonl"), IsADirectoryError);
}

// P0 to P3, in either case, map to their digit. Padded labels, P4, empty text, null and
// non-strings all get 99.
TEST(PriorityRank, UpperCasesButDoesNotTrim) {
  struct Case {
    Value label;
    int rank;
  } cases[] = {{"P0", 0},   {"P1", 1},  {"p1", 1}, {"P2", 2},     {"p3", 3}, {" P1", 99},
               {"P1 ", 99}, {"P4", 99}, {"", 99},  {nullptr, 99}, {1, 99}};
  for (const Case& c : cases) EXPECT_EQ(priority_rank(c.label), c.rank) << c.label.dump();
}

// States are keyed by the trimmed slug and appear in first-seen order, so a comes before b even
// though a's last change is later. The last valid line wins regardless of its ts. The action is
// trimmed and upper-cased, then mapped to a state that overwrites any state field. The entry's
// other fields are kept as written. A missing, blank or non-string slug is skipped, and so is an
// unknown action, which leaves the earlier valid entry for that slug in place. A non-string action
// is reported as ''.
TEST(FoldState, LastValidEntryWinsInFirstSeenOrder) {
  const std::vector<Value> entries = {
      {{"slug", "a"}, {"action", "ACKNOWLEDGE"}, {"ts", "2026-01-05T10:00:00Z"}},
      {{"slug", " b "}, {"action", " resolve "}, {"state", "OPEN"}, {"reason", "x"}},
      {{"slug", "a"}, {"action", "ACCEPT_RISK"}, {"ts", "2026-01-01T00:00:00Z"}},
      {{"slug", "b"}, {"action", "close"}},
      {{"action", "RESOLVE"}},
      {{"slug", "  "}, {"action", "RESOLVE"}},
      {{"slug", 5}, {"action", "RESOLVE"}},
      {{"slug", "c"}, {"action", true}},
  };
  log::LogCapture cap;
  const Value states = fold_state(entries);

  EXPECT_EQ(
      states.dump(),
      Value({{"a",
              {{"slug", "a"},
               {"action", "ACCEPT_RISK"},
               {"ts", "2026-01-01T00:00:00Z"},
               {"state", "ACCEPTED_RISK"}}},
             {"b",
              {{"slug", " b "}, {"action", " resolve "}, {"state", "RESOLVED"}, {"reason", "x"}}}})
          .dump());
  EXPECT_EQ(ledger_messages(cap),
            (std::vector<std::string>{"KORVO_LEDGER fold skip slug='b': unknown action 'CLOSE'",
                                      "KORVO_LEDGER fold skip: entry without slug",
                                      "KORVO_LEDGER fold skip: entry without slug",
                                      "KORVO_LEDGER fold skip: entry without slug",
                                      "KORVO_LEDGER fold skip slug='c': unknown action ''"}));
  EXPECT_TRUE(fold_state({}).empty());
}

// A hand-edited line's action upper-cases as Unicode does, through either reader.
TEST(FoldState, ActionsUpperCaseBeyondAscii) {
  struct Case {
    const char* line;
    const char* state;  // nullptr: skipped with the unknown-action warning below
    const char* warning;
  } cases[] = {
      {R"({"slug": "a", "action": "re\u017folve"})", "RESOLVED", nullptr},
      {"{\"slug\": \"a\", \"action\": \"re\xc5\xbfolve\"}", "RESOLVED", nullptr},
      {R"({"slug": "a", "action": " accept_r\u0131sk "})", "ACCEPTED_RISK", nullptr},
      {R"({"slug": "a", "action": "Acknowledge"})", "ACKNOWLEDGED", nullptr},
      {R"({"slug": "a", "action": "r\u00e9solve"})", nullptr,
       "KORVO_LEDGER fold skip slug='a': unknown action 'R\u00c9SOLVE'"},
  };
  // Each line goes through both read_states and fold_state over read_ledger, and both must give
  // the same state and messages. In the first three cases the upper case of a non-ASCII letter is
  // an ASCII letter, so a known action matches. In the last it stays non-ASCII.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TempDir tmp;
    const fs::path path = tmp.write("decisions.jsonl", std::string(c.line) + "\n");
    for (const bool fast : {false, true}) {
      log::LogCapture cap;
      const Value states = fast ? read_states(path) : fold_state(read_ledger(path));
      if (c.state) {
        ASSERT_TRUE(states.contains("a")) << fast;
        EXPECT_EQ(states["a"]["state"], c.state) << fast;
        EXPECT_TRUE(ledger_messages(cap).empty()) << fast;
      } else {
        EXPECT_TRUE(states.empty()) << fast;
        EXPECT_EQ(ledger_messages(cap), std::vector<std::string>{c.warning}) << fast;
      }
    }
  }
}

// ---- two processes appending at once ----

constexpr char kChildEnv[] = "VELTRANE_LEDGER_CHILD";
// Lines each child appends; the parent expects exactly twice this many.
constexpr int kPerChild = 1000;

// Runs only inside a child spawned by the test below: records kPerChild decisions as the MCP
// console would.
TEST(LedgerChild, DISABLED_RecordDecisions) {
  const char* arg = std::getenv(kChildEnv);
  ASSERT_NE(arg, nullptr);
  const std::string s(arg);
  const std::size_t bar = s.find('|');
  const fs::path data_dir = s.substr(0, bar);
  const std::string who = s.substr(bar + 1);
  log::set_level(log::Level::kWarning);
  for (int i = 0; i < kPerChild; ++i) {
    // The brief directory is where the parent test wrote the report declaring feed_gap.
    record_decision(data_dir, data_dir / "briefs" / "korvo",
                    {.slug = "feed_gap",
                     .action = "ACKNOWLEDGE",
                     .reason = who + " " + std::to_string(i),
                     .operator_name = who});
  }
}

// Copies the environment while dropping any inherited child variable, then adds this child's
// value. The binary is re-executed through /proc/self/exe, so this works only on Linux. env_text
// must stay alive until posix_spawn returns, since envp points into its strings. A nonzero return
// code is recorded as a test failure.
pid_t spawn_child(const fs::path& data_dir, const std::string& who) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    if (!text::starts_with(*e, std::string(kChildEnv) + "=")) env_text.emplace_back(*e);
  }
  env_text.push_back(std::string(kChildEnv) + "=" + data_dir.string() + "|" + who);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=LedgerChild.DISABLED_RecordDecisions";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data());
  EXPECT_EQ(rc, 0);
  return pid;
}

// The brief header lists feed_gap with priority P1 for record_decision to find. Both children are
// started before either is waited on, so their appends overlap, and each must exit with status 0.
TEST(LedgerConcurrency, TwoProcessesAppendingAtOnceLoseNothing) {
  TempDir tmp;
  tmp.write(
      "briefs/korvo/2026-01-05-daily.md",
      report::format_metadata_header({.as_of = "2026-01-05T09:00:00Z",
                                      .period = "daily",
                                      .diagnoses = Value::array({{{"slug", "feed_gap"},
                                                                  {"title", "Feed gap"},
                                                                  {"priority", "P1"},
                                                                  {"evidence_basis", "VERIFIED"}}}),
                                      .priorities = {{"feed_gap", "P1"}}}) +
          "\n");
  const pid_t a = spawn_child(tmp.path(), "alpha");
  const pid_t b = spawn_child(tmp.path(), "beta");
  for (pid_t pid : {a, b}) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }

  const std::string bytes = tmp.read("korvo/decisions.jsonl");
  // A writer that looks at the end of the file while the other's line is half copied ends
  // that "torn" line first; the extra line break leaves a blank line, which readers skip.
  std::vector<std::string_view> lines;
  for (std::string_view line : text::split_lines(bytes)) {
    if (!line.empty()) lines.push_back(line);
  }
  // Exactly 2000 non-blank lines, each parsing on its own, show that no write was lost or merged
  // into another.
  ASSERT_EQ(lines.size(), 2u * kPerChild);
  std::vector<int> next = {0, 0};  // each child's lines stay in its own order
  for (std::string_view line : lines) {
    const Value e = json::loads(line);
    // The operator field tells which child wrote the line; its reason carries that child's running
    // count.
    const int who = e["operator"] == "alpha" ? 0 : 1;
    EXPECT_EQ(e["reason"], std::string(who == 0 ? "alpha " : "beta ") + std::to_string(next[who]));
    ++next[who];
  }
  EXPECT_EQ(next, (std::vector<int>{kPerChild, kPerChild}));
  // read_ledger skips the blank lines left by torn-line repair and returns the same 2000 entries.
  EXPECT_EQ(read_ledger(ledger_path(tmp.path())).size(), 2u * kPerChild);
}

}  // namespace
}  // namespace veltrane::ledger
