#pragma once
// Report files: their names, the machine-readable metadata header that opens each one, and the
// Markdown body rendered around the model's own text.
#include <string>
#include <string_view>
#include <vector>

#include "veltrane/base/time.h"
#include "veltrane/base/value.h"

namespace veltrane::report {

namespace detail {
inline constexpr std::string_view META_OPEN = "<!-- korvo_metadata";
inline constexpr std::string_view META_CLOSE = "-->";

// Win-rate text of a window: text unchanged, anything else as a fraction ("58.3% win rate").
std::string fmt_win_rate(const Value& win_rate);
}  // namespace detail

// "<YYYY-MM-DD>-<period>.md". Throws ValueError when the period could lead the name out of the
// reports directory (a path separator, "..", a NUL byte).
std::string report_filename(const time::Date& d, std::string_view period);

struct HeaderFields {
  Value as_of = "";
  Value period = "";
  Value diagnoses = Value::array();    // DiagRecord maps, written whole
  Value priorities = Value::object();  // slug -> "P0".."P3"
};

// The header: opening marker, the ReportMeta object as two-space-indented ASCII JSON, closing
// marker; no line feed after the marker.
std::string format_metadata_header(const HeaderFields& fields);

// The decoded header of a whole report text, or an empty object when there is none or it does
// not decode.
Value parse_metadata_header(std::string_view text);

// The "### DIAG-n ..." heading texts of the model's Markdown, in order.
std::vector<std::string> extract_diagnoses(std::string_view llm_report_markdown);

struct ReportBody {
  std::string llm_report_markdown;
  Value diagnoses = Value::array();
  Value priorities = Value::object();
};

// The whole report text for a ReportContext map; ends with one line feed.
std::string format_report(const Value& ctx, const ReportBody& body);

std::string format_status_snapshot(const Value& status);
// A flag whose name or value the analysis would strip as a credential shows as "[REDACTED]".
std::string format_kill_switches(const Value& kill_switches);
std::string format_deadlines(const Value& deadlines);

}  // namespace veltrane::report
