/*
 * Runs one scan cycle in a fixed order. It gathers evidence (previous snapshot, ledger,
 * tracked-file hashes, kill switches, lifecycle and reconciled performance, log health, trade
 * flow, source health, deadlines) and hands it to the analyzer. It then caps and suppresses
 * diagnosis priorities, drops the fix prompts of gated items, writes the report, saves the
 * snapshot and pushes. The anonymous helpers read loosely typed Value records, treating missing or
 * wrong-kind fields as empty. The ledger read, the source probes, the ledger layer and the
 * presentation step each fall back on failure, and whether the ledger layer produced a context
 * decides between the presentation step and the legacy headline push.
 */
#include "veltrane/engine/cycle.h"

#include <set>
#include <system_error>
#include <utility>

#include "veltrane/adapters/adapters.h"
#include "veltrane/analyzer.h"
#include "veltrane/base/error.h"
#include "veltrane/base/file.h"
#include "veltrane/base/json.h"
#include "veltrane/base/log.h"
#include "veltrane/base/text.h"
#include "veltrane/deadlines.h"
#include "veltrane/engine/engine.h"
#include "veltrane/engine/ledger_layer.h"
#include "veltrane/escalation.h"
#include "veltrane/honest_pnl.h"
#include "veltrane/ledger.h"
#include "veltrane/report.h"
#include "veltrane/scanner/scanner.h"
#include "veltrane/snapshot.h"

namespace veltrane::engine {

namespace {

// Function-local static: one logger for the file, built on first use.
const log::Logger& logger() {
  static const log::Logger instance("veltrane.engine");
  return instance;
}

// The map under `key`, or an empty map when it is missing or of another kind.
Value map_at(const Value& record, const char* key) {
  // Returns a copy, so a null, a list or a text under key yields a fresh empty map just like a
  // missing key.
  const auto it = record.find(key);
  return it != record.end() && it->is_object() ? *it : Value::object();
}

bool is_true(const Value& record, const char* key) {
  const auto it = record.find(key);
  // A missing key is false; a present one is judged by truthy, so an empty map or zero is false as
  // well.
  return it != record.end() && truthy(*it);
}

// Text is returned bare, without the quotes to_text would give a JSON text, so a title printed
// into the report reads cleanly.
std::string as_text(const Value& v) { return v.is_string() ? v.get<std::string>() : to_text(v); }

// A path as the result names it: without "." or empty components.
std::optional<std::string> path_text(const std::optional<fs::path>& path) {
  if (!path) return std::nullopt;
  return scanner::path_key(*path);
}

// ---- fix prompts ----

// The prompts whose title is not one of `titles` (a prompt without a text title never is).
Value drop_prompts_titled(const Value& prompts, const std::set<std::string>& titles) {
  Value kept = Value::array();
  for (const Value& prompt : prompts) {
    // Only objects have a title to look at; for anything else the iterator is end() and the prompt
    // is kept.
    const auto title = prompt.is_object() ? prompt.find("title") : prompt.end();
    const bool titled = prompt.is_object() && title != prompt.end() && title->is_string();
    if (titled && titles.count(title->get<std::string>())) continue;
    // An object with no title key matches only the empty title. A title of another kind never
    // matches, so such prompts, like non-object ones, are kept.
    if (!titled && prompt.is_object() && title == prompt.end() && titles.count("")) continue;
    kept.push_back(prompt);
  }
  return kept;
}

// A record's title, or its slug when it has none.
std::string title_or_slug(const Value& record) {
  const auto title = record.find("title");
  if (title != record.end()) return as_text(*title);
  const auto slug = record.find("slug");
  // With neither key the record maps to the text "None", which is what gets matched against prompt
  // titles.
  return slug != record.end() ? as_text(*slug) : std::string("None");
}

Value filter_fix_prompts(Value prompts, const Value& diag_records,
                         const std::set<std::string>& suppressed, const Value& cap_reasons) {
  // Prompts are matched by title only, so suppressed slugs are first turned into the titles their
  // diagnoses carry.
  if (!suppressed.empty() && !prompts.empty()) {
    std::set<std::string> titles;
    for (const Value& record : diag_records) {
      const auto slug = record.find("slug");
      if (slug != record.end() && slug->is_string() && suppressed.count(slug->get<std::string>())) {
        titles.insert(title_or_slug(record));
      }
    }
    prompts = drop_prompts_titled(prompts, titles);
  }
  if (!cap_reasons.empty() && !prompts.empty()) {
    // If two records share a slug, the later one's title wins.
    std::map<std::string, std::string> title_of;
    for (const Value& record : diag_records) {
      const auto slug = record.find("slug");
      if (slug != record.end() && slug->is_string()) {
        title_of[slug->get<std::string>()] = title_or_slug(record);
      }
    }
    std::set<std::string> titles;
    for (const auto& [slug, reason] : cap_reasons.items()) {
      const auto it = title_of.find(slug);
      // A capped slug with no diagnosis record is matched by the slug text itself. Example:
      // cap_reasons {"x": ...} with a record of slug "x" titled "Stall" drops prompts titled
      // "Stall".
      titles.insert(it != title_of.end() ? it->second : slug);
    }
    prompts = drop_prompts_titled(prompts, titles);
  }
  return prompts;
}

std::string fix_prompt_appendix(const Value& prompts) {
  // Each prompt becomes a level-3 heading and a fenced block; a missing title reads "untitled" and
  // a missing body leaves the fence empty.
  std::string out = "\n\n## QV-READY PROMPTS (P0)\n\n";
  for (const Value& prompt : prompts) {
    const auto title = prompt.find("title");
    const auto body = prompt.find("body");
    out += "### " + (title != prompt.end() ? as_text(*title) : std::string("untitled")) + "\n\n";
    out += "```\n" + (body != prompt.end() ? as_text(*body) : std::string()) + "\n```\n\n";
  }
  return out;
}

}  // namespace

// Steps run in the numbered order: later steps read what earlier ones built, and the disk writes
// come last (report, then snapshot, then push).
Value run_korvo_cycle(const fs::path& repo_root, const time::Date& ref_date,
                      std::string_view period, const CycleOptions& options) {
  // 1. Paths.
  const fs::path data_dir =
      options.output_dir ? *options.output_dir : repo_root / "data" / "veltrane";
  const fs::path snapshot_path = data_dir / "korvo" / "system-snapshot.json";
  const fs::path reports_dir = data_dir / "briefs" / "korvo";
  const fs::path lifecycles_dir = data_dir / "lifecycles";
  const fs::path log_path =
      options.log_path ? *options.log_path : repo_root / "logs" / "veltrane.log";
  // Created before anything reads or writes it: read_prior_reports and the atomic report write
  // both use this directory.
  file::make_directories(reports_dir);

  // 2-3. Previous snapshot and ledger.
  const Value previous = snapshot::load_snapshot(snapshot_path);
  // Read once, so the ledger read, the ledger layer and the result all agree on whether the ledger
  // is on.
  const bool ledger_on = detail::ledger_enabled();
  std::vector<Value> ledger_entries;
  // What the model sees of the ledger: the latest entry per slug, so that a growing ledger does
  // not push every request past the provider's context.
  Value decisions = Value::array();
  if (ledger_on) {
    try {
      ledger_entries = ledger::read_ledger(ledger::ledger_path(data_dir));
      decisions = detail::operator_decisions(ledger_entries);
    } catch (const std::exception& e) {
      logger().warning(std::string("KORVO_LEDGER read failed (fail-soft, treating as empty): ") +
                       e.what());
      // Both are reset, so a failed read leaves neither a partial entry list for the ledger layer
      // nor partial decisions for the model.
      ledger_entries.clear();
      decisions = Value::array();
    }
  }

  // 4-9. Tracked files: each is hashed once; the changed files follow from the new hashes.
  const bool first_run = snapshot::is_first_run(previous);
  // first_run decides both the scan mode reported here and the first_run flag of the new snapshot.
  const std::string scan_mode = first_run ? "full" : "incremental";
  // A previous snapshot without these maps (or with another kind under them) gives empty maps, so
  // every tracked file then has no prior digest and counts as changed.
  const Value prior_hashes = map_at(previous, "file_hashes");
  const Value cached_knowledge = map_at(previous, "file_knowledge");
  std::vector<std::string> tracked;
  if (options.tracked_files) {
    tracked = *options.tracked_files;
  } else {
    tracked.assign(std::begin(LAYER1_FILES), std::end(LAYER1_FILES));
  }
  std::vector<fs::path> tracked_paths;
  // Under std::filesystem's operator/, an absolute name replaces repo_root instead of being joined
  // to it.
  for (const std::string& name : tracked) tracked_paths.push_back(repo_root / name);
  detail::warn_if_layer1_empty(repo_root, tracked, tracked_paths);
  scanner::FileScan scan = scanner::scan_files_incremental(
      tracked_paths, prior_hashes, detail::file_summary_reader, cached_knowledge);
  std::vector<std::string> changed_files;
  const ObjectIndex new_index(scan.file_hashes);
  const ObjectIndex prior_index(prior_hashes);
  // Changed files are derived from the hashes, in tracked order. A file without a new digest is
  // skipped; one with no prior digest or a different digest is changed. Example: prior {VERSION:
  // a}, new {VERSION: a, CHANGELOG.md: b} gives ["CHANGELOG.md"].
  for (const fs::path& path : tracked_paths) {
    const std::string key = scanner::path_key(path);
    const Value* digest = new_index.find(key);
    if (digest == nullptr) continue;
    const Value* prior = prior_index.find(key);
    if (prior == nullptr || *prior != *digest) changed_files.push_back(key);
  }

  // 10-17. Evidence at one moment.
  const std::string as_of = detail::now_iso();
  const Value kill_switches =
      scanner::grep_env(repo_root / ".env", {.allowlist = options.env_allowlist});
  // The all-time figures and the windows come from one reading of the lifecycle files.
  scanner::LifecyclePerformance lifecycle =
      scanner::compute_lifecycle_performance(lifecycles_dir, {.as_of = as_of});
  // raw_performance and windows are references into lifecycle, which lives until the function
  // returns.
  const Value& raw_performance = lifecycle.all_time;
  const Value honest_perf = honest_pnl::honest_performance(repo_root, {.as_of = as_of});
  const Value perf = performance_record(honest_perf);
  const Value& windows = lifecycle.windows;
  Value log_health = scanner::read_log_health(log_path, {.as_of = as_of});
  std::string version(text::strip(detail::read_text(repo_root / "VERSION")));
  // Only an empty result after stripping whitespace becomes "unknown".
  if (version.empty()) version = "unknown";

  // 18-21. Trade flow, sources, cycle count, health verdict.
  const Value trade_flow = compute_trade_flow_health(windows, log_health);
  // Trade flow is computed from log_health before it is reclassified below, so it sees the
  // scanner's own counters.
  adapters::active_activity()->log(trade_flow);
  Value source_health = Value::array();
  try {
    // On failure the cycle goes on with an empty list, which the reclassification then counts as
    // zero sources down.
    source_health = Value(adapters::active_source_health()->probe_all());
  } catch (const std::exception& e) {
    logger().warning(std::string("Korvo source-health probes failed (non-fatal): ") + e.what());
    source_health = Value::array();
  }
  const std::int64_t cycles_24h = detail::count_cycles_24h(repo_root, {.as_of = as_of});
  // Revises log_health in place with the trade-flow alarm, the sources down and the cycle count
  // measured at the same as_of.
  reclassify_log_health(log_health, trade_flow, source_health, {.cycles_24h = cycles_24h});

  // 22-23. Changelog, prior reports, P0 follow-ups, deadlines.
  const std::string changelog = options.changelog_text
                                    ? *options.changelog_text
                                    : detail::read_text(repo_root / "CHANGELOG.md");
  const std::vector<Value> prior_reports = scanner::read_prior_reports(reports_dir, 7);
  const Value p0_followups = scanner::check_p0_implementation(prior_reports, changelog);
  // The deadline list, if given, passes through unchanged; absent, compute_deadlines uses its own
  // default entries.
  const Value deadline_records =
      deadlines::compute_deadlines(ref_date, {.entries = options.deadline_entries});

  // 24-26. The evidence record.
  Value perf_for_blob = perf;
  // Only the copy put into the evidence record has its windows gated for rendering; perf itself,
  // ungated, goes into the snapshot.
  if (is_true(perf, "available") && perf.contains("windows") && perf["windows"].is_object()) {
    perf_for_blob["windows"] = honest_pnl::gate_windows_for_render(perf["windows"]);
  }
  const Value status =
      detail::build_status(repo_root, log_health, trade_flow, source_health,
                           {.honest_perf = honest_perf, .as_of = as_of, .cycles_24h = cycles_24h});
  // ledger_entries here is decisions (latest per slug), while the full entry list is kept for the
  // ledger layer.
  const Value scanner_output = make_scanner_output({
      .version_deployed = version,
      .scan_mode = scan_mode,
      .changed_files = changed_files,
      .kill_switches = kill_switches,
      .performance = perf_for_blob,
      .raw_lifecycle_pnl = raw_performance,
      .honest_pnl_available = is_true(honest_perf, "available"),
      .log_health = log_health,
      .trade_flow_health = trade_flow,
      .source_health = source_health,
      .status = status,
      .deadlines = deadline_records,
      .p0_followups = p0_followups,
      .file_knowledge = scan.file_knowledge,
      .prior_report_count = static_cast<std::int64_t>(prior_reports.size()),
      .ledger_enabled = ledger_on,
      .ledger_entries = decisions,
  });

  // 27. Analysis.
  const Value analysis =
      analyzer::analyze(scanner_output, {.period = std::string(period),
                                         .as_of = as_of,
                                         .llm_fn = options.llm_fn,
                                         .system_prompt = options.system_prompt});
  // Compared with Value(true) rather than tested for truthiness; a missing key reads as false.
  const bool llm_ok = analysis.value("llm_ok", Value(false)) == Value(true);
  const Value body = analysis.value("report_markdown", Value(""));
  // A report body that is not text is kept as its JSON serialisation rather than dropped.
  const std::string report_body = body.is_string() ? body.get<std::string>() : json::dumps(body);
  Value qv_prompts = analysis.value("qv_prompts", Value::array());
  // A qv_prompts value of another kind is treated as no prompts.
  if (!qv_prompts.is_array()) qv_prompts = Value::array();

  // 28. Diagnoses: the structured list, else one legacy record per DIAG heading.
  Value diag_records = analysis.value("diagnoses", Value::array());
  // Legacy records are built only when the structured list is missing, not a list, or empty; each
  // is told whether any fix prompt exists.
  if (!diag_records.is_array() || diag_records.empty()) {
    diag_records = Value::array();
    for (const std::string& heading : report::extract_diagnoses(report_body)) {
      diag_records.push_back(make_legacy_diag_record(heading, !qv_prompts.empty()));
    }
  }
  Value priorities = make_priority_map(diag_records);

  // 29-32. Priority gates.
  const Value gate_windows =
      is_true(honest_perf, "available") ? map_at(honest_perf, "windows") : Value::object();
  Value cap_reasons = Value::object();
  // cap_priorities returns the capped map and fills cap_reasons. The loop below copies both back
  // into each record by slug, so the report and the ledger layer see capped values; records
  // without a text slug keep their own.
  priorities = escalation::cap_priorities(priorities, gate_windows, {.reasons_out = &cap_reasons});
  for (Value& record : diag_records) {
    const auto slug = record.find("slug");
    if (slug == record.end() || !slug->is_string()) continue;
    const std::string key = slug->get<std::string>();
    if (const auto p = priorities.find(key); p != priorities.end()) record["priority"] = *p;
    if (const auto r = cap_reasons.find(key); r != cap_reasons.end()) record["cap_reason"] = *r;
  }
  // Runs after the caps, on the capped priorities, and writes into the same cap_reasons; it
  // returns the slugs it suppressed.
  const std::set<std::string> suppressed =
      escalation::suppress_edge_compression_insufficient_sample(
          diag_records, priorities, gate_windows, {.reasons_out = &cap_reasons});

  // 33. Fix prompts of gated items go.
  qv_prompts = filter_fix_prompts(std::move(qv_prompts), diag_records, suppressed, cap_reasons);

  // 34. Ledger layer.
  std::optional<Value> ledger_ctx;
  if (ledger_on) {
    try {
      ledger_ctx = detail::apply_ledger_layer({.diag_records = diag_records,
                                               .priorities = priorities,
                                               .prior_reports = prior_reports,
                                               .changelog = changelog,
                                               .ledger_entries = ledger_entries,
                                               .llm_ok = llm_ok});
    } catch (const std::exception& e) {
      logger().warning(
          std::string("KORVO_LEDGER layer failed (fail-soft, legacy presentation this cycle): ") +
          e.what());
      // With no ledger context the presentation step is skipped and the legacy push below runs
      // instead.
      ledger_ctx.reset();
    }
  }

  // Report: written whole and atomically (a reader never sees half of it, a crash never loses
  // the earlier one), fix-prompt appendix included.
  const Value context = make_report_context({.as_of = as_of,
                                             .period = std::string(period),
                                             .version_deployed = version,
                                             .status = scanner_output["status"],
                                             .kill_switches = kill_switches,
                                             .deadlines = deadline_records});
  std::string report_text = report::format_report(
      context,
      {.llm_report_markdown = report_body, .diagnoses = diag_records, .priorities = priorities});
  // The appendix lists only the prompts left after gating, the same list whose length the headline
  // reports.
  if (!qv_prompts.empty()) report_text += fix_prompt_appendix(qv_prompts);
  const fs::path report_path = reports_dir / report::report_filename(ref_date, period);
  file::replace_atomically(report_path, report_text);

  // Snapshot, before any push.
  const Value snapshot = make_system_snapshot({.as_of = as_of,
                                               .first_run = first_run,
                                               .version_deployed = version,
                                               .file_hashes = scan.file_hashes,
                                               .file_knowledge = scan.file_knowledge,
                                               .kill_switches = kill_switches,
                                               .performance = perf,
                                               .deadlines = deadline_records,
                                               .status = status,
                                               .source_health = source_health,
                                               .trade_flow_health = trade_flow},
                                              previous);
  snapshot::save_snapshot(snapshot_path, snapshot);

  // Presentation step, else the legacy push.
  detail::Presentation presented{.push_result = Value::object()};
  bool presentation_done = false;
  if (ledger_ctx) {
    // A falsy prior value (missing, null or empty) becomes an empty list.
    const auto prior_source_health = previous.find("source_health");
    const Value prior_sources =
        prior_source_health != previous.end() && truthy(*prior_source_health) ? *prior_source_health
                                                                              : Value::array();
    try {
      presented = detail::render_presentation({.reports_dir = reports_dir,
                                               .ref_date = ref_date,
                                               .period = period,
                                               .as_of = as_of,
                                               .diag_records = diag_records,
                                               .priorities = priorities,
                                               .prior_reports = prior_reports,
                                               .ledger_ctx = *ledger_ctx,
                                               .source_health_results = source_health,
                                               .prior_source_health = prior_sources,
                                               .changelog = changelog,
                                               .deadline_records = deadline_records,
                                               .llm_ok = llm_ok,
                                               .push_fn = options.push_fn});
      // Set only after the step returns, so any exception leaves it false.
      presentation_done = true;
    } catch (const std::exception& e) {
      logger().warning(
          std::string("KORVO_LEDGER presentation failed (fail-soft, legacy push this cycle): ") +
          e.what());
      // presentation_done stays false, so the legacy push runs in this same cycle.
      presented = detail::Presentation{.push_result = Value::object()};
    }
  }
  if (!presentation_done) {
    // Built from the gated prompt list, so its fix count matches the appendix.
    const std::string headline = detail::headline(scanner_output, llm_ok, qv_prompts);
    presented.push_result = options.push_fn("Veltrane " + std::string(period) + " brief", headline);
  }

  // Paths are given as path_key text; the brief and digest paths stay empty unless the
  // presentation step set them.
  return make_cycle_result({.report_path = scanner::path_key(report_path),
                            .snapshot_path = scanner::path_key(snapshot_path),
                            .scan_mode = scan_mode,
                            .changed_files = changed_files,
                            .llm_ok = llm_ok,
                            .qv_prompt_count = static_cast<std::int64_t>(qv_prompts.size()),
                            .push_result = presented.push_result,
                            .ledger_enabled = ledger_on,
                            .brief_path = path_text(presented.brief_path),
                            .digest_path = path_text(presented.digest_path)});
}

}  // namespace veltrane::engine
