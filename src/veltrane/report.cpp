/*
 * Renders report text from a context map. format_report stacks the metadata header, title, version
 * line, status snapshot, kill switches, the model's Markdown and the deadlines, with blank lines
 * between them and line feeds joining them. parse_metadata_header and extract_diagnoses read back
 * the header and the DIAG headings. The helpers read members leniently: missing members fall back
 * to fixed text or an empty map, and only a numeric field holding something other than a number or
 * boolean throws. Kill-switch entries and version text that look like credentials are replaced by
 * the redaction marker.
 */
#include "veltrane/report.h"

#include <algorithm>
#include <utility>

#include "veltrane/base/error.h"
#include "veltrane/base/json.h"
#include "veltrane/base/number.h"
#include "veltrane/base/regex.h"
#include "veltrane/base/text.h"
#include "veltrane/credentials.h"

namespace veltrane::report {

using detail::META_CLOSE;
using detail::META_OPEN;

namespace {

// A static empty map, so member_map and format_report can hand out a reference for a missing
// member that stays valid after the call.
const Value& empty_object() {
  static const Value empty = Value::object();
  return empty;
}

const Value* member(const Value& m, std::string_view key) { return find_member(m, key); }

// Text form of a member, or of `fallback` when the member is missing.
std::string member_text(const Value& m, std::string_view key, std::string_view fallback) {
  const Value* v = member(m, key);
  return v ? to_text(*v) : std::string(fallback);
}

// A member that reads as a map: missing, null, empty or not a map gives the empty map.
const Value& member_map(const Value& m, std::string_view key) {
  const Value* v = member(m, key);
  return (v && v->is_object()) ? *v : empty_object();
}

// Booleans count as 1 or 0. Any other non-number throws TypeError naming the field, so a net_pnl
// stored as the string "12" aborts the whole snapshot.
double as_number(const Value& v, std::string_view what) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  throw TypeError(std::string(what) + " must be a number, not " + repr(v));
}

std::string join_lines(const std::vector<std::string>& lines) { return text::join(lines, "\n"); }

}  // namespace

std::string detail::fmt_win_rate(const Value& win_rate) {
  if (win_rate.is_string()) return win_rate.get<std::string>();
  // Any value that truthy rejects becomes 0.0 without the type check. For example, 0.583 becomes
  // 58.3 and renders as "58.3% win rate".
  double fraction = truthy(win_rate) ? as_number(win_rate, "win_rate") : 0.0;
  return number::format_fixed(fraction * 100, 1) + "% win rate";
}

// The separator set is built with an explicit length of 3 so that the NUL byte is searched for
// too; a view built from the bare literal would stop at the NUL. For example, period "weekly"
// gives "<iso date>-weekly.md".
std::string report_filename(const time::Date& d, std::string_view period) {
  // The period is the one free part of the name; it must not reach outside the reports directory.
  if (period.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
      period.find("..") != std::string_view::npos) {
    throw ValueError("report period must not contain a path separator or '..': " + quote(period));
  }
  return time::iso_date(d) + "-" + std::string(period) + ".md";
}

std::string format_metadata_header(const HeaderFields& fields) {
  Value meta = Value::object();
  meta["as_of"] = fields.as_of;
  meta["period"] = fields.period;
  meta["diagnoses"] = fields.diagnoses;
  meta["priorities"] = fields.priorities;
  // A closing marker inside a string (say, a title the model wrote) would end the header early
  // and lose it for every reader; the escaped form decodes to the same text.
  std::string body = text::replace_all(json::dumps(meta, {.indent = 2}), "-->", "--\\u003e");
  // No line feed follows the closing marker; format_report adds one when it joins the pieces.
  return std::string(META_OPEN) + "\n" + body + "\n" + std::string(META_CLOSE);
}

Value parse_metadata_header(std::string_view text) {
  std::size_t open = text.find(META_OPEN);
  if (open == std::string_view::npos) return Value::object();
  // The search for the close starts at the opening marker, so a stray closing marker earlier in
  // the text is skipped.
  std::size_t close = text.find(META_CLOSE, open);
  if (close == std::string_view::npos) return Value::object();
  std::size_t start = open + META_OPEN.size();
  // The guard covers a close found inside the opening marker itself, which would otherwise make
  // the length negative.
  std::string_view block = start <= close ? text.substr(start, close - start) : std::string_view();
  try {
    return json::loads(text::strip(block));
  } catch (const Error&) {
    return Value::object();
  }
}

std::vector<std::string> extract_diagnoses(std::string_view llm_report_markdown) {
  // Multiline mode lets ^ match at every line start. Group 1 runs from "DIAG-" to the end of the
  // line.
  static const Regex heading(R"(^###\s+(DIAG-\d+[^\n]*))", Regex::kMultiline);
  std::vector<std::string> out;
  for (const Match& m : heading.find_all(llm_report_markdown)) {
    std::string_view title = text::strip(*m.group(1));
    while (!title.empty() && title.back() == ':') title.remove_suffix(1);
    // Trailing colons are removed after stripping, so "### DIAG-2 Slow fills:" yields "DIAG-2 Slow
    // fills".
    out.emplace_back(title);
  }
  return out;
}

std::string format_status_snapshot(const Value& status) {
  std::vector<std::string> lines;
  lines.push_back("## STATUS SNAPSHOT");
  lines.push_back("- Book: " + member_text(status, "active_positions", "0") + " active positions");

  const Value& honest = member_map(status, "honest_performance");
  const Value* available = member(honest, "available");
  // The four window lines appear only when honest_performance.available is truthy; otherwise one
  // UNAVAILABLE line replaces them.
  if (available && truthy(*available)) {
    static const std::pair<std::string_view, std::string_view> kWindows[] = {
        {"all_time", "All-time"}, {"30d", "Last 30d"}, {"7d", "Last 7d"}, {"24h", "Last 24h"}};
    const Value& windows = member_map(status, "perf_windows");
    for (const auto& [label, title] : kWindows) {
      const Value& w = member_map(windows, label);
      const Value* net = member(w, "net_pnl");
      const Value* rate = member(w, "win_rate");
      // A missing window prints "0 trades, $0.00 net" with a win rate built from 0. A missing
      // win_rate is passed as 0 rather than being skipped.
      lines.push_back("- " + std::string(title) + " (honest): " + member_text(w, "n", "0") +
                      " trades, $" +
                      number::format_fixed(net ? as_number(*net, "net_pnl") : 0.0, 2) + " net, " +
                      detail::fmt_win_rate(rate ? *rate : Value(0)));
    }
  } else {
    lines.push_back(
        "- Performance: honest P&L basis UNAVAILABLE this run (dashboard layer not reachable)");
  }

  lines.push_back("- Bear count: " + member_text(status, "bear_count_raw", "0") + " (raw)");
  lines.push_back("- Pipeline: " + member_text(status, "cycles_24h", "0") + " cycles in 24h");
  std::string system = "- System: " + member_text(status, "system_health", "unknown");
  const Value* reason = member(status, "system_health_reason");
  // The reason is appended in parentheses only when it is present and truthy.
  if (reason && truthy(*reason)) system += " (" + to_text(*reason) + ")";
  lines.push_back(std::move(system));
  return join_lines(lines);
}

std::string format_kill_switches(const Value& kill_switches) {
  std::vector<std::string> lines{"## KILL SWITCHES"};
  // A non-map or an empty map gives the single "(none read)" line instead of an error.
  if (!kill_switches.is_object() || kill_switches.empty()) {
    lines.push_back("- (none read)");
    return join_lines(lines);
  }
  std::vector<std::string> names;
  for (const auto& [name, value] : kill_switches.items()) names.push_back(name);
  // Byte order of UTF-8 names is code-point order.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // The report is written with the process umask, so it may be world-readable; it masks what
    // the analysis would strip. The snapshot (0600) keeps the values that later cycles compare.
    std::string value = to_text(kill_switches.at(name));
    // Either a credential-like name or a secret-looking value is enough to mask the value; the
    // name itself is always printed.
    if (credentials::is_credential_key(name) || credentials::holds_secret(value)) {
      value = credentials::REDACTED;
    }
    lines.push_back("- " + name + " = " + value);
  }
  return join_lines(lines);
}

std::string format_deadlines(const Value& deadlines) {
  std::vector<std::string> lines{"## DEADLINES"};
  if (!deadlines.is_array() || deadlines.empty()) {
    lines.push_back("- (none tracked)");
    return join_lines(lines);
  }
  for (const Value& d : deadlines) {
    const Value* tier_value = member(d, "tier");
    Value tier = tier_value ? *tier_value : Value("normal");
    std::string marker;
    // Only these three tiers get a marker. "normal", a missing tier or any unknown tier leaves the
    // marker empty, so the line starts "-  " with two spaces.
    if (tier == "expired") {
      marker = "[EXPIRED]";
    } else if (tier == "critical") {
      marker = "[CRITICAL]";
    } else if (tier == "urgent") {
      marker = "[URGENT]";
    }
    lines.push_back("- " + marker + " " + member_text(d, "key", "") + ": " +
                    member_text(d, "days_remaining", "") + " days (due " +
                    member_text(d, "due", "") + ") -- " + member_text(d, "action", "") + " [" +
                    to_text(tier) + "]");
  }
  return join_lines(lines);
}

std::string format_report(const Value& ctx, const ReportBody& body) {
  const Value* as_of = member(ctx, "as_of");
  const Value* period = member(ctx, "period");
  std::string date;
  // Only the first ten characters of as_of are kept for the title; a missing or falsy as_of leaves
  // the date empty.
  if (as_of && truthy(*as_of)) date = std::string(text::slice(to_text(*as_of), 0, 10));
  const Value* status = member(ctx, "status");
  const Value* kill_switches = member(ctx, "kill_switches");
  const Value* deadlines = member(ctx, "deadlines");
  // The target's VERSION file is free text; what the analysis withholds, the report masks.
  std::string version = member_text(ctx, "version_deployed", "unknown");
  // The whole version text is replaced, not just the secret part.
  if (credentials::holds_secret(version)) version = credentials::REDACTED;

  // The header receives the raw as_of and period values, with "" for missing ones. A missing
  // status renders the snapshot with zero counts and the UNAVAILABLE line.
  std::vector<std::string> pieces = {
      format_metadata_header({.as_of = as_of ? *as_of : Value(""),
                              .period = period ? *period : Value(""),
                              .diagnoses = body.diagnoses,
                              .priorities = body.priorities}),
      "",
      "# Veltrane Report -- " + date + " " + (period ? to_text(*period) : std::string()),
      "_Version deployed: " + version + "_",
      "",
      format_status_snapshot(status ? *status : empty_object()),
      "",
      format_kill_switches(kill_switches ? *kill_switches : empty_object()),
      "",
      "---",
      "",
      std::string(text::strip(body.llm_report_markdown)),
      "",
      "---",
      "",
      format_deadlines(deadlines ? *deadlines : Value::array()),
      "",
  };
  // The final empty piece makes the report end with exactly one line feed.
  return join_lines(pieces);
}

}  // namespace veltrane::report
