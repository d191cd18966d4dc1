/*
 * Covers lifecycle performance. CLOSE events are read from the .jsonl files directly inside a
 * folder, and their pnl values become trade counts, a win rate, and net and average figures, both
 * for all time and for 24h, 7d and 30d windows ending at as_of. parse_ts turns timestamp text into
 * UTC microseconds. iter_close_events and visit_close_events walk the files in name order and feed
 * a sink that is marked at the start of each file and undone if that file fails. aggregate turns a
 * list of pnl values into the figures. The single-pass compute_lifecycle_performance must match
 * the separate calls, and the fast line reader must match read_jsonl followed by close_event_of.
 */
#include "veltrane/scanner/lifecycle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "veltrane/base/error.h"
#include "veltrane/base/json.h"
#include "veltrane/base/log.h"
#include "veltrane/base/time.h"

namespace veltrane::scanner {
namespace {

using veltrane::testing::TempDir;
namespace fs = std::filesystem;

// The all-zero figures: the averages and the win rate are written as reals (0.0), while net_pnl is
// the integer 0, so an empty sum keeps integer type.
constexpr const char* kEmptyAggregate =
    R"({"closed_trades":0,"wins":0,"losses":0,"win_rate":0.0,"net_pnl":0,"avg_win":0.0,"avg_loss":0.0})";

// Unwraps parse_ts to bare microseconds so that cases compare by optional equality; text that does
// not parse gives nullopt.
std::optional<std::int64_t> micros(std::string_view text) {
  auto t = detail::parse_ts(text);
  return t ? std::optional<std::int64_t>(t->micros) : std::nullopt;
}

TEST(ParseTs, ReadsTheIsoFormsAsUtc) {
  const std::int64_t noon = 1736942400LL * 1000000;  // 2025-01-15T12:00:00Z
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  // A "+02:00" offset means the clock reading is two hours ahead of UTC, so the instant is two
  // hours earlier than noon. "-05:30" moves it 5.5 hours later. Text with no offset is read as
  // UTC, and a bare date is midnight, 12 hours before noon. ".5" adds 500000 microseconds.
  // Impossible days, a month 13, hour 24 and a trailing extra "Z" are all rejected.
  const Case cases[] = {
      {"2025-01-15T12:00:00Z", noon},
      {"2025-01-15T12:00:00", noon},
      {"2025-01-15 12:00:00", noon},
      {"2025-01-15T12:00", noon},
      {"2025-01-15T12:00:00+00:00", noon},
      {"2025-01-15T12:00:00+02:00", noon - 2 * 3600000000LL},
      {"2025-01-15T12:00:00-05:30", noon + 5 * 3600000000LL + 30 * 60000000LL},
      {"  2025-01-15T12:00:00Z \n", noon},
      {"2025-01-15", noon - 12 * 3600000000LL},
      {"2025-01-15T12:00:00.5Z", noon + 500000},
      {"2025-01-15T12:00:00.123456Z", noon + 123456},
      {"2024-02-29T00:00:00Z", 1709164800LL * 1000000},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"yesterday", std::nullopt},
      {"2025-02-30T00:00:00Z", std::nullopt},
      {"2025-13-01", std::nullopt},
      {"2025-01-15T24:00:00", std::nullopt},
      {"2025-01-15T12:00:00ZZ", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(micros(c.text), c.want) << c.text;
  }
}

TEST(ParseTs, OnlyTextIsRead) {
  // Only a JSON string is parsed; an integer of epoch seconds, a real, null, a bool, an array and
  // an object all give nullopt instead of being converted.
  for (const Value& v : {Value(1736942400), Value(1.5), Value(nullptr), Value(true), Value::array(),
                         Value::object()}) {
    EXPECT_FALSE(detail::parse_ts(v).has_value()) << v.dump();
  }
  EXPECT_TRUE(detail::parse_ts(Value("2025-01-15T12:00:00Z")).has_value());
}

TEST(Aggregate, FiguresRoundingAndSumTypes) {
  struct Case {
    const char* pnls;  // a JSON list
    const char* want;
  };
  // Worked case [10, -5, 0]: zero is neither a win nor a loss but still counts as a closed trade,
  // so win_rate is 1/3 rounded to four places, 0.3333. net_pnl stays an integer while every pnl is
  // an integer, and becomes a real once any pnl is a real, as in [12.5, -2.5] giving 10.0. Money
  // figures round to two places, so -0.375 goes to -0.38 because 8 is the even neighbour.
  const Case cases[] = {
      {"[]", kEmptyAggregate},
      {"[10, -5, 0]",
       R"({"closed_trades":3,"wins":1,"losses":1,"win_rate":0.3333,"net_pnl":5,"avg_win":10.0,"avg_loss":-5.0})"},
      {"[12.5, -2.5]",
       R"({"closed_trades":2,"wins":1,"losses":1,"win_rate":0.5,"net_pnl":10.0,"avg_win":12.5,"avg_loss":-2.5})"},
      {"[1.0, 2.0, -1]",
       R"({"closed_trades":3,"wins":2,"losses":1,"win_rate":0.6667,"net_pnl":2.0,"avg_win":1.5,"avg_loss":-1.0})"},
      // Compensated summation keeps the small term that plain addition loses.
      {"[1e16, 1.0, -1e16]",
       R"({"closed_trades":3,"wins":2,"losses":1,"win_rate":0.6667,"net_pnl":1.0,"avg_win":5e+15,"avg_loss":-1e+16})"},
      {"[0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1]",
       R"({"closed_trades":10,"wins":10,"losses":0,"win_rate":1.0,"net_pnl":1.0,"avg_win":0.1,"avg_loss":0.0})"},
      // Half-even on the stored value: 2.675 lies just below the tie, 0.125 is an exact tie.
      {"[2.675]",
       R"({"closed_trades":1,"wins":1,"losses":0,"win_rate":1.0,"net_pnl":2.67,"avg_win":2.67,"avg_loss":0.0})"},
      {"[0.125, -0.375]",
       R"({"closed_trades":2,"wins":1,"losses":1,"win_rate":0.5,"net_pnl":-0.25,"avg_win":0.12,"avg_loss":-0.38})"},
      // Integers are exact beyond the precision of a real.
      {"[9007199254740993, 1]",
       R"({"closed_trades":2,"wins":2,"losses":0,"win_rate":1.0,"net_pnl":9007199254740994,"avg_win":4.503599627370497e+15,"avg_loss":0.0})"},
      {"[0, 0.0, -0.0]",
       R"({"closed_trades":3,"wins":0,"losses":0,"win_rate":0.0,"net_pnl":0.0,"avg_win":0.0,"avg_loss":0.0})"},
      {"[-3, -4]",
       R"({"closed_trades":2,"wins":0,"losses":2,"win_rate":0.0,"net_pnl":-7,"avg_win":0.0,"avg_loss":-3.5})"},
  };
  // The values are parsed from JSON text so that their integer or real kind matches what a
  // lifecycle line would hold.
  for (const auto& c : cases) {
    const Value list = Value::parse(c.pnls);
    std::vector<Value> pnls(list.begin(), list.end());
    EXPECT_EQ(detail::aggregate(pnls).dump(), c.want) << c.pnls;
  }
}

TEST(ComputePerformance, MissingOrEmptyFolderGivesEmptyAggregates) {
  TempDir tmp;
  fs::create_directory(tmp / "empty");
  const auto file = tmp.write("plain-file", "x");
  // A missing folder, an empty folder and a path naming a regular file all give the empty
  // aggregate in every window, with no error.
  for (const fs::path& dir : {tmp / "missing", tmp / "empty", file}) {
    EXPECT_EQ(compute_performance(dir).dump(), kEmptyAggregate) << dir;
    const Value w = compute_windowed_performance(dir, {.as_of = "2025-01-15T12:00:00Z"});
    EXPECT_EQ(w.dump(), std::string(R"({"24h":)") + kEmptyAggregate + R"(,"7d":)" +
                            kEmptyAggregate + R"(,"30d":)" + kEmptyAggregate + "}");
  }
}

TEST(ComputePerformance, SelectsFilesAndCloseEvents) {
  TempDir tmp;
  const auto dir = tmp / "lifecycles";
  // Only CLOSE spelled in upper case counts. Lines whose exit_reason is one of the three orphan
  // reasons are left out. pnl must be a number: null, missing and the string "7" drop the line.
  // Blank lines, non-JSON lines, lines with text after the object, arrays and a last line with no
  // end are passed over.
  tmp.write(
      "lifecycles/a.jsonl",
      "{\"event\": \"CLOSE\", \"pnl\": 10}\n"
      "{\"event\": \"close\", \"pnl\": 1000}\n"  // case differs
      "{\"event\": \"OPEN\", \"pnl\": 1000}\n"
      "{\"pnl\": 1000}\n"
      "{\"event\": \"CLOSE\", \"pnl\": 1000, \"exit_reason\": \"orphan_cleanup\"}\n"
      "{\"event\": \"CLOSE\", \"pnl\": 1000, \"exit_reason\": \"orphan_reconciliation\"}\n"
      "{\"event\": \"CLOSE\", \"pnl\": 1000, \"exit_reason\": \"reconciliation_orphan_close\"}\n"
      "{\"event\": \"CLOSE\", \"pnl\": -5, \"exit_reason\": \"stop_loss\"}\n"
      "{\"event\": \"CLOSE\", \"pnl\": null}\n"
      "{\"event\": \"CLOSE\"}\n"
      "{\"event\": \"CLOSE\", \"pnl\": \"7\"}\n"
      "{\"event\": \"CLOSE\", \"pnl\": 0, \"extra\": [1, 2]}\n"
      "\n   \r\n"
      "not json\n"
      "{\"event\": \"CLOSE\", \"pnl\": 1000} trailing\n"
      "[\"CLOSE\", 1000]\n"
      "{\"event\": \"CLOSE\", \"pnl\": 1000");  // torn last line
  // The first line starts with a byte-order mark and ends with a lone CR. The second line ends
  // with CR LF.
  tmp.write("lifecycles/b.jsonl",
            "\xEF\xBB\xBF{\"event\": \"CLOSE\", \"pnl\": 1000}\r"
            "{\"event\": \"CLOSE\", \"pnl\": 10}\r\n");
  tmp.write("lifecycles/notes.txt", "{\"event\": \"CLOSE\", \"pnl\": 1000}\n");
  tmp.write("lifecycles/A.JSONL", "{\"event\": \"CLOSE\", \"pnl\": 1000}\n");
  tmp.write("lifecycles/sub/c.jsonl", "{\"event\": \"CLOSE\", \"pnl\": 1000}\n");
  // Only lowercase .jsonl names directly in the folder are read: notes.txt, A.JSONL, the file in
  // sub and this dangling link add nothing to the expected result.
  fs::create_symlink(tmp / "nowhere.jsonl", dir / "dangling.jsonl");

  // Worked total: a.jsonl gives 10, -5 and 0, and b.jsonl gives only its second line, 10. That is
  // 4 trades, 2 wins, 1 loss and net 15. Every 1000 sits on a line or in a file that must be left
  // out.
  EXPECT_EQ(
      compute_performance(dir).dump(),
      R"({"closed_trades":4,"wins":2,"losses":1,"win_rate":0.5,"net_pnl":15,"avg_win":10.0,"avg_loss":-5.0})");
}

TEST(ComputePerformance, UndecodableLineIsSkippedNotFatal) {
  // A torn multi-byte write or a stray byte spoils one line; the rest of the file still counts.
  TempDir tmp;
  tmp.write("lc/a.jsonl",
            "{\"event\": \"CLOSE\", \"pnl\": 4, \"note\": \"\xE2\x82\"}\n"
            "{\"event\": \"CLOSE\", \"pnl\": 3, \"note\": \"caf\xC3\xA9\"}\n"
            "\xFF\n"
            "{\"event\": \"CLOSE\", \"pnl\": 2}\n");
  // The line with a cut-off sequence inside its note and the line holding a lone bad byte drop
  // out. The correctly encoded note still counts, so the total is 3 + 2 = 5 over 2 trades.
  const Value got = compute_performance(tmp / "lc");
  EXPECT_EQ(got["closed_trades"], 2);
  EXPECT_EQ(got["net_pnl"], 5);
}

TEST(ComputePerformance, DuplicatesCountAndFilesReadInNameOrder) {
  TempDir tmp;
  tmp.write("lc/b.jsonl", "{\"event\": \"CLOSE\", \"pnl\": 1.0}\n");
  tmp.write("lc/a.jsonl",
            "{\"event\": \"CLOSE\", \"pnl\": 1e16}\n{\"event\": \"CLOSE\", \"pnl\": 1e16}\n");
  tmp.write("lc/c.jsonl", "{\"event\": \"CLOSE\", \"pnl\": -2e16}\n");
  // Files are read in name order (a, b, c) whatever the order they were written in; duplicate
  // values in a file each count.
  const auto events = detail::iter_close_events(tmp / "lc");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].pnl, 1e16);
  EXPECT_EQ(events[1].pnl, 1e16);
  EXPECT_EQ(events[2].pnl, 1.0);
  EXPECT_EQ(events[3].pnl, -2e16);
  // With compensated summation, 1e16 + 1e16 + 1.0 - 2e16 nets exactly 1.0. Plain left-to-right
  // double addition would lose the 1.0, because doubles near 2e16 are 4 apart.
  EXPECT_EQ(compute_performance(tmp / "lc")["net_pnl"].dump(), "1.0");
}

// The target writes these files: one it left unreadable is passed over with a warning, so that
// it cannot stop every cycle.
TEST(ComputePerformance, UnreadableEntriesAreSkippedWithAWarning) {
  TempDir tmp;
  // A directory with a .jsonl name fails to open. It is logged and skipped, so z.jsonl still gives
  // its one trade.
  fs::create_directories(tmp / "lc/folder.jsonl");
  tmp.write("lc/z.jsonl", "{\"event\": \"CLOSE\", \"pnl\": 2}\n");
  log::LogCapture capture;
  EXPECT_EQ(compute_performance(tmp / "lc")["closed_trades"], 1);
  // The windowed call reads the folder even though its as_of does not parse, so it logs the same
  // warning again; that is why two identical messages are expected.
  EXPECT_EQ(compute_windowed_performance(tmp / "lc", {.as_of = "garbage"})["24h"]["closed_trades"],
            0);
  // The message keeps the errno-style form, "[Errno 21] Is a directory: '<path>'", with the full
  // path in single quotes.
  EXPECT_EQ(capture.messages("veltrane.scanner"),
            std::vector<std::string>(2, "lifecycle file skipped: [Errno 21] Is a directory: '" +
                                            (tmp / "lc/folder.jsonl").string() + "'"));

  // For a user other than root, an unreadable file likewise counts as no events instead of
  // raising, unlike file_summary_reader, which raises PermissionError.
  if (::geteuid() != 0) {
    TempDir tmp2;
    const auto f = tmp2.write("lc/a.jsonl", "{}\n");
    fs::permissions(f, fs::perms::none);
    EXPECT_EQ(compute_performance(tmp2 / "lc")["closed_trades"], 0);
  }
}

TEST(ComputePerformance, FolderPathHoldingANulIsRaised) {
  TempDir tmp;
  tmp.write("lc/a.jsonl", R"({"event": "CLOSE", "pnl": 5})"
                          "\n");
  // Seven bytes follow the temp path: "/lc", a NUL, then "old". The path must not be cut at the
  // NUL and read as the real lc folder.
  const fs::path nul = tmp.path().string() + std::string("/lc\0old", 7);
  // Both entry points raise OSError for such a path, while the plain folder path below still gives
  // its one trade, so a skip-and-warn cannot explain the result.
  EXPECT_THROW(compute_performance(nul), OSError);
  EXPECT_THROW(compute_windowed_performance(nul, {.as_of = "2025-01-15T12:00:00Z"}), OSError);
  EXPECT_EQ(compute_performance(tmp / "lc").at("closed_trades"), 1);
}

TEST(ComputeWindowedPerformance, WindowsAreInclusiveAndEndAtAsOf) {
  TempDir tmp;
  // The pnl values are powers of two, so each total shows exactly which events entered. A naive
  // 12:30 is read as UTC and so lies after as_of, while the +02:00 line is 11:00 UTC and falls
  // inside the 24h window.
  tmp.write(
      "lc/a.jsonl",
      "{\"event\": \"CLOSE\", \"pnl\": 1, \"timestamp\": \"2025-01-14T12:00:00Z\"}\n"   // 24h edge
      "{\"event\": \"CLOSE\", \"pnl\": 2, \"timestamp\": \"2025-01-15T12:00:00Z\"}\n"   // as_of
      "{\"event\": \"CLOSE\", \"pnl\": 4, \"timestamp\": \"2025-01-15T12:00:01Z\"}\n"   // future
      "{\"event\": \"CLOSE\", \"pnl\": 8, \"timestamp\": \"2025-01-14T11:59:59Z\"}\n"   // 7d only
      "{\"event\": \"CLOSE\", \"pnl\": 16, \"timestamp\": \"2025-01-08T12:00:00Z\"}\n"  // 7d edge
      "{\"event\": \"CLOSE\", \"pnl\": 32, \"timestamp\": \"2024-12-16T12:00:00Z\"}\n"  // 30d edge
      "{\"event\": \"CLOSE\", \"pnl\": 64, \"timestamp\": \"2024-12-16T11:59:59Z\"}\n"  // too old
      "{\"event\": \"CLOSE\", \"pnl\": 128}\n"                                          // no time
      "{\"event\": \"CLOSE\", \"pnl\": 256, \"timestamp\": 1736942400}\n"               // not text
      "{\"event\": \"CLOSE\", \"pnl\": 512, \"timestamp\": \"2025-01-15T13:00:00+02:00\"}\n"  // 11:00Z
      "{\"event\": \"CLOSE\", \"pnl\": 1024, \"timestamp\": \"2025-01-15T12:30:00\"}\n");  // naive:
                                                                                           // future
  const Value w = compute_windowed_performance(tmp / "lc", {.as_of = "2025-01-15T12:00:00Z"});
  // The result has exactly three windows in the fixed order 24h, 7d, 30d; the first key is checked
  // because dump order is part of the output.
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w.begin().key(), "24h");
  // Both edges are inclusive: the event exactly 24h before as_of and the one at as_of count, and
  // the one a second later does not. 24h = 515, 7d adds 8 and 16 for 539, and 30d adds 32 for 571
  // over 6 trades.
  EXPECT_EQ(w["24h"]["net_pnl"], 1 + 2 + 512);
  EXPECT_EQ(w["7d"]["net_pnl"], 1 + 2 + 8 + 16 + 512);
  EXPECT_EQ(w["30d"]["net_pnl"], 1 + 2 + 8 + 16 + 32 + 512);
  EXPECT_EQ(w["30d"]["closed_trades"], 6);
  // The all-time figure ignores timestamps, so all eleven values count: 1 + 2 + ... + 1024 = 2047.
  EXPECT_EQ(compute_performance(tmp / "lc")["net_pnl"], 2047);
  // A fraction of ten or more digits reads to the microsecond, like one of nine.
  const Value long_fraction =
      compute_windowed_performance(tmp / "lc", {.as_of = "2025-01-15T12:00:00.0000000001Z"});
  EXPECT_EQ(long_fraction, w);

  // An as_of that does not parse gives empty windows, not an error.
  const Value none = compute_windowed_performance(tmp / "lc", {.as_of = "not a time"});
  for (const char* label : {"24h", "7d", "30d"})
    EXPECT_EQ(none[label].dump(), kEmptyAggregate) << label;
}

}  // namespace
}  // namespace veltrane::scanner

namespace veltrane::scanner {
namespace {

TEST(ComputeLifecyclePerformance, OneReadingGivesBothResults) {
  veltrane::testing::TempDir tmp;
  // The second line escapes a letter of CLOSE, so matching is done on decoded JSON text. Only that
  // line and the -1.5 line are CLOSE events, and only the first of them is within 24h of as_of.
  tmp.write("lc/a.jsonl",
            "{\"event\": \"OPEN\", \"pnl\": 100, \"timestamp\": \"2025-01-15T10:00:00Z\"}\n"
            "{\"event\": \"\\u0043LOSE\", \"pnl\": 3, \"timestamp\": \"2025-01-15T11:00:00Z\"}\n"
            "{\"event\": \"CLOSE\", \"pnl\": -1.5, \"timestamp\": \"2025-01-10T11:00:00Z\"}\n"
            "{\"note\": \"CLOSE\", \"pnl\": 7}\n");
  const WindowedPerformanceOptions as_of{.as_of = "2025-01-15T12:00:00Z"};
  const LifecyclePerformance both = compute_lifecycle_performance(tmp / "lc", as_of);
  // One reading must reproduce exactly what the two separate calls give.
  EXPECT_EQ(both.all_time, compute_performance(tmp / "lc"));
  EXPECT_EQ(both.windows, compute_windowed_performance(tmp / "lc", as_of));
  EXPECT_EQ(both.all_time["closed_trades"], 2);  // the escaped CLOSE counts
  EXPECT_EQ(both.windows["24h"]["closed_trades"], 1);
}

// One pass with running sums per window must give, to the last bit, what aggregating the list of
// each window's values gives: the same values in the same order, whatever their kinds.
TEST(ComputeLifecyclePerformance, RunningSumsEqualTheListBasedFigures) {
  const std::string as_of = "2025-01-15T12:00:00Z";
  // ref is as_of in microseconds; every close time below is written as an offset back from it.
  const std::int64_t ref = *micros(as_of);
  const std::int64_t hour = 3600LL * 1000000;
  struct Window {
    const char* label;
    std::int64_t hours;
  } windows[] = {{"24h", 24}, {"7d", 168}, {"30d", 720}};
  // Close times: each window's edges, outside every window, later than as_of; one in ten none.
  const std::int64_t back[] = {0,          24 * hour,  24 * hour + 1, 168 * hour, 700 * hour,
                               720 * hour, 721 * hour, 9000 * hour,   -1};
  // back holds offsets before ref. 0 is as_of itself. 24h and 24h plus one microsecond sit on and
  // just past the 24h edge, and 168h and 720h sit on the other two edges. 9000h lies outside every
  // window, and -1 is one microsecond after as_of. Index 9 gives no timestamp at all.
  const auto close_time = [&](std::mt19937_64& rng) -> std::optional<std::int64_t> {
    const std::size_t i = rng() % (std::size(back) + 1);
    if (i == std::size(back)) return std::nullopt;
    return ref - back[i];
  };

  using Gen = std::function<Value(std::mt19937_64&)>;
  // Draws an integer in [-1e6, 1e6] and scales it by 2^-20 so the base value is exact in binary,
  // then multiplies by scale. With scale 1.8e308 the values lie close to the largest double, so
  // their sums pass it and overflow to infinity.
  const auto real = [](std::mt19937_64& rng, double scale) {
    return Value(std::ldexp(static_cast<double>(rng() % 2000001) - 1000000.0, -20) * scale);
  };
  struct Case {
    const char* name;
    Gen pnl;
  } cases[] = {
      {"integers", [](auto& rng) { return Value(static_cast<std::int64_t>(rng() % 2001) - 1000); }},
      {"reals", [&](auto& rng) { return real(rng, 1.0); }},
      {"mixed",
       [&](auto& rng) {
         return rng() % 3 == 0 ? Value(static_cast<std::int64_t>(rng() % 201) - 100)
                               : real(rng, 1.0);
       }},
      {"zeros", [](auto& rng) { return rng() % 2 ? Value(0) : Value(rng() % 2 ? 0.0 : -0.0); }},
      {"large and tiny",
       [&](auto& rng) {
         switch (rng() % 5) {
           case 0:
             return real(rng, 1e16);
           case 1:
             return real(rng, 1e-300);
           case 2:
             // The smallest positive subnormal double, with either sign, so tiny terms meet large
             // ones in the same sums.
             return Value(rng() % 2 ? 5e-324 : -5e-324);
           case 3:
             return Value(static_cast<std::int64_t>(rng() >> 2));
           default:
             return real(rng, 1.0);
         }
       }},
      {"integers past 64 bits",
       [](auto& rng) {
         // Values near the unsigned 64-bit maximum and near the signed 64-bit minimum, so integer
         // sums run past what a signed 64-bit integer holds.
         return rng() % 2 ? Value(std::numeric_limits<std::uint64_t>::max() - rng() % 1000)
                          : Value(std::numeric_limits<std::int64_t>::min() + 1);
       }},
      {"overflow to infinity", [&](auto& rng) { return real(rng, 1.8e308); }},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case reseeds with 7, so a failure repeats with the same 3000 events.
    std::mt19937_64 rng(7);
    std::vector<detail::CloseEvent> events;
    std::string files[3];
    for (int i = 0; i < 3000; ++i) {
      const Value pnl = c.pnl(rng);
      const std::optional<std::int64_t> at = close_time(rng);
      Value line = {{"event", "CLOSE"}, {"pnl", pnl}};
      if (at) {
        char fraction[16];
        std::snprintf(fraction, sizeof fraction, ".%06lldZ", static_cast<long long>(*at % 1000000));
        // The stamp is built for the whole second only; the fraction is attached separately so the
        // exact microsecond survives.
        std::string stamp = time::format_stamp(time::Instant{*at - *at % 1000000});
        // The last character of format_stamp's output is dropped and replaced by a six-digit
        // fraction plus "Z", so parse_ts reads back exactly *at.
        line["timestamp"] = stamp.substr(0, stamp.size() - 1) + fraction;
      }
      // i * 3 / 3000 puts events 0–999 in file 0, 1000–1999 in file 1 and the rest in file 2, so
      // file-name order equals generation order.
      files[i * 3 / 3000] += json::dumps(line) + "\n";
      // events records each value and time exactly as written; it is the reference list the reader
      // has to reproduce.
      events.push_back({pnl, at ? std::optional<time::Instant>(time::Instant{*at}) : std::nullopt});
    }
    TempDir tmp;
    for (int f = 0; f < 3; ++f) tmp.write("lc/" + std::to_string(f) + ".jsonl", files[f]);

    std::vector<Value> all;
    for (const auto& e : events) all.push_back(e.pnl);
    Value want_windows = Value::object();
    for (const Window& w : windows) {
      std::vector<Value> in;
      for (const auto& e : events) {
        // The reference window keeps events with ref - hours <= t <= ref, both edges inclusive,
        // and aggregates them as a list in file order.
        if (e.closed_at && ref - w.hours * hour <= e.closed_at->micros &&
            e.closed_at->micros <= ref) {
          in.push_back(e.pnl);
        }
      }
      want_windows[w.label] = detail::aggregate(in);
    }

    const LifecyclePerformance got = compute_lifecycle_performance(tmp / "lc", {.as_of = as_of});
    // Comparison is on dumped text, so every bit of a real and every integer-or-real kind must
    // agree between the running sums and the list-based figures.
    EXPECT_EQ(got.all_time.dump(), detail::aggregate(all).dump());
    EXPECT_EQ(got.windows.dump(), want_windows.dump());
    EXPECT_EQ(compute_performance(tmp / "lc").dump(), got.all_time.dump());
    EXPECT_EQ(compute_windowed_performance(tmp / "lc", {.as_of = as_of}).dump(),
              got.windows.dump());
  }
}

// A file that fails part-way counts as a file without events: what it added is taken back, and
// the files after it still count.
TEST(VisitCloseEvents, AFileThatFailsPartWayIsTakenBack) {
  TempDir tmp;
  for (const char* name : {"a", "b", "c"}) {
    std::string lines;
    for (int k = 1; k <= 3; ++k) {
      lines += std::string(R"({"event": "CLOSE", "pnl": )") + std::to_string(k) + "}\n";
    }
    tmp.write(std::string("lc/") + name + ".jsonl", lines);
  }
  // Stands in for a read that fails after two of b's events (EIO mid-file cannot be provoked).
  class FailingSink final : public detail::CloseEventSink {
   public:
    // seen counts every add, the failing one included. a has three events, so the sixth add is b's
    // third event, and it throws before being recorded.
    void add(const detail::CloseEvent& event) override {
      if (++seen == 6) throw OSError("[Errno 5] Input/output error: 'b.jsonl'");
      calls.push_back("add " + event.pnl.dump());
    }
    void mark() override { calls.push_back("mark"); }
    void undo() override { calls.push_back("undo"); }
    int seen = 0;
    std::vector<std::string> calls;
  } sink;
  log::LogCapture capture;
  // visit_close_events calls mark before each file. When b fails it calls undo to drop b's two
  // adds since that mark, logs one warning and goes on to c.
  detail::visit_close_events(tmp / "lc", sink);
  EXPECT_EQ(sink.calls,
            (std::vector<std::string>{"mark", "add 1", "add 2", "add 3", "mark", "add 1", "add 2",
                                      "undo", "mark", "add 1", "add 2", "add 3"}));
  EXPECT_EQ(
      capture.messages("veltrane.scanner"),
      std::vector<std::string>{"lifecycle file skipped: [Errno 5] Input/output error: 'b.jsonl'"});
}

// Events and warnings come in file-name order; a file that cannot be read adds nothing.
TEST(IterCloseEvents, ManyFilesKeepTheirOrderAndWarnings) {
  veltrane::testing::TempDir tmp;
  std::vector<std::string> warnings;
  // f10 to f21 all have two digits, so name order equals i order; i = 3 and i = 8 are made
  // directories and must each log a warning, in that order.
  for (int i = 0; i < 12; ++i) {
    const std::string name = "lc/f" + std::to_string(10 + i) + ".jsonl";
    if (i == 3 || i == 8) {
      fs::create_directories(tmp / name);
      warnings.push_back("lifecycle file skipped: [Errno 21] Is a directory: '" +
                         (tmp / name).string() + "'");
      continue;
    }
    std::string lines;
    // File i holds 100 * (i + 1) events, so later files are larger. Each pnl is i * 1000 + k,
    // which names the file and the line it came from.
    for (int k = 0; k < 100 * (i + 1); ++k) {
      lines += "{\"event\": \"CLOSE\", \"pnl\": " + std::to_string(i * 1000 + k) + "}\n";
    }
    tmp.write(name, lines);
  }
  log::LogCapture capture;
  // Two skipped entries among ten read files check that reading stays in name order and that the
  // warnings line up with it.
  const auto events = detail::iter_close_events(tmp / "lc");
  EXPECT_EQ(capture.messages("veltrane.scanner"), warnings);
  std::vector<std::int64_t> want;
  for (int i = 0; i < 12; ++i) {
    if (i == 3 || i == 8) continue;
    for (int k = 0; k < 100 * (i + 1); ++k) want.push_back(i * 1000 + k);
  }
  ASSERT_EQ(events.size(), want.size());
  for (std::size_t j = 0; j < want.size(); ++j) ASSERT_EQ(events[j].pnl, want[j]) << j;
}

// The close events are read without decoding whole lines; the plain reading (every line decoded,
// then looked at) must give the same events on files that go wrong in every way the target can.
TEST(IterCloseEvents, SameEventsAsThePlainReading) {
  veltrane::testing::TempDir tmp;
  // Repeated keys, escaped key names, non-numeric and out-of-range pnl values, text after an
  // object, an embedded NUL and an unfinished last line are all included. The only expectation is
  // that both readings agree on each line, whatever that line gives.
  tmp.write(
      "lc/a.jsonl",
      "{\"event\": \"CLOSE\", \"pnl\": 10.17, \"exit_reason\": \"tp\", \"timestamp\": "
      "\"2025-01-15T12:00:00Z\"}\r\n"
      "{\"event\": \"CLOSE\", \"pnl\": 3}\r"                          // CR line end
      "  \t{\"event\":\"CLOSE\",\"pnl\":-0.0}\xe2\x80\x83\n"          // Unicode white space
      "\xef\xbb\xbf{\"event\": \"CLOSE\", \"pnl\": 1}\n"              // byte-order mark
      "{\"event\": \"CLOSE\", \"pnl\": 2, \"note\": \"\xe2\x82\"}\n"  // torn character
      "{\"event\": \"CLOSE\", \"pnl\": 2, \"note\": \"\xc0\xaf\"}\n"  // overlong form
      "{\"event\": \"CLOSE\", \"pnl\": 5, \"note\": \"caf\xc3\xa9\"}\n"
      "{\"event\": \"CLOSE\", \"pnl\": NaN}\n"
      "{\"event\": \"CLOSE\", \"pnl\": -Infinity, \"timestamp\": \"2025-01-15\"}\n"
      "{\"event\": \"CLOSE\", \"pnl\": Inf}\n"
      "{\"event\": \"CLOSE\", \"pnl\": 1" +
          std::string(400, '0') +
          "}\n"
          "{\"event\": \"CLOSE\", \"pnl\": 18446744073709551615}\n"
          "{\"event\": \"CLOSE\", \"pnl\": 1, \"pnl\": 7.5, \"event\": \"OPEN\"}\n"
          "{\"event\": \"OPEN\", \"event\": \"CLOSE\", \"pnl\": 4, \"pnl\": null}\n"
          "{\"event\": \"OPEN\", \"event\": \"CLOSE\", \"pnl\": 4}\n"
          "{\"ev\\u0065nt\": \"\\u0043LOSE\", \"p\\u006el\": 6, \"exit_\\u0072eason\": "
          "\"orphan_cleanup\"}\n"
          "{\"ev\\u0065nt\": \"\\u0043LOSE\", \"p\\u006el\": 6}\n"
          "{\"event\": \"CLOSE\", \"pnl\": 8, \"note\": \"\\ud800\"}\n"
          "{\"event\": [\"CLOSE\"], \"pnl\": 1}\n"
          "{\"event\": \"CLOSE\", \"pnl\": \"1\"}\n"
          "{\"event\": \"CLOSE\", \"pnl\": true}\n"
          "{\"event\": \"CLOSE\", \"pnl\": {\"v\": 1}}\n"
          "{\"event\": \"CLOSE\", \"pnl\": 9, \"exit_reason\": [\"orphan_cleanup\"], "
          "\"timestamp\": 5}\n"
          "{\"event\": \"CLOSE\", \"pnl\": 9, \"meta\": {\"pnl\": 1, \"event\": \"OPEN\"}}\n"
          "[{\"event\": \"CLOSE\", \"pnl\": 1}]\n"
          "\"CLOSE\"\n"
          "{\"event\": \"CLOSE\", \"pnl\": 3}{\"pnl\": 4}\n"
          "{\"event\": \"close\", \"pnl\": 3}\n"
          "{\"event\": \"CLOSE\", \"pnl\": 11, \"timestamp\": \" 2025-01-15 12:00:00+02:00 \"}\n" +
          std::string("{\"event\": \"CLOSE\", \"pnl\": 12}\0\n", 31) +
          "{\"event\": \"CLOSE\", \"pnl\": 13, \"timest");  // torn last line
  // Bad or stray bytes sit before the opening brace or after the closing one, so the reader's
  // handling of line edges is compared too.
  tmp.write("lc/b.jsonl",
            "\xff\xfe{\"event\": \"CLOSE\", \"pnl\": 1}\n"
            "{\"event\": \"CLOSE\", \"pnl\": 1} \xc2\x85\xe2\x80\n"  // bad bytes after white space
            "\xc2{\"event\": \"CLOSE\", \"pnl\": 1}\n"
            "{\"event\": \"CLOSE\", \"pnl\": 14}\n");

  // The reference decodes every line with read_jsonl, then keeps what close_event_of accepts, file
  // by file in name order.
  std::vector<detail::CloseEvent> plain;
  for (const char* name : {"a.jsonl", "b.jsonl"}) {
    for (const Value& line : detail::read_jsonl(tmp / "lc" / name)) {
      if (auto event = detail::close_event_of(line)) plain.push_back(*event);
    }
  }
  const auto fast = detail::iter_close_events(tmp / "lc");
  ASSERT_EQ(fast.size(), plain.size());
  // Ensures the two readings agree on a substantial result, not on an almost empty one.
  ASSERT_GT(fast.size(), 10u);
  for (std::size_t i = 0; i < fast.size(); ++i) {
    SCOPED_TRACE(i);
    // The kind is compared as well as the text, so an integer must not come back as a real or the
    // other way round.
    EXPECT_EQ(fast[i].pnl.type_name(), plain[i].pnl.type_name());
    EXPECT_EQ(fast[i].pnl.dump(), plain[i].pnl.dump());
    // Presence of a close time must match, and where both have one, so must the microseconds,
    // including times with offsets and padding.
    EXPECT_EQ(fast[i].closed_at.has_value(), plain[i].closed_at.has_value());
    if (fast[i].closed_at && plain[i].closed_at) {
      EXPECT_EQ(fast[i].closed_at->micros, plain[i].closed_at->micros);
    }
  }
}

}  // namespace
}  // namespace veltrane::scanner
