#include "veltrane/mcp/queries.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "veltrane/base/error.h"
#include "veltrane/base/file.h"
#include "veltrane/base/text.h"
#include "veltrane/report.h"
#include "veltrane/scanner/prior_reports.h"
#include "veltrane/snapshot.h"

namespace veltrane::mcp {

namespace fs = std::filesystem;

namespace {

fs::path repo_root(const config::VeltraneConfig& cfg) {
  return fs::weakly_canonical(fs::absolute(fs::path(cfg.repo_root())));
}

}  // namespace

fs::path data_dir(const config::VeltraneConfig& cfg) {
  const fs::path out(cfg.output_dir());
  if (out.is_absolute()) return out;
  return repo_root(cfg) / out;
}

fs::path reports_dir(const config::VeltraneConfig& cfg) {
  return data_dir(cfg) / "briefs" / "korvo";
}

std::string latest_brief(const config::VeltraneConfig& cfg) {
  const fs::path deltas = reports_dir(cfg) / "deltas";
  std::error_code ec;
  if (!fs::is_directory(deltas, ec)) return std::string(NO_BRIEF_YET);
  std::vector<std::string> names;
  for (fs::directory_iterator it(deltas), end; it != end; ++it) {
    std::string name = it->path().filename().string();
    if (text::ends_with(name, ".md")) names.push_back(std::move(name));
  }
  if (names.empty()) return std::string(NO_BRIEF_YET);
  // Names begin with the cycle's ISO date; byte order puts the latest last.
  const std::string& last = *std::max_element(names.begin(), names.end());
  return text::decode_strict(file::read_bytes(deltas / last));
}

std::string status_snapshot(const config::VeltraneConfig& cfg) {
  const Value snap = snapshot::load_snapshot(data_dir(cfg) / "korvo" / "system-snapshot.json");
  const auto knowledge = snap.find("knowledge");
  if (knowledge == snap.end() || !truthy(*knowledge)) return std::string(NO_STATUS_YET);
  if (!knowledge->is_object()) throw TypeError("snapshot knowledge is not a map");
  const auto status = knowledge->find("status");
  if (status == knowledge->end() || !truthy(*status)) return std::string(NO_STATUS_YET);
  if (!status->is_object()) throw TypeError("snapshot status is not a map");
  return report::format_status_snapshot(*status);
}

namespace detail {

time::Date ref_date(std::string_view as_of) {
  const std::string_view head = text::slice(as_of, 0, 10);
  // Only the extended form YYYY-MM-DD counts; the shared reader would also take YYYYMMDD.
  if (head.size() == 10 && head[4] == '-' && head[7] == '-') {
    if (const auto d = time::parse_iso_date(head)) return *d;
  }
  return time::local_today();
}

Value latest_report_meta(const config::VeltraneConfig& cfg) {
  std::vector<Value> headers = scanner::read_prior_reports(reports_dir(cfg), 1);
  return headers.empty() ? Value::object() : std::move(headers.front());
}

std::string changelog_text(const config::VeltraneConfig& cfg) {
  const fs::path path = repo_root(cfg) / fs::path(cfg.changelog_path());
  try {
    // Replacing, as the scan cycle reads it: one stray byte must not fail every call.
    return text::decode_replace(file::read_bytes(path));
  } catch (const OSError&) {
    return "";
  }
}

Value titles_from_reports(const config::VeltraneConfig& cfg, std::size_t limit) {
  Value titles = Value::object();
  for (const Value& header : scanner::read_prior_reports(reports_dir(cfg), limit)) {
    const auto diagnoses = header.find("diagnoses");
    if (diagnoses == header.end() || !diagnoses->is_array()) continue;
    for (const Value& item : *diagnoses) {
      if (!item.is_object()) continue;
      const auto slug = item.find("slug");
      if (slug == item.end() || !truthy(*slug)) continue;
      const std::string key(text::strip(to_text(*slug)));
      if (titles.contains(key)) continue;
      const auto title = item.find("title");
      titles[key] = title != item.end() ? *title : *slug;
    }
  }
  return titles;
}

}  // namespace detail

}  // namespace veltrane::mcp
// PENDING-BRIEFING
namespace veltrane::mcp {
Value open_items(const config::VeltraneConfig&, const QueryOptions&) { return Value::array(); }
std::string digest(const config::VeltraneConfig&, const QueryOptions&) { return "pending"; }
}  // namespace veltrane::mcp
