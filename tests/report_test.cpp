#include "veltrane/report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "veltrane/base/error.h"
#include "veltrane/base/file.h"

namespace veltrane::report {
namespace {

std::string fixture(const std::string& name) {
  return file::read_bytes(std::filesystem::path(VELTRANE_FIXTURES_DIR) / "report" / name);
}

Value parse(std::string_view json_text) { return Value::parse(json_text); }

TEST(ReportFilename, JoinsIsoDateAndPeriod) {
  EXPECT_EQ(report_filename({2025, 3, 4}, "daily"), "2025-03-04-daily.md");
  EXPECT_EQ(report_filename({2024, 12, 31}, "PM"), "2024-12-31-PM.md");
  EXPECT_EQ(report_filename({2025, 1, 9}, ""), "2025-01-09-.md");
}

TEST(ReportFilename, RefusesPeriodsThatLeaveTheDirectory) {
  const std::string periods[] = {"../../etc/cron",        "a/b", "/abs", "..", "x..y", "win\\dir",
                                 std::string("da\0ly", 5)};
  for (const std::string& period : periods) {
    EXPECT_THROW(report_filename({2025, 3, 4}, period), ValueError) << period;
  }
}

TEST(MetadataHeader, EmptyListsStayOnTheLinesOfTheirKeys) {
  EXPECT_EQ(format_metadata_header({}),
            "<!-- korvo_metadata\n"
            "{\n"
            "  \"as_of\": \"\",\n"
            "  \"period\": \"\",\n"
            "  \"diagnoses\": [],\n"
            "  \"priorities\": {}\n"
            "}\n"
            "-->");
}

TEST(MetadataHeader, ClosingMarkerInsideAStringIsEscaped) {
  Value diagnoses =
      parse(R"([{"slug": "cache-->feed", "title": "DIAG-4: Feed --> cache ---> stalls",
                              "priority": "P1", "evidence_basis": "INFERRED"}])");
  Value priorities = parse(R"({"cache-->feed": "P1"})");
  std::string header = format_metadata_header({.as_of = "2025-03-04T06:00:00Z",
                                               .period = "daily",
                                               .diagnoses = diagnoses,
                                               .priorities = priorities});
  EXPECT_EQ(header,
            "<!-- korvo_metadata\n"
            "{\n"
            "  \"as_of\": \"2025-03-04T06:00:00Z\",\n"
            "  \"period\": \"daily\",\n"
            "  \"diagnoses\": [\n"
            "    {\n"
            "      \"slug\": \"cache--\\u003efeed\",\n"
            "      \"title\": \"DIAG-4: Feed --\\u003e cache ---\\u003e stalls\",\n"
            "      \"priority\": \"P1\",\n"
            "      \"evidence_basis\": \"INFERRED\"\n"
            "    }\n"
            "  ],\n"
            "  \"priorities\": {\n"
            "    \"cache--\\u003efeed\": \"P1\"\n"
            "  }\n"
            "}\n"
            "-->");
  // Only the real closing marker remains, so the header reads back whole.
  EXPECT_EQ(header.find("-->"), header.size() - 3);
  Value meta = parse_metadata_header(header + "\n\n# body -->\n");
  EXPECT_EQ(meta["diagnoses"], diagnoses);
  EXPECT_EQ(meta["priorities"], priorities);
}

TEST(MetadataHeader, RoundTripsEveryKindOfString) {
  const std::string titles[] = {
      "Stale feed on caf\xc3\xa9 pairs",  // e acute
      "quote \" backslash \\ slash / tab \t nl \n",
      "emoji \xf0\x9f\x9a\x80 and DEL \x7f",  // beyond U+FFFF, and DEL
      "<!-- korvo_metadata nested -->",
      "ends with --",
      "-->",
  };
  for (const std::string& title : titles) {
    Value diagnoses = Value::array();
    diagnoses.push_back(
        Value{{"slug", "s"}, {"title", title}, {"priority", "P0"}, {"evidence_basis", "VERIFIED"}});
    std::string header = format_metadata_header({.as_of = "2025-03-04T06:00:00Z",
                                                 .period = "PM",
                                                 .diagnoses = diagnoses,
                                                 .priorities = Value{{"s", "P0"}}});
    for (unsigned char c : header) ASSERT_LT(c, 0x80) << title;
    Value expected = Value::object();
    expected["as_of"] = "2025-03-04T06:00:00Z";
    expected["period"] = "PM";
    expected["diagnoses"] = diagnoses;
    expected["priorities"] = Value{{"s", "P0"}};
    Value back = parse_metadata_header(header);
    EXPECT_EQ(back, expected) << title;
    EXPECT_EQ(back.dump(), expected.dump()) << "key order of " << title;
  }
  std::string accented =
      format_metadata_header({.diagnoses = Value::array({Value{{"title", "caf\xc3\xa9"}}})});
  EXPECT_NE(accented.find(R"("title": "caf\u00e9")"), std::string::npos);
}

TEST(MetadataHeader, ParseGivesEmptyObjectWithoutAWholeHeader) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"no marker", "# Report\n{\"a\": 1}\n-->\n"},
      {"no closing marker", "<!-- korvo_metadata\n{\"as_of\": \"x\"}\n"},
      {"closing marker before opening only", "-->\n<!-- korvo_metadata\n{\"a\": 1}\n"},
      {"truncated", "<!-- korvo_metadata\n{\n  \"as_of\": \"2025-03-04\",\n-->\n"},
      {"syntax error", "<!-- korvo_metadata\n{'as_of': 'x'}\n-->\n"},
      {"empty block", "<!-- korvo_metadata\n\n-->\nbody"},
      {"trailing data", "<!-- korvo_metadata\n{} {}\n-->"},
      {"title cut by marker", "<!-- korvo_metadata\n{\"t\": \"a --> b\"}\n-->"},
  };
  for (const Case& c : cases) {
    Value v = parse_metadata_header(c.text);
    EXPECT_TRUE(v.is_object() && v.empty()) << c.name << ": " << v.dump();
  }
}

TEST(MetadataHeader, ParseTakesTheFirstHeaderWhereverItStands) {
  EXPECT_EQ(parse_metadata_header("preamble <!-- korvo_metadata {\"a\": 1} -->"),
            parse(R"({"a": 1})"));
  EXPECT_EQ(parse_metadata_header("<!-- korvo_metadata\n{\"a\": 1}\n-->\n"
                                  "<!-- korvo_metadata\n{\"a\": 2}\n-->\n"),
            parse(R"({"a": 1})"));
  // Whatever value the block holds comes back as it is.
  EXPECT_EQ(parse_metadata_header("<!-- korvo_metadata [1, 2] -->"), parse("[1, 2]"));
  EXPECT_EQ(
      parse_metadata_header("<!-- korvo_metadata\r\n{\"a\": NaN}\r\n-->")["a"].is_number_float(),
      true);
}

TEST(ExtractDiagnoses, PicksLevelThreeDiagHeadings) {
  struct Case {
    const char* markdown;
    std::vector<std::string> expected;
  } cases[] = {
      {"### DIAG-2: Stale feed:\n", {"DIAG-2: Stale feed"}},
      {"#### DIAG-2: Stale feed\n", {}},
      {"### diag-2: Stale feed\n", {}},
      {"### DIAG-5 Title :\n", {"DIAG-5 Title "}},
      {"###\nDIAG-6 x\n", {"DIAG-6 x"}},
      {"### DIAG-7: trailing colons::  \r\n", {"DIAG-7: trailing colons"}},
      {" ### DIAG-8 indented\n", {}},
      {"###DIAG-9 no blank\n", {}},
      {"### DIAG-x not a number\n", {}},
      {"intro\n### DIAG-1: A\ntext\n### DIAG-10: B\n### DIAG-1: A\n",
       {"DIAG-1: A", "DIAG-10: B", "DIAG-1: A"}},
      {"### DIAG-\xd9\xa3 Arabic-Indic digit", {"DIAG-\xd9\xa3 Arabic-Indic digit"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extract_diagnoses(c.markdown), c.expected) << c.markdown;
  }
}

TEST(FormatReport, FullContextMatchesGolden) {
  Value ctx = parse(R"({
    "as_of": "2025-03-04T06:00:00Z",
    "period": "daily",
    "version_deployed": "1.4.2",
    "status": {
      "active_positions": 3,
      "honest_performance": {"available": true, "basis": "reconciled"},
      "perf_windows": {
        "all_time": {"n": 42, "wins": 25, "net_pnl": 1234.5, "win_rate": 0.5833},
        "30d": {"n": 12, "net_pnl": 2.675, "win_rate": 1},
        "7d": {"n": 4, "net_pnl": -12.5, "win_rate": "INSUFFICIENT_SAMPLE"}
      },
      "bear_count_raw": 7,
      "cycles_24h": 96,
      "system_health": "degraded",
      "system_health_reason": "2 sources failing"
    },
    "kill_switches": {"TRADING_ENABLED": "1", "BEAR_MODE": "0"},
    "deadlines": [
      {"key": "api_key_rotation", "due": "2025-03-01", "days_remaining": -3, "tier": "expired",
       "action": "Rotate the exchange key"},
      {"key": "license", "due": "2025-03-06", "days_remaining": 2, "tier": "critical",
       "action": "Renew"},
      {"key": "audit", "due": "2025-03-11", "days_remaining": 7, "tier": "urgent", "action": ""},
      {"key": "tax_filing", "due": "2025-04-15", "days_remaining": 42, "tier": "normal",
       "action": "File Q1"}
    ]
  })");
  Value diagnoses = parse(R"([
    {"slug": "stale-feed", "title": "DIAG-1: Stale feed on caf\u00e9 pairs", "priority": "P0",
     "evidence_basis": "VERIFIED"},
    {"slug": "retry-backoff", "title": "DIAG-2: Retry backoff", "priority": "P2",
     "evidence_basis": "INFERRED", "cap_reason": "sample too small", "insufficient_sample": true}
  ])");
  Value priorities = parse(R"({"stale-feed": "P0", "retry-backoff": "P2"})");
  std::string markdown =
      "\n\n  ## Findings\n\n### DIAG-1: Stale feed on caf\xc3\xa9 pairs\nThe feed stopped at "
      "04:10.\n  \n";
  EXPECT_EQ(
      format_report(
          ctx, {.llm_report_markdown = markdown, .diagnoses = diagnoses, .priorities = priorities}),
      fixture("full_report.md"));
}

TEST(FormatReport, EmptyContextMatchesGolden) {
  EXPECT_EQ(format_report(Value::object(), {}), fixture("empty_report.md"));
  EXPECT_EQ(format_report(Value::object(), {.llm_report_markdown = " \n\t\n"}),
            fixture("empty_report.md"));
}

TEST(FormatReport, TitleTakesTheDateOfAsOf) {
  struct Case {
    const char* ctx;
    const char* title_line;
  } cases[] = {
      {R"({"as_of": "2025-03-04T23:59:59Z", "period": "PM"})",
       "# Veltrane Report -- 2025-03-04 PM"},
      {R"({"as_of": null, "period": "daily"})", "# Veltrane Report --  daily"},
      {R"({"as_of": "2025", "period": "daily"})", "# Veltrane Report -- 2025 daily"},
  };
  for (const Case& c : cases) {
    std::string report = format_report(parse(c.ctx), {});
    EXPECT_NE(report.find(std::string("\n\n") + c.title_line + "\n_Version deployed: unknown_\n"),
              std::string::npos)
        << report;
  }
}

TEST(FmtWinRate, TextUnchangedOtherwiseAPercentage) {
  struct Case {
    Value win_rate;
    std::string expected;
  } cases[] = {
      {"INSUFFICIENT_SAMPLE", "INSUFFICIENT_SAMPLE"},
      {"", ""},
      {nullptr, "0.0% win rate"},
      {false, "0.0% win rate"},
      {0, "0.0% win rate"},
      {0.5833, "58.3% win rate"},
      {1, "100.0% win rate"},
      {0.125, "12.5% win rate"},
      {0.0015, "0.1% win rate"},  // 0.15 is stored just below the tie
      {2.0 / 3.0, "66.7% win rate"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::fmt_win_rate(c.win_rate), c.expected) << c.win_rate.dump();
  }
}

TEST(FormatStatusSnapshot, Sections) {
  struct Case {
    const char* status;
    const char* expected;
  } cases[] = {
      {R"({"honest_performance": {"available": true}, "perf_windows": {}})",
       "## STATUS SNAPSHOT\n"
       "- Book: 0 active positions\n"
       "- All-time (honest): 0 trades, $0.00 net, 0.0% win rate\n"
       "- Last 30d (honest): 0 trades, $0.00 net, 0.0% win rate\n"
       "- Last 7d (honest): 0 trades, $0.00 net, 0.0% win rate\n"
       "- Last 24h (honest): 0 trades, $0.00 net, 0.0% win rate\n"
       "- Bear count: 0 (raw)\n"
       "- Pipeline: 0 cycles in 24h\n"
       "- System: unknown"},
      {R"({"active_positions": 2, "honest_performance": {"available": false, "reason": "x"},
          "perf_windows": {"7d": {"n": 20, "net_pnl": 5, "win_rate": 0.5}},
          "bear_count_raw": 11, "cycles_24h": 0, "system_health": "degraded",
          "system_health_reason": ""})",
       "## STATUS SNAPSHOT\n"
       "- Book: 2 active positions\n"
       "- Performance: honest P&L basis UNAVAILABLE this run (dashboard layer not reachable)\n"
       "- Bear count: 11 (raw)\n"
       "- Pipeline: 0 cycles in 24h\n"
       "- System: degraded"},
      {R"({"honest_performance": null, "perf_windows": null, "system_health": "unhealthy",
          "system_health_reason": "log silent for 3h"})",
       "## STATUS SNAPSHOT\n"
       "- Book: 0 active positions\n"
       "- Performance: honest P&L basis UNAVAILABLE this run (dashboard layer not reachable)\n"
       "- Bear count: 0 (raw)\n"
       "- Pipeline: 0 cycles in 24h\n"
       "- System: unhealthy (log silent for 3h)"},
      {R"({"honest_performance": {"available": true},
          "perf_windows": {"24h": {"n": 1, "net_pnl": -0.005, "win_rate": null},
                           "all_time": {"net_pnl": 1e16}}})",
       "## STATUS SNAPSHOT\n"
       "- Book: 0 active positions\n"
       "- All-time (honest): 0 trades, $10000000000000000.00 net, 0.0% win rate\n"
       "- Last 30d (honest): 0 trades, $0.00 net, 0.0% win rate\n"
       "- Last 7d (honest): 0 trades, $0.00 net, 0.0% win rate\n"
       "- Last 24h (honest): 1 trades, $-0.01 net, 0.0% win rate\n"
       "- Bear count: 0 (raw)\n"
       "- Pipeline: 0 cycles in 24h\n"
       "- System: unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_status_snapshot(parse(c.status)), c.expected) << c.status;
  }
}

TEST(FormatKillSwitches, SortedByNameOrNoneRead) {
  EXPECT_EQ(format_kill_switches(parse(R"({"B": "1", "A": "0", "a_lower": "x"})")),
            "## KILL SWITCHES\n- A = 0\n- B = 1\n- a_lower = x");
  EXPECT_EQ(format_kill_switches(Value::object()), "## KILL SWITCHES\n- (none read)");
  EXPECT_EQ(format_kill_switches(nullptr), "## KILL SWITCHES\n- (none read)");
}

// The report is readable by every local user; the snapshot keeps the values, not the report.
TEST(FormatKillSwitches, MasksCredentialNamesAndSecretLookingValues) {
  EXPECT_EQ(format_kill_switches(parse(R"({
              "EXCHANGE_API_SECRET": "s3cr3t",
              "PELLAM_DB_PASSWORD": "hunter2",
              "PELLAM_MIRROR_URL": "https://u:PASS@host/",
              "PELLAM_FEED_AUTH": "Bearer TOKEN",
              "PELLAM_BACKFILL_ENABLED": "true"})")),
            "## KILL SWITCHES\n"
            "- EXCHANGE_API_SECRET = [REDACTED]\n"
            "- PELLAM_BACKFILL_ENABLED = true\n"
            "- PELLAM_DB_PASSWORD = [REDACTED]\n"
            "- PELLAM_FEED_AUTH = [REDACTED]\n"
            "- PELLAM_MIRROR_URL = [REDACTED]");
}

TEST(FormatDeadlines, OneLinePerRecordInListOrder) {
  Value deadlines = parse(R"([
    {"key": "z_last", "due": "2025-05-01", "days_remaining": 58, "tier": "normal", "action": "Plan"},
    {"key": "fee_tier", "due": "2025-03-01", "days_remaining": -3, "tier": "expired"},
    {"key": "odd", "due": "2025-03-05", "days_remaining": 1, "tier": "soon", "action": "Look"},
    {"key": "untiered", "due": "2025-03-09", "days_remaining": 5, "action": "Check"}
  ])");
  EXPECT_EQ(format_deadlines(deadlines),
            "## DEADLINES\n"
            "-  z_last: 58 days (due 2025-05-01) -- Plan [normal]\n"
            "- [EXPIRED] fee_tier: -3 days (due 2025-03-01) --  [expired]\n"
            "-  odd: 1 days (due 2025-03-05) -- Look [soon]\n"
            "-  untiered: 5 days (due 2025-03-09) -- Check [normal]");
  EXPECT_EQ(format_deadlines(Value::array()), "## DEADLINES\n- (none tracked)");
  EXPECT_EQ(format_deadlines(nullptr), "## DEADLINES\n- (none tracked)");
}

}  // namespace
}  // namespace veltrane::report
