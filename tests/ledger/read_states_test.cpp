// read_states must be fold_state(read_ledger(path)) exactly: the same states in the same order
// and the same log lines in the same order, on any ledger a crash, an editor or an attacker can
// leave behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "veltrane/base/json.h"
#include "veltrane/base/log.h"
#include "veltrane/ledger.h"

namespace veltrane::ledger {
namespace {

namespace fs = std::filesystem;
using veltrane::testing::TempDir;

struct Outcome {
  std::string states;  // dumps keeps order, and writes NaN and -0.0 as they are
  std::vector<std::string> log;
  std::string error;
};

template <typename Read>
Outcome run(Read read) {
  log::LogCapture cap;
  Outcome out;
  try {
    out.states = json::dumps(read());
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  for (const log::Record& r : cap.records()) {
    out.log.push_back(std::string(log::level_name(r.level)) + " " + r.logger + " " + r.message);
  }
  return out;
}

// Also read in stretches of the given sizes, so that their edges fall between any two lines.
void expect_same(const fs::path& path, const std::string& label,
                 std::initializer_list<std::size_t> stretches = {64, 4096}) {
  const Outcome reference = run([&] { return fold_state(read_ledger(path)); });
  const Outcome fast = run([&] { return read_states(path); });
  EXPECT_EQ(fast.states, reference.states) << label;
  EXPECT_EQ(fast.log, reference.log) << label;
  EXPECT_EQ(fast.error, reference.error) << label;
  for (const std::size_t stretch : stretches) {
    const Outcome streamed = run([&] { return detail::read_states(path, stretch); });
    EXPECT_EQ(streamed.states, reference.states) << label << ", stretch " << stretch;
    EXPECT_EQ(streamed.log, reference.log) << label << ", stretch " << stretch;
    EXPECT_EQ(streamed.error, reference.error) << label << ", stretch " << stretch;
  }
}

std::string deep(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

constexpr char kNulLine[] = "{\"slug\": \"nul\0\", \"action\": \"RESOLVE\"}";

// Lines of every kind the reader and the fold must judge; a few decide a state, most are
// skipped one way or another.
std::vector<std::string> hostile_lines() {
  return {
      // entries as written, and hand-edited ones
      R"({"slug": "feed", "action": "ACKNOWLEDGE", "ts": "2026-01-05T09:30:00Z", "operator": "mcp", "reason": "r", "scope_note": "", "condition_snapshot": {"priority_rank": 1, "priority": "P1", "times_flagged": 3}})",
      R"({"slug": "feed", "action": "RESOLVE"})",
      R"({"slug": "  feed\t", "action": " resolve "})",
      R"({"slug": "\u00a0gap\u3000", "action": "accept_risk"})",
      R"({"slug": "caf\u00e9", "action": "ACCEPT_RISK"})",
      "{\"slug\": \"caf\xc3\xa9\", \"action\": \"ACKNOWLEDGE\"}",
      R"({"slug": "gap", "state": "OPEN", "action": "ACKNOWLEDGE", "extra": [1, {"k": null}]})",
      R"({"slug": "gap", "action": "close"})",
      R"({"slug": "gap", "action": ""})",
      R"({"slug": "gap", "action": "ACKNOWLEDGE "})",
      R"({"slug": "gap", "action": "Acknowledge\u00a0"})",
      R"({"slug": "", "action": "RESOLVE"})",
      R"({"slug": "   ", "action": "RESOLVE"})",
      R"({"action": "RESOLVE"})",
      R"({})",
      // non-text slugs and actions
      R"({"slug": 7, "action": "RESOLVE"})",
      R"({"slug": null, "action": "RESOLVE"})",
      R"({"slug": true, "action": "RESOLVE"})",
      R"({"slug": ["feed"], "action": "RESOLVE"})",
      R"({"slug": {"s": "feed"}, "action": "RESOLVE"})",
      R"({"slug": "feed", "action": 1})",
      R"({"slug": "feed", "action": ["RESOLVE"]})",
      // repeated keys: the last one counts
      R"({"slug": "a", "slug": "b", "action": "ACKNOWLEDGE"})",
      R"({"slug": 1, "action": "RESOLVE", "slug": "c"})",
      R"({"slug": "c", "action": "RESOLVE", "slug": 5})",
      R"({"slug": "c", "action": "RESOLVE", "action": "nope"})",
      // the dialect's words, and numbers at the edges of what the reader takes
      R"({"slug": "n", "action": "RESOLVE", "x": NaN})",
      R"({"slug": "n", "action": "RESOLVE", "x": [Infinity, -Infinity]})",
      R"({"slug": "n", "action": "RESOLVE", "x": Inf})",
      R"({"slug": "n", "action": "RESOLVE", "x": -NaN})",
      R"({"slug": "n", "action": "ACKNOWLEDGE", "x": 1.5, "y": -0, "z": 1E2})",
      R"({"slug": "n", "action": "ACKNOWLEDGE", "x": 0e400})",
      R"({"slug": "n", "action": "ACKNOWLEDGE", "x": 0.0e310})",
      R"({"slug": "n", "action": "ACKNOWLEDGE", "x": 1e309})",
      R"({"slug": "n", "action": "ACKNOWLEDGE", "x": 1e308, "y": 1e-400})",
      R"({"slug": "n", "action": "ACKNOWLEDGE", "x": 18446744073709551615})",
      R"({"slug": "n", "action": "ACKNOWLEDGE", "x": 18446744073709551616})",
      R"({"slug": "n", "action": "ACKNOWLEDGE", "x": -9223372036854775808})",
      R"({"slug": "n", "action": "ACKNOWLEDGE", "x": -9223372036854775809})",
      R"({"slug": "n", "action": "ACKNOWLEDGE", "x": )" + std::string(310, '9') + "}",
      R"({"slug": "n", "action": "ACKNOWLEDGE", "x": 01})",
      // torn, malformed and trailing data
      R"({"slug": "feed", "action": "RES)",
      R"({"slug": "feed", "action": "RESOLVE",})",
      R"({"slug": "feed" "action": "RESOLVE"})",
      R"({"slug": "feed", "action": "RESOLVE"} x)",
      R"({"slug": "feed", "action": "RESOLVE"} {})",
      "  \t{\"slug\": \"sp\", \"action\": \"RESOLVE\"}\t  ",
      "{\"slug\": \"sp\", \"action\": \"RESOLVE\"}\f",
      R"({'slug': 'q', 'action': 'RESOLVE'})",
      R"({"slug": "bad\q", "action": "RESOLVE"})",
      // bytes and escapes
      "{\"slug\": \"bad\xff\", \"action\": \"RESOLVE\"}",
      "{\"slug\": \"over\xc0\xaf\", \"action\": \"RESOLVE\"}",
      "{\"slug\": \"sur\xed\xa0\x80\", \"action\": \"RESOLVE\"}",
      "{\"slug\": \"cut\xe2\x82\", \"action\": \"RESOLVE\"}",
      "{\"slug\": \"ctl\x01\", \"action\": \"RESOLVE\"}",
      std::string(kNulLine, sizeof kNulLine - 1),
      R"({"slug": "esc\u0000aped", "action": "RESOLVE"})",
      R"({"slug": "lone\ud800", "action": "RESOLVE"})",
      R"({"slug": "lone\udc00", "action": "RESOLVE"})",
      R"({"slug": "pair\ud83d\udca5", "action": "RESOLVE"})",
      R"({"slug": "hangul\ud55c", "action": "RESOLVE"})",
      R"({"slug": "back\\ud800", "action": "RESOLVE"})",
      R"({"slug": "q\"uote\/d", "action": "ACKNOWLEDGE"})",
      // not objects
      "[1, 2]",
      R"("feed")",
      "3",
      "3.5",
      "true",
      "null",
      "NaN",
      "-Infinity",
      // blank or nearly
      "",
      "   ",
      "\t",
      "\f",
      "\v",
      "\xc2\xa0",
      "\xe3\x80\x80",
      // nesting around the reader's limit, and past the scanner's
      R"({"slug": "deep", "action": "RESOLVE", "x": )" + deep(70) + "}",
      R"({"slug": "deep", "action": "RESOLVE", "x": )" + deep(998) + "}",
      R"({"slug": "deep", "action": "RESOLVE", "x": )" + deep(1000) + "}",
      // a huge line
      R"({"slug": "huge", "action": "ACCEPT_RISK", "reason": ")" + std::string(200000, 'r') +
          R"("})",
  };
}

TEST(ReadStates, MissingEmptyAndUnreadableLedgersMatch) {
  TempDir tmp;
  expect_same(tmp / "none.jsonl", "missing");
  expect_same(tmp.write("empty.jsonl", ""), "empty");
  expect_same(tmp.write("blank.jsonl", "\n \n\r\n\t\r"), "blank lines");
  fs::create_directories(tmp / "dir.jsonl");
  expect_same(tmp / "dir.jsonl", "a directory");
  const fs::path file = tmp.write("korvo", "a file where the folder belongs");
  expect_same(file / "decisions.jsonl", "a file where the folder belongs");
}

TEST(ReadStates, EveryHostileLineMatchesAloneAndInTurn) {
  TempDir tmp;
  const std::vector<std::string> lines = hostile_lines();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Alone, ending at the end of the file (no padding after it), and between entries.
    expect_same(tmp.write("one.jsonl", lines[i]), "alone: line " + std::to_string(i));
    expect_same(tmp.write("mid.jsonl", lines[0] + "\n" + lines[i] + "\n" + lines[1] + "\n"),
                "between: line " + std::to_string(i));
  }
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  expect_same(tmp.write("all.jsonl", all), "all in turn");
}

TEST(ReadStates, RandomLedgersMatch) {
  TempDir tmp;
  const std::vector<std::string> lines = hostile_lines();
  static const char* const kBreaks[] = {"\n", "\n", "\n", "\r\n", "\r"};
  std::mt19937 rng(20261214);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const int count = static_cast<int>(rng() % 40);
    for (int i = 0; i < count; ++i) {
      text += lines[rng() % lines.size()];
      text += kBreaks[rng() % std::size(kBreaks)];
    }
    if (rng() % 3 == 0) text += lines[rng() % lines.size()];  // a last line without a break
    expect_same(tmp.write("random.jsonl", text), "round " + std::to_string(round));
  }
}

TEST(ReadStates, LargeLedgersScannedInStretchesMatch) {
  // Megabytes of entries over a few slugs, hostile lines sprinkled in, so the file is scanned
  // in several stretches whose edges fall on every kind of line.
  TempDir tmp;
  const std::vector<std::string> lines = hostile_lines();
  std::mt19937 rng(7);
  for (int round = 0; round < 3; ++round) {
    std::string text;
    int n = 0;
    while (text.size() < 3'500'000) {
      if (rng() % 50 == 0) {
        text += lines[rng() % lines.size()];
      } else {
        text += R"({"slug": "slug_)" + std::to_string(rng() % 40) + R"(", "action": ")" +
                std::string(ACTIONS[rng() % 3]) + R"(", "reason": "decision )" + std::to_string(n) +
                R"(", "condition_snapshot": {"priority_rank": 2}})";
      }
      text += round == 1 && rng() % 4 == 0 ? "\r\n" : "\n";
      ++n;
    }
    expect_same(tmp.write("large.jsonl", text), "large round " + std::to_string(round),
                {std::size_t{64} << 10, std::size_t{5} << 19});
  }
}

}  // namespace
}  // namespace veltrane::ledger
