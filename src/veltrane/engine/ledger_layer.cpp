/*
 * Runs the ledger half of a scan cycle in two stages that share one LedgerContext map.
 * apply_ledger_layer folds the ledger entries into per-slug states and builds a slug-to-title map.
 * Only when the model answered does it also fill in promoted slugs, resolution audits and reopens.
 * render_presentation later reads states, reopens and resolutions back out of that map, writes the
 * brief and any due digest, and sends pushes through the caller's push function.
 * operator_decisions folds the entries on its own to give the model the latest state of each slug.
 */
#include "veltrane/engine/ledger_layer.h"

#include <set>
#include <string>
#include <unordered_set>

#include "veltrane/base/error.h"
#include "veltrane/base/log.h"
#include "veltrane/base/text.h"
#include "veltrane/briefing.h"
#include "veltrane/ledger.h"

namespace veltrane::engine::detail {

namespace {

// Function-local static, built on first use and shared by every function in this file.
const log::Logger& logger() {
  static const log::Logger instance("veltrane.engine");
  return instance;
}

// Slugs are keyed after stripping surrounding white space, so " a " and "a" name the same slug
// everywhere in this file.
std::string trimmed_slug(const Value& slug) { return std::string(text::strip(to_text(slug))); }

// The item's title, or its slug value (untrimmed) when it has no title.
const Value& title_of(const Value& item, const Value& slug) {
  const Value* title = find_member(item, "title");
  return title != nullptr ? *title : slug;
}

// Returns its argument unchanged so it can be used inline; the message names what was expected and
// the kind actually found.
const Value& require_map(const Value& v, const char* what) {
  if (!v.is_object()) throw TypeError(std::string(what) + " is " + kind_name(v) + ", not a map");
  return v;
}

// Slug -> title: this cycle's records first, then the newest prior header that names the slug.
Value gather_titles(const Value& diag_records, const std::vector<Value>& prior_reports) {
  // Records are written after the headers so that a record's title replaces any header title for
  // the same slug.
  Value titles = Value::object();
  // Hashed: the headers and records may name thousands of slugs.
  ObjectWriter writer(titles);
  // Headers arrive newest first, so this set keeps the first header's title for each trimmed slug
  // and skips older headers that name it again.
  std::unordered_set<std::string> from_headers;
  for (const Value& header : prior_reports) {
    require_map(header, "prior report header");
    const Value* items = find_member(header, "diagnoses");
    // A header without a "diagnoses" list adds nothing; a header that is not a map has already
    // thrown TypeError.
    if (items == nullptr || !items->is_array()) continue;
    for (const Value& item : *items) {
      const Value* slug = find_member(item, "slug");
      // Items with no slug or a falsy one (such as an empty string) are skipped in both loops.
      if (slug == nullptr || !truthy(*slug)) continue;
      const std::string key = trimmed_slug(*slug);
      if (from_headers.insert(key).second) writer.set(key, title_of(item, *slug));
    }
  }
  // A diag_records value that is not a list adds no titles instead of throwing, but every record
  // inside a list must be a map.
  if (diag_records.is_array()) {
    for (const Value& record : diag_records) {
      require_map(record, "diagnosis record");
      const Value* slug = find_member(record, "slug");
      if (slug == nullptr || !truthy(*slug)) continue;
      // No first-wins guard here: a later record with the same trimmed slug replaces an earlier
      // one.
      writer.set(trimmed_slug(*slug), title_of(record, *slug));
    }
  }
  return titles;
}

// Throws KeyError carrying the quoted key when it is absent. It is used both on the ledger context
// and on each push candidate.
const Value& ctx_member(const LedgerContext& ctx, const char* key) {
  const Value* v = find_member(ctx, key);
  if (v == nullptr) throw KeyError(quote(key));
  return *v;
}

}  // namespace

LedgerContext apply_ledger_layer(const LedgerLayerArgs& args) {
  // States and titles are built on every cycle, degraded or not, so both keys are always present
  // in the context.
  const Value states = ledger::fold_state(args.ledger_entries);
  const Value titles = gather_titles(args.diag_records, args.prior_reports);
  Value promoted = Value::array();
  Value reopens = Value::object();
  Value resolutions = Value::object();
  // On a degraded cycle, promoted stays an empty list and reopens and resolutions stay empty maps,
  // so render_presentation still finds every key it reads.
  if (args.llm_ok) {
    // Promotion runs first and may change diag_records and priorities in place, so compute_reopens
    // receives the priorities as they stand after promotion.
    for (const std::string& slug : ledger::promote_p1_recurrence(
             args.diag_records, args.priorities, args.prior_reports, args.changelog)) {
      promoted.push_back(slug);
    }
    resolutions = ledger::audit_resolutions(states, args.changelog, titles);
    reopens = ledger::compute_reopens(states, args.priorities);
  } else {
    logger().info(
        "KORVO_LEDGER degraded cycle: promotion/resolution-audit/reopen skipped (reason: LLM "
        "unavailable, no diagnoses this run); ledger state not mutated");
  }
  return Value{{"states", states},
               {"titles", titles},
               {"promoted", promoted},
               {"reopens", reopens},
               {"resolutions", resolutions}};
}

Presentation render_presentation(const PresentationArgs& args) {
  // These are read before anything else, so a context missing one of the keys throws KeyError
  // before any file is written or push is sent.
  const Value& states = ctx_member(args.ledger_ctx, "states");
  const Value& reopens = ctx_member(args.ledger_ctx, "reopens");
  const Value& resolutions = ctx_member(args.ledger_ctx, "resolutions");

  // Degraded path: exactly one push is sent, wrapped as routed 1. No delta, brief or digest is
  // made, so both paths stay empty.
  if (!args.llm_ok) {
    logger().info(
        "KORVO_LEDGER degraded cycle: brief/digest skipped (reason: LLM unavailable); sending "
        "single operational push");
    Value result = args.push_fn("Veltrane degraded",
                                "Veltrane analysis DEGRADED (LLM unavailable). Status data only.");
    return {.push_result = Value{{"routed", 1}, {"results", Value::array({std::move(result)})}}};
  }

  // The newest prior header is the baseline for the delta; with no prior reports the baseline is
  // an empty map.
  const Value prior_meta = args.prior_reports.empty() ? Value::object() : args.prior_reports[0];
  const Value delta = briefing::compute_delta({.diag_records = args.diag_records,
                                               .priorities = args.priorities,
                                               .prior_meta = prior_meta,
                                               .reopens = reopens,
                                               .resolutions = resolutions,
                                               .ledger_states = states,
                                               .source_health = args.source_health_results,
                                               .prior_source_health = args.prior_source_health});

  // A slug listed twice counts twice as open but once as acknowledged.
  std::vector<std::string> current;
  // Records with no slug, or a slug that is blank after trimming, count toward neither total.
  if (args.diag_records.is_array()) {
    for (const Value& record : args.diag_records) {
      const Value* slug = find_member(record, "slug");
      std::string key = slug != nullptr ? trimmed_slug(*slug) : std::string();
      if (!key.empty()) current.push_back(std::move(key));
    }
  }
  std::set<std::string> suppressed;
  const briefing::SuppressionCheck is_suppressed(states, reopens);
  for (const std::string& slug : current) {
    if (is_suppressed(slug)) suppressed.insert(slug);
  }
  const auto acked_count = static_cast<std::int64_t>(suppressed.size());
  // Duplicates count in current but once in the set: slugs "a", "a", "b" with "a" suppressed give
  // acked_count 1 and open_count 3 − 1 = 2.
  const auto open_count = static_cast<std::int64_t>(current.size()) - acked_count;

  Presentation out;
  const std::string brief = briefing::format_brief({.as_of = std::string(args.as_of),
                                                    .period = std::string(args.period),
                                                    .delta = delta,
                                                    .open_count = open_count,
                                                    .acked_count = acked_count});
  // The brief is written on every non-degraded cycle.
  out.brief_path = briefing::write_brief(args.reports_dir, args.ref_date, args.period, brief);

  // When the digest is not due, digest_path stays empty.
  if (briefing::is_digest_due(args.ref_date, args.period)) {
    const Value open_items = briefing::build_open_items({.diag_records = args.diag_records,
                                                         .priorities = args.priorities,
                                                         .ledger_states = states,
                                                         .resolutions = resolutions,
                                                         .reports_dir = args.reports_dir,
                                                         .as_of = std::string(args.as_of)});
    const std::string digest = briefing::format_digest(
        {.as_of = std::string(args.as_of),
         .open_items = open_items,
         .ledger_states = states,
         .resolutions = resolutions,
         .fixes_shipped = briefing::fixes_shipped_this_week(args.changelog, args.ref_date),
         .deadlines = args.deadline_records});
    out.digest_path = briefing::write_digest(args.reports_dir, args.ref_date, digest);
  }

  // Each candidate must have a title and a body, or KeyError is thrown after the earlier
  // candidates have already been pushed.
  const Value candidates = briefing::route_pushes(delta);
  Value results = Value::array();
  for (const Value& candidate : candidates) {
    results.push_back(args.push_fn(to_text(ctx_member(candidate, "title")),
                                   to_text(ctx_member(candidate, "body"))));
  }
  if (candidates.empty()) {
    logger().info(
        "KORVO_LEDGER push routing: no P0/P1 events this cycle (P2/P3 are digest-only by design)");
  }
  // One push per candidate, so routed always equals the length of results.
  out.push_result = Value{{"routed", static_cast<std::int64_t>(candidates.size())},
                          {"results", std::move(results)}};
  return out;
}

Value operator_decisions(const std::vector<Value>& ledger_entries) {
  // States are folded again from the raw entries, so this works without a LedgerContext.
  const Value states = ledger::fold_state(ledger_entries);
  Value latest = Value::array();
  for (const auto& [slug, state] : states.items()) latest.push_back(state);
  // The count is logged only when folding dropped entries, which also keeps the unsigned
  // subtraction below from wrapping.
  if (latest.size() < ledger_entries.size()) {
    logger().info("KORVO_LEDGER evidence: " + std::to_string(ledger_entries.size()) +
                  " ledger entries, latest per slug sent (" + std::to_string(latest.size()) +
                  "); " + std::to_string(ledger_entries.size() - latest.size()) + " folded away");
  }
  return latest;
}

}  // namespace veltrane::engine::detail
