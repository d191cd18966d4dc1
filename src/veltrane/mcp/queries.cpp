#include "veltrane/mcp/queries.h"

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "veltrane/base/error.h"
#include "veltrane/base/file.h"
#include "veltrane/base/text.h"
#include "veltrane/briefing.h"
#include "veltrane/deadlines.h"
#include "veltrane/ledger.h"
#include "veltrane/report.h"
#include "veltrane/scanner/prior_reports.h"
#include "veltrane/snapshot.h"

namespace veltrane::mcp {

namespace fs = std::filesystem;

namespace {

fs::path repo_root(const config::VeltraneConfig& cfg) {
  return fs::weakly_canonical(fs::absolute(fs::path(cfg.repo_root())));
}

// The newest header's diagnoses as the open-item builder takes them, and the priorities rebuilt
// from them. A header may list a bare slug text: it becomes a record with that slug and no
// priority. A record without a priority has none. Priorities are keyed by the trimmed slug, the
// form the builder looks them up by.
struct CurrentDiagnoses {
  Value records = Value::array();
  Value priorities = Value::object();
};

// Priorities as a map Value would take them, with set and erase by hash instead of by a scan
// of the keys: a header may list thousands of slugs. An erased key that is set again goes to the
// end, as it would in the map.
class PriorityMap {
 public:
  void set(const std::string& key, const Value& priority) {
    const auto [it, added] = index_.try_emplace(key, entries_.size());
    if (added) {
      entries_.push_back({key, priority});
    } else {
      entries_[it->second].second = priority;
    }
  }
  void erase(const std::string& key) {
    const auto it = index_.find(key);
    if (it == index_.end()) return;
    entries_[it->second].second.reset();
    index_.erase(it);
  }
  Value take() {
    Value out = Value::object();
    ObjectWriter writer(out);
    for (auto& [key, priority] : entries_) {
      if (priority) writer.set(key, std::move(*priority));
    }
    return out;
  }

 private:
  std::vector<std::pair<std::string, std::optional<Value>>> entries_;  // nullopt once erased
  std::unordered_map<std::string, std::size_t> index_;
};

CurrentDiagnoses current_diagnoses(const Value& header) {
  CurrentDiagnoses out;
  const auto diagnoses = header.find("diagnoses");
  if (diagnoses == header.end() || !truthy(*diagnoses)) return out;
  if (!diagnoses->is_array()) throw TypeError("report header diagnoses is not a list");
  PriorityMap priorities;
  for (const Value& item : *diagnoses) {
    if (item.is_string()) {
      out.records.push_back({{"slug", item}});
      // A later record of a slug overwrites an earlier one, even with no priority.
      priorities.erase(std::string(text::strip(item.get_ref<const std::string&>())));
      continue;
    }
    if (!item.is_object()) throw TypeError("report header diagnosis is not a map: " + repr(item));
    out.records.push_back(item);
    const auto slug = item.find("slug");
    if (slug == item.end() || !truthy(*slug)) continue;
    const std::string key(text::strip(to_text(*slug)));
    const auto priority = item.find("priority");
    if (key.empty()) continue;
    if (priority == item.end() || priority->is_null()) {
      priorities.erase(key);
      continue;
    }
    priorities.set(key, *priority);
  }
  out.priorities = priorities.take();
  return out;
}

// The argument when given and non-empty, else the newest header's as_of, else "".
std::string effective_as_of(const QueryOptions& options, const Value& header) {
  if (options.as_of && !options.as_of->empty()) return *options.as_of;
  const auto stamp = header.find("as_of");
  if (stamp == header.end() || !truthy(*stamp)) return "";
  return to_text(*stamp);
}

Value resolutions(const config::VeltraneConfig& cfg, const Value& states) {
  return ledger::audit_resolutions(states, detail::changelog_text(cfg),
                                   detail::titles_from_reports(cfg));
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
  std::string brief = file::read_bytes(deltas / last);
  text::require_utf8(brief);
  text::normalize_newlines_in_place(brief);
  return brief;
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

Value open_items(const config::VeltraneConfig& cfg, const QueryOptions& options) {
  const Value header = detail::latest_report_meta(cfg);
  CurrentDiagnoses current = current_diagnoses(header);
  const Value states = detail::ledger_states(cfg);
  return briefing::build_open_items({.diag_records = std::move(current.records),
                                     .priorities = std::move(current.priorities),
                                     .ledger_states = states,
                                     .resolutions = resolutions(cfg, states),
                                     .reports_dir = reports_dir(cfg),
                                     .as_of = effective_as_of(options, header)});
}

std::string digest(const config::VeltraneConfig& cfg, const QueryOptions& options) {
  const std::string as_of = effective_as_of(options, detail::latest_report_meta(cfg));
  Value items = open_items(cfg, {.as_of = as_of});
  const Value states = detail::ledger_states(cfg);
  const time::Date ref = detail::ref_date(as_of);
  // The configured deadlines, dated for the digest's own reference date, as the cycle lists them.
  std::vector<config::DeadlineEntry> entries;
  for (const auto& spec : cfg.deadlines()) entries.push_back(spec.as_dict());
  return briefing::format_digest(
      {.as_of = as_of,
       .open_items = std::move(items),
       .ledger_states = states,
       .resolutions = resolutions(cfg, states),
       .fixes_shipped = briefing::fixes_shipped_this_week(detail::changelog_text(cfg), ref),
       .deadlines = deadlines::compute_deadlines(ref, {.entries = std::move(entries)})});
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

Value ledger_states(const config::VeltraneConfig& cfg) {
  return ledger::read_states(ledger::ledger_path(data_dir(cfg)));
}

std::string changelog_text(const config::VeltraneConfig& cfg) {
  const fs::path path = repo_root(cfg) / fs::path(cfg.changelog_path());
  try {
    // Replacing, as the scan cycle reads it: one stray byte must not fail every call.
    return file::read_text_replacing(path);
  } catch (const OSError&) {
    return "";
  }
}

Value titles_from_reports(const config::VeltraneConfig& cfg, std::size_t limit) {
  Value titles = Value::object();
  // Hashed: the headers may name thousands of slugs.
  ObjectWriter writer(titles);
  std::unordered_set<std::string> seen;
  for (const Value& header : scanner::read_prior_reports(reports_dir(cfg), limit)) {
    const auto diagnoses = header.find("diagnoses");
    if (diagnoses == header.end() || !diagnoses->is_array()) continue;
    for (const Value& item : *diagnoses) {
      if (!item.is_object()) continue;
      const auto slug = item.find("slug");
      if (slug == item.end() || !truthy(*slug)) continue;
      const std::string key(text::strip(to_text(*slug)));
      if (!seen.insert(key).second) continue;
      const auto title = item.find("title");
      writer.set(key, title != item.end() ? *title : *slug);
    }
  }
  return titles;
}

}  // namespace detail

}  // namespace veltrane::mcp
