/*
 * Builds the briefing outputs from ledger and diagnosis data. compute_delta compares current
 * diagnosis records with the prior report header to list new diagnoses, escalations, reopens,
 * resolutions and source-health flips. format_brief renders that delta as Markdown, and
 * route_pushes picks at most one urgent push per slug. build_open_items joins records with the
 * history from prior reports into ranked rows, which format_digest renders with the accepted-risk
 * register, shipped fixes and deadlines. fixes_shipped_this_week picks the dated changelog
 * headings that fall in the week before a reference date.
 */
#include "veltrane/briefing.h"

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "veltrane/base/error.h"
#include "veltrane/base/file.h"
#include "veltrane/base/log.h"
#include "veltrane/base/regex.h"
#include "veltrane/base/text.h"
#include "veltrane/ledger.h"
#include "veltrane/report.h"
#include "veltrane/scanner/prior_reports.h"

namespace veltrane::briefing {

namespace {

// A function-local static, built on first use and then shared by every log call in this file.
const log::Logger& logger() {
  static const log::Logger instance("veltrane.briefing");
  return instance;
}

constexpr std::string_view kVerified = "VERIFIED";
constexpr std::string_view kInferred = "INFERRED";

constexpr int DIGEST_WEEKDAY = 2;  // Wednesday, counted Monday = 0
constexpr std::string_view DIGEST_PERIOD = "PM";

// The five lists that delta_is_empty checks, under the same names that make_delta writes.
constexpr const char* kDeltaKeys[] = {"new_diagnoses", "escalations", "reopens", "resolutions",
                                      "source_flips"};

// Static, so the references that as_map, input_map and the other readers return for null input
// stay valid after the call.
const Value& empty_map() {
  static const Value instance = Value::object();
  return instance;
}

const Value& empty_list() {
  static const Value instance = Value::array();
  return instance;
}

// A value that the rules read as a map: null counts as empty, any other kind is an error.
const Value& as_map(const Value& v, std::string_view what) {
  if (v.is_null()) return empty_map();
  if (!v.is_object()) throw TypeError(std::string(what) + " must be a map, not " + v.type_name());
  return v;
}

// The header, priorities, states, reopens and resolutions maps, and a state record: null and
// empty values ("", [], {}) count as an empty map; any other value that is not a map is an
// error.
const Value& input_map(const Value& v, std::string_view what) {
  return null_or_empty(v) ? empty_map() : as_map(v, what);
}

// A priority's rank in the delta: text, or null or an empty value as the empty text. Any other
// kind is an error rather than a silent 99, which would hide an escalation.
int delta_rank(const Value& priority) {
  if (!priority.is_string() && !null_or_empty(priority)) {
    throw TypeError(std::string("priority must be text, not ") + priority.type_name());
  }
  return ledger::priority_rank(priority);
}

// Stricter than list_member: null reads as empty, but any other kind that is not a list throws
// TypeError.
const Value& as_list(const Value& v, std::string_view what) {
  if (v.is_null()) return empty_list();
  if (!v.is_array()) throw TypeError(std::string(what) + " must be a list, not " + v.type_name());
  return v;
}

// A list member where missing, null and (for lenient readers) anything but a list count as empty.
const Value& list_member(const Value& m, std::string_view key) {
  const Value* v = find_member(m, key);
  return v && v->is_array() ? *v : empty_list();
}

// Text of a value as the rules read it: null gives the empty text, strings stay as they are,
// anything else takes its plain text form.
std::string as_text(const Value& v) {
  // Example: 3 gives "3" and true gives "True", both by way of to_text.
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return to_text(v);
}

// Text of a member; missing gives the empty text.
std::string member_text(const Value& m, std::string_view key) {
  const Value* v = find_member(m, key);
  return v ? as_text(*v) : "";
}

// A field that a rendered line needs.
const Value& required(const Value& entry, std::string_view key) {
  // A missing key throws KeyError with the key in its quoted form, such as 'slug'. A non-map entry
  // throws TypeError.
  if (!entry.is_object())
    throw TypeError(std::string("entry must be a map, not ") + entry.type_name());
  auto it = entry.find(key);
  if (it == entry.end()) throw KeyError(quote(key));
  return *it;
}

// One inserted text of a Markdown row: its plain text form, kept on one line so that a line
// break inside (a reason, a title) cannot forge rows or sections.
std::string cell(const Value& v) { return text::single_line(to_text(v)); }

std::string trimmed(std::string_view s) { return std::string(text::strip(s)); }

// The state text of a ledger record, or "" when there is none.
std::string state_of(const Value* rec) {
  // A null or empty state record reads as no state, and a state record that is not a map throws
  // through input_map.
  if (!rec) return "";
  return member_text(input_map(*rec, "ledger state"), "state");
}

// A slug in any of these three ledger states leaves the delta and, in is_suppressed, counts as
// suppressed.
bool is_suppressed_state(std::string_view state) {
  return state == ledger::STATE_ACKNOWLEDGED || state == ledger::STATE_ACCEPTED_RISK ||
         state == ledger::STATE_RESOLVED;
}

// First ten characters of a stamp; null and empty give the empty text.
std::string title_date(const Value& as_of) {
  // Example: a stamp shaped "YYYY-MM-DDTHH:MM:SSZ" gives its "YYYY-MM-DD" part; a number is first
  // turned to its plain text.
  if (as_of.is_null()) return "";
  return std::string(text::slice(as_text(as_of), 0, 10));
}

// Reasons joined with "; "; a missing or null list reads as empty.
std::string join_reasons(const Value& entry) {
  // A non-list reasons member throws through as_list, and any reason that is not text throws
  // TypeError.
  const Value* reasons = find_member(entry, "reasons");
  if (!reasons || reasons->is_null()) return "";
  std::vector<std::string> parts;
  for (const Value& r : as_list(*reasons, "reasons")) {
    if (!r.is_string()) throw TypeError(std::string("reason must be text, not ") + r.type_name());
    parts.push_back(r.get<std::string>());
  }
  return text::join(parts, "; ");
}

std::string join_lines(const std::vector<std::string>& lines) {
  // Every rendered document ends with a line feed.
  return text::join(lines, "\n") + "\n";
}

// "YYYY-MM-DD" exactly, and a real calendar date.
std::optional<time::Date> parse_day(std::string_view s) {
  // The length and dash positions are checked before the calendar check, so any other shape gives
  // nullopt.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  return time::parse_iso_date(s);
}

// ---- record builders (each record's key order lives here) ------------------------------------

Value new_diagnosis_entry(const std::string& slug, const Value& title, const Value& priority,
                          const std::string& basis) {
  // Value keeps keys in insertion order, so the order of these assignments is the key order of the
  // written record; the same holds for each builder below.
  Value e = Value::object();
  e["slug"] = slug;
  e["title"] = title;
  e["priority"] = priority;
  e["evidence_basis"] = basis;
  return e;
}

Value escalation_entry(const std::string& slug, const Value& title, const Value& priority,
                       const std::string& from, const std::string& basis) {
  Value e = Value::object();
  e["slug"] = slug;
  e["title"] = title;
  e["priority"] = priority;
  e["from"] = from;
  e["evidence_basis"] = basis;
  return e;
}

Value reopen_entry(const std::string& slug, const Value& title, const Value& priority,
                   const Value& reasons) {
  Value e = Value::object();
  e["slug"] = slug;
  e["title"] = title;
  e["priority"] = priority;
  e["reasons"] = reasons;
  return e;
}

Value resolution_entry(const std::string& slug, const Value& verdict, const std::string& ts) {
  Value e = Value::object();
  e["slug"] = slug;
  e["verdict"] = verdict;
  e["ts"] = ts;
  return e;
}

Value source_flip_entry(const std::string& name, const std::string& from, const std::string& to) {
  Value e = Value::object();
  e["name"] = name;
  e["from"] = from;
  e["to"] = to;
  return e;
}

Value make_delta(Value new_diagnoses, Value escalations, Value reopens, Value resolutions,
                 Value source_flips) {
  Value d = Value::object();
  d["new_diagnoses"] = std::move(new_diagnoses);
  d["escalations"] = std::move(escalations);
  d["reopens"] = std::move(reopens);
  d["resolutions"] = std::move(resolutions);
  d["source_flips"] = std::move(source_flips);
  return d;
}

PushCandidate make_push_candidate(std::string title, std::string body) {
  Value c = Value::object();
  c["title"] = std::move(title);
  c["body"] = std::move(body);
  return c;
}

Value make_slug_history(std::string first_seen, std::int64_t recurrence) {
  Value h = Value::object();
  h["first_seen"] = std::move(first_seen);
  h["recurrence"] = recurrence;
  return h;
}

OpenItem make_open_item(const std::string& slug, const std::string& title, const Value& priority,
                        const std::string& basis, std::int64_t age_days, std::int64_t recurrence,
                        const std::string& ledger_state) {
  Value row = Value::object();
  row["slug"] = slug;
  row["title"] = title;
  row["priority"] = priority;
  row["evidence_basis"] = basis;
  row["age_days"] = age_days;
  row["recurrence"] = recurrence;
  row["ledger_state"] = ledger_state;
  return row;
}

// Writes a brief or digest whole or not at all: the console may read the folder at any moment,
// and the temporary name ends in ".tmp", which no "*.md" reader picks up.
fs::path write_into(const fs::path& folder, const std::string& name, std::string_view content) {
  file::make_directories(folder);
  fs::path path = folder / name;
  file::replace_atomically(path, content);
  return path;
}

}  // namespace

// ---- Delta -------------------------------------------------------------------------------------

namespace detail {

// Reads either of two header shapes. A diagnoses list of maps takes each trimmed slug and its own
// priority, skipping empty slugs. A list of slug texts looks each one up, untrimmed, in the
// header's priorities map. Priorities are uppercased and a missing one gives "". Example:
// diagnoses ["a"] with priorities {"a": "p1"} gives {"a": "P1"}. A repeated slug keeps its first
// position and takes the later priority through ObjectWriter.
Value slug_priority_map(const Value& meta) {
  Value result = Value::object();
  const Value& header = input_map(meta, "report header");
  if (header.empty()) return result;
  const Value* diagnoses = find_member(header, "diagnoses");
  if (!diagnoses || !diagnoses->is_array()) return result;
  const Value* priorities = find_member(header, "priorities");
  const ObjectIndex priority_of(priorities ? *priorities : empty_map());
  ObjectWriter writer(result);
  for (const Value& d : *diagnoses) {
    if (d.is_object()) {
      std::string slug = trimmed(member_text(d, "slug"));
      if (slug.empty()) continue;
      writer.set(slug, text::upper(member_text(d, "priority")));
    } else if (d.is_string()) {
      const std::string& key = d.get_ref<const std::string&>();
      const Value* p = priority_of.find(key);
      writer.set(key, text::upper(p ? as_text(*p) : ""));
    }
  }
  return result;
}

// The evidence basis is trimmed and uppercased, so " inferred " gives "INFERRED". Any value other
// than the two known ones gives "". A null record gives "", and a record of another kind throws.
std::string basis(const Value& rec) {
  if (rec.is_null()) return "";
  std::string b = text::upper(trimmed(member_text(as_map(rec, "record"), "evidence_basis")));
  return b == kVerified || b == kInferred ? b : "";
}

std::string basis_tag(const Value& rec) {
  std::string b = basis(rec);
  return b.empty() ? "" : "[" + b + "]";
}

// Only the first ten characters of each stamp are read. A first sighting after as_of clamps to 0,
// and a date that cannot be read logs and gives 0, so one bad stamp cannot stop the digest.
std::int64_t age_days(std::string_view first_seen, std::string_view as_of) {
  std::optional<time::Date> first = parse_day(text::slice(first_seen, 0, 10));
  std::optional<time::Date> ref = parse_day(text::slice(as_of, 0, 10));
  if (!first || !ref) {
    logger().info("KORVO_BRIEFING _age_days: unparseable date (first_seen=" + quote(first_seen) +
                  ", as_of=" + quote(as_of) + "); coercing age to 0 days for the digest");
    return 0;
  }
  return std::max<std::int64_t>(0, time::days_from_civil(*ref) - time::days_from_civil(*first));
}

}  // namespace detail

// Null inputs count as empty. records and source lists that are not lists, and maps that are not
// maps, throw. Each record is checked as a map before use.
Delta compute_delta(const DeltaInputs& in) {
  const Value& records = as_list(in.diag_records, "diag_records");
  const Value& priorities = input_map(in.priorities, "priorities");
  const Value& reopens = input_map(in.reopens, "reopens");
  const Value& resolutions = input_map(in.resolutions, "resolutions");
  const Value& states = input_map(in.ledger_states, "ledger_states");
  const Value& meta = input_map(in.prior_meta, "prior_meta");

  // The prior priorities always hold text written by slug_priority_map, which the escalation
  // branch below relies on when it reads `prior` as a string.
  const Value prior_priorities = detail::slug_priority_map(meta);
  const std::string prior_as_of = member_text(meta, "as_of");

  // The maps are keyed by slug and may hold thousands: look them up through hashed indexes.
  const ObjectIndex prior_index(prior_priorities);
  const ObjectIndex priority_index(priorities);
  const ObjectIndex state_index(states);

  Value new_diagnoses = Value::array();
  Value escalations = Value::array();
  std::unordered_map<std::string, Value> titles;
  for (const Value& raw : records) {
    const Value& rec = as_map(raw, "diagnosis record");
    const std::string slug = trimmed(member_text(rec, "slug"));
    // Titles cover every record, suppressed ones and empty slugs included.
    const Value* title = find_member(rec, "title");
    const Value* slug_value = find_member(rec, "slug");
    // A later record with the same trimmed slug replaces the title. The fallback is the raw,
    // untrimmed slug value, and then "".
    titles.insert_or_assign(slug, title ? *title : (slug_value ? *slug_value : Value("")));

    if (slug.empty()) continue;
    // Suppression here looks only at the ledger state; unlike is_suppressed, a reopen does not
    // lift it.
    if (is_suppressed_state(state_of(state_index.find(slug)))) continue;

    // The current priority comes first from the priorities map, then from the record's own
    // priority, and otherwise is "".
    Value current;
    if (const Value* p = priority_index.find(slug)) {
      current = *p;
    } else if (const Value* own = find_member(rec, "priority")) {
      current = *own;
    } else {
      current = "";
    }
    const Value entry_title = title ? *title : Value(slug);
    const std::string basis = detail::basis(rec);
    const Value* prior = prior_index.find(slug);
    // A slug absent from the prior header is new. A present slug is an escalation only when its
    // rank is strictly lower, so an equal or less urgent rank adds nothing.
    if (!prior) {
      new_diagnoses.push_back(new_diagnosis_entry(slug, entry_title, current, basis));
    } else if (delta_rank(current) < delta_rank(*prior)) {
      escalations.push_back(
          escalation_entry(slug, entry_title, current, prior->get<std::string>(), basis));
    }
  }

  Value reopen_entries = Value::array();
  for (auto it = reopens.begin(); it != reopens.end(); ++it) {
    const std::string& slug = it.key();
    const auto title = titles.find(slug);
    const Value* priority = priority_index.find(slug);
    // A reopen takes the title from the records, or else the slug itself, and its priority only
    // from the priorities map. The reopen value is carried as the entry's reasons.
    reopen_entries.push_back(reopen_entry(slug, title != titles.end() ? title->second : Value(slug),
                                          priority ? *priority : Value(""), it.value()));
  }

  Value resolution_entries = Value::array();
  for (auto it = resolutions.begin(); it != resolutions.end(); ++it) {
    const std::string& slug = it.key();
    const Value* rec = state_index.find(slug);
    // An empty or missing ts never sorts after a prior stamp, so it is left out. When the prior
    // header has no as_of, every non-empty ts counts as a resolution.
    const std::string ts = rec ? member_text(input_map(*rec, "ledger state"), "ts") : "";
    // Both are "%Y-%m-%dT%H:%M:%SZ" stamps, so text order is time order.
    if (ts > prior_as_of) resolution_entries.push_back(resolution_entry(slug, it.value(), ts));
  }

  Value source_flips = Value::array();
  std::unordered_map<std::string, std::string> prior_status;
  for (const Value& s : as_list(in.prior_source_health, "prior_source_health")) {
    // When a name repeats, the last prior entry's status wins. Entries that are not maps are
    // skipped on both sides.
    if (s.is_object()) prior_status[member_text(s, "name")] = member_text(s, "status");
  }
  for (const Value& s : as_list(in.source_health, "source_health")) {
    if (!s.is_object()) continue;
    const std::string name = member_text(s, "name");
    const std::string current = member_text(s, "status");
    auto prior = prior_status.find(name);
    // A source absent from the prior list is not a flip, and neither is one whose status text is
    // unchanged.
    if (prior != prior_status.end() && prior->second != current) {
      source_flips.push_back(source_flip_entry(name, prior->second, current));
    }
  }

  return make_delta(std::move(new_diagnoses), std::move(escalations), std::move(reopen_entries),
                    std::move(resolution_entries), std::move(source_flips));
}

// Each list counts when it is truthy, so an empty list or a missing key adds nothing. A delta that
// is not a map counts as empty.
bool delta_is_empty(const Value& delta) {
  if (!delta.is_object()) return true;
  for (const char* key : kDeltaKeys) {
    const Value* v = find_member(delta, key);
    if (v && truthy(*v)) return false;
  }
  return true;
}

bool is_suppressed(std::string_view slug, const Value& ledger_states, const Value& reopens) {
  // A pending reopen lifts suppression whatever the ledger state says.
  if (find_member(input_map(reopens, "reopens"), slug)) return false;
  return is_suppressed_state(
      state_of(find_member(input_map(ledger_states, "ledger_states"), slug)));
}

// The indexes are built once here, so each call is a hash lookup instead of a scan of the maps.
// The maps must therefore outlive this object and stay unchanged.
SuppressionCheck::SuppressionCheck(const Value& ledger_states, const Value& reopens)
    : ledger_states_(ledger_states),
      reopens_(reopens),
      state_index_(ledger_states),
      reopen_index_(reopens) {}

bool SuppressionCheck::operator()(std::string_view slug) const {
  // The maps are checked where is_suppressed checks them, so that the same calls raise.
  input_map(reopens_, "reopens");
  if (reopen_index_.find(slug)) return false;
  input_map(ledger_states_, "ledger_states");
  return is_suppressed_state(state_of(state_index_.find(slug)));
}

// Holds back INFERRED claims at rank 1 or lower. The priority is read as text, so a missing one
// ranks as the empty text does.
bool needs_verification(const Value& rec) {
  if (rec.is_null()) return false;
  if (detail::basis(rec) != kInferred) return false;
  return ledger::priority_rank(Value(member_text(rec, "priority"))) <= 1;
}

// ---- Delta brief -------------------------------------------------------------------------------

std::string format_brief(const BriefInputs& in) {
  // The date and period pass through single_line, so neither can break the title onto a second
  // line.
  const std::string title = "# Veltrane Delta Brief -- " + text::single_line(title_date(in.as_of)) +
                            " " + text::single_line(in.period);
  const std::string open = std::to_string(in.open_count);
  const std::string acked = std::to_string(in.acked_count);
  if (delta_is_empty(in.delta)) {
    return join_lines({title, "No change. " + open + " open, " + acked + " acknowledged.",
                       "See the weekly digest for the full open-item ledger."});
  }

  // Urgent INFERRED entries go to the verification section instead of their usual one; every other
  // entry stays in place. Entries are held by pointer into in.delta, which outlives this function.
  std::vector<const Value*> shown_new, verify_new, shown_esc, verify_esc;
  for (const Value& e : list_member(in.delta, "new_diagnoses")) {
    (needs_verification(e) ? verify_new : shown_new).push_back(&e);
  }
  for (const Value& e : list_member(in.delta, "escalations")) {
    (needs_verification(e) ? verify_esc : shown_esc).push_back(&e);
  }

  std::vector<std::string> lines{title, ""};
  if (!shown_new.empty()) {
    lines.push_back("## NEW DIAGNOSES");
    for (const Value* e : shown_new) {
      // A missing priority, slug or title throws KeyError through required, so an incomplete entry
      // stops the render instead of printing a half row.
      lines.push_back("- [" + cell(required(*e, "priority")) + "]" + detail::basis_tag(*e) + " " +
                      cell(required(*e, "slug")) + ": " + cell(required(*e, "title")));
    }
    lines.push_back("");
  }
  if (!shown_esc.empty()) {
    lines.push_back("## PRIORITY ESCALATIONS");
    for (const Value* e : shown_esc) {
      const std::string tag = detail::basis_tag(*e);
      // Here the basis tag follows the new priority, with a space only when a tag exists.
      lines.push_back("- " + cell(required(*e, "slug")) + ": " + cell(required(*e, "from")) +
                      " -> " + cell(required(*e, "priority")) + (tag.empty() ? "" : " " + tag) +
                      " (" + cell(required(*e, "title")) + ")");
    }
    lines.push_back("");
  }
  if (!verify_new.empty() || !verify_esc.empty()) {
    lines.push_back("## NEEDS VERIFICATION");
    lines.push_back(
        "_Urgent-tier claims with INFERRED evidence (reasoned from flag states/config without "
        "checking the affected data path). Severity unchanged; placement downgraded until "
        "verified._");
    for (const Value* e : verify_new) {
      lines.push_back("- [" + cell(required(*e, "priority")) + "][INFERRED] " +
                      cell(required(*e, "slug")) + ": " + cell(required(*e, "title")));
    }
    for (const Value* e : verify_esc) {
      const std::string priority = cell(required(*e, "priority"));
      lines.push_back("- [" + priority + "][INFERRED] " + cell(required(*e, "slug")) + ": " +
                      cell(required(*e, "from")) + " -> " + priority + " (" +
                      cell(required(*e, "title")) + ")");
    }
    lines.push_back("");
  }
  if (const Value& reopens = list_member(in.delta, "reopens"); !reopens.empty()) {
    lines.push_back("## REOPENED");
    for (const Value& e : reopens) {
      // REOPEN_FLAG stands between the slug and the reasons. The joined reasons go through
      // single_line like every other cell.
      lines.push_back("- [" + cell(required(e, "priority")) + "] " + cell(required(e, "slug")) +
                      ": " + std::string(REOPEN_FLAG) + " -- " +
                      text::single_line(join_reasons(e)));
    }
    lines.push_back("");
  }
  if (const Value& resolutions = list_member(in.delta, "resolutions"); !resolutions.empty()) {
    lines.push_back("## RESOLUTIONS");
    for (const Value& e : resolutions) {
      lines.push_back("- " + cell(required(e, "slug")) + ": " + cell(required(e, "verdict")));
    }
    lines.push_back("");
  }
  if (const Value& flips = list_member(in.delta, "source_flips"); !flips.empty()) {
    lines.push_back("## SOURCE-HEALTH FLIPS");
    for (const Value& e : flips) {
      lines.push_back("- " + cell(required(e, "name")) + ": " + cell(required(e, "from")) + " -> " +
                      cell(required(e, "to")));
    }
    lines.push_back("");
  }
  // The counts close every non-empty brief, after whichever sections were written.
  lines.push_back("_" + open + " open, " + acked + " acknowledged._");
  return join_lines(lines);
}

fs::path write_brief(const fs::path& reports_dir, const time::Date& ref_date,
                     std::string_view period, std::string_view content) {
  // The report store's naming rule refuses periods that would leave the folder.
  const std::string name = report::report_filename(ref_date, period);
  return write_into(reports_dir / "deltas", name, content);
}

// ---- Push routing ------------------------------------------------------------------------------

Value route_pushes(const Value& delta) {
  // One pending push per slug, with the rank that decides replacement and order.
  struct Offer {
    std::string slug;
    int rank;
    std::string title, body;
  };
  std::vector<Offer> held;
  std::unordered_map<std::string, std::size_t> index;
  // Ranks above 1 are dropped. A slug keeps its first offer unless a later one has a strictly
  // lower rank, so at equal rank the new diagnosis beats the escalation and the escalation beats
  // the reopen. Example: a slug offered at rank 1 as new and then at rank 0 as a reopen keeps the
  // reopen.
  auto offer = [&](const std::string& slug, const std::string& priority, std::string title,
                   std::string body) {
    const int rank = ledger::priority_rank(Value(priority));
    if (rank > 1) return;
    auto it = index.find(slug);
    if (it == index.end()) {
      index.emplace(slug, held.size());
      held.push_back({slug, rank, std::move(title), std::move(body)});
    } else if (rank < held[it->second].rank) {
      held[it->second] = {slug, rank, std::move(title), std::move(body)};
    }
  };
  // The slug is read before the offer is judged: an entry without one is an error at any rank.
  auto slug_of = [](const Value& e) { return to_text(required(e, "slug")); };
  auto priority_of = [](const Value& e) { return text::upper(member_text(e, "priority")); };
  auto title_of = [](const Value& e, const std::string& slug) {
    const Value* t = find_member(e, "title");
    return t ? as_text(*t) : slug;
  };

  // A null delta gives no pushes. Missing or non-list members read as empty through list_member.
  const Value& d = delta.is_null() ? empty_map() : as_map(delta, "delta");
  for (const Value& e : list_member(d, "new_diagnoses")) {
    const std::string slug = slug_of(e);
    const std::string p = priority_of(e);
    offer(slug, p, "Veltrane " + p + ": " + title_of(e, slug), "New " + p + " diagnosis: " + slug);
  }
  for (const Value& e : list_member(d, "escalations")) {
    const std::string slug = slug_of(e);
    const std::string p = priority_of(e);
    const Value* from = find_member(e, "from");
    offer(slug, p, "Veltrane " + p + ": " + title_of(e, slug),
          "Escalated " + (from ? as_text(*from) : "?") + " -> " + p + ": " + slug);
  }
  for (const Value& e : list_member(d, "reopens")) {
    const std::string slug = slug_of(e);
    const std::string p = priority_of(e);
    offer(slug, p, "Veltrane " + p + " REOPENED: " + title_of(e, slug),
          slug + " reopened: " + join_reasons(e));
  }

  // The most urgent pushes come first, ties ordered by slug text, so the output does not depend on
  // the order of offers.
  std::sort(held.begin(), held.end(), [](const Offer& a, const Offer& b) {
    return std::tie(a.rank, a.slug) < std::tie(b.rank, b.slug);
  });
  Value out = Value::array();
  for (Offer& o : held) out.push_back(make_push_candidate(std::move(o.title), std::move(o.body)));
  return out;
}

// ---- Open items --------------------------------------------------------------------------------

Value first_seen_and_recurrence(const fs::path& reports_dir, const std::vector<std::string>& slugs,
                                std::size_t limit) {
  struct Seen {
    std::string first_seen;
    std::int64_t recurrence = 0;
  };
  // Counted in a hashed map beside the answer: a header may list thousands of slugs.
  std::unordered_map<std::string, Seen> seen;
  std::vector<const std::string*> order;
  for (const std::string& slug : slugs) {
    // Repeated slugs collapse to one entry, in order of first appearance. `order` points into
    // `slugs`, which the caller keeps alive for the call.
    if (seen.try_emplace(slug).second) order.push_back(&slug);
  }
  // Each prior header that lists a slug adds one to its recurrence, through the same two header
  // shapes slug_priority_map reads. A slug no header lists keeps "" and 0.
  for (const Value& header : scanner::read_prior_reports(reports_dir, limit)) {
    const std::string stamp = member_text(header, "as_of");
    const Value listed = detail::slug_priority_map(header);
    for (auto it = listed.begin(); it != listed.end(); ++it) {
      auto h = seen.find(it.key());
      if (h == seen.end()) continue;
      ++h->second.recurrence;
      // Newest first, so the oldest listing header is the last to set it.
      h->second.first_seen = stamp;
    }
  }
  Value history = Value::object();
  ObjectWriter writer(history);
  for (const std::string* slug : order) {
    Seen& s = seen.at(*slug);
    writer.set(*slug, make_slug_history(std::move(s.first_seen), s.recurrence));
  }
  return history;
}

Value build_open_items(const OpenItemsInputs& in) {
  const Value& priorities = input_map(in.priorities, "priorities");
  const Value& states = input_map(in.ledger_states, "ledger_states");
  const Value& resolutions = input_map(in.resolutions, "resolutions");

  struct Collected {
    std::string slug, title, basis;
  };
  std::vector<Collected> items;
  std::unordered_map<std::string, std::size_t> index;
  // A slug seen twice keeps its first position and takes the later record's title and basis.
  for (const Value& raw : as_list(in.diag_records, "diag_records")) {
    const Value& rec = as_map(raw, "diagnosis record");
    std::string slug = trimmed(member_text(rec, "slug"));
    if (slug.empty()) continue;
    const Value* title = find_member(rec, "title");
    Collected c{slug, title ? as_text(*title) : slug, detail::basis(rec)};
    auto it = index.find(slug);
    if (it == index.end()) {
      index.emplace(slug, items.size());
      items.push_back(std::move(c));
    } else {
      items[it->second] = std::move(c);
    }
  }
  // Resolutions marked unverified stay open even without a record; their title is the slug and
  // their basis is empty.
  for (auto it = resolutions.begin(); it != resolutions.end(); ++it) {
    if (it.value() != ledger::VERDICT_UNVERIFIED || index.count(it.key())) continue;
    index.emplace(it.key(), items.size());
    items.push_back({it.key(), it.key(), ""});
  }

  std::vector<std::string> slugs;
  for (const Collected& c : items) slugs.push_back(c.slug);
  const Value history = first_seen_and_recurrence(in.reports_dir, slugs);
  const ObjectIndex history_index(history);
  const ObjectIndex priority_index(priorities);
  const ObjectIndex state_index(states);
  const ObjectIndex verdict_index(resolutions);

  struct Row {
    int rank;
    std::string slug;
    Value row;
  };
  std::vector<Row> rows;
  for (const Collected& c : items) {
    const Value* verdict = verdict_index.find(c.slug);
    // A verified verdict closes the item, whatever its ledger state says.
    if (verdict && *verdict == ledger::VERDICT_VERIFIED) continue;
    std::string state = state_of(state_index.find(c.slug));
    const Value* h = history_index.find(c.slug);
    const std::string first = h ? member_text(*h, "first_seen") : "";
    // History entries are always built by make_slug_history, so "recurrence" is present and an
    // integer.
    const std::int64_t recurrence = h ? (*h)["recurrence"].get<std::int64_t>() : 0;
    const Value* priority = priority_index.find(c.slug);
    const Value p = priority ? *priority : Value("");
    rows.push_back({ledger::priority_rank(p), c.slug,
                    make_open_item(c.slug, c.title, p, c.basis,
                                   detail::age_days(first.empty() ? in.as_of : first, in.as_of),
                                   recurrence, state.empty() ? "OPEN" : state)});
  }
  // Rows are ordered by rank and then slug, the same order route_pushes uses.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return std::tie(a.rank, a.slug) < std::tie(b.rank, b.slug);
  });
  Value out = Value::array();
  for (Row& r : rows) out.push_back(std::move(r.row));
  return out;
}

// ---- Weekly digest -----------------------------------------------------------------------------

std::string format_digest(const DigestInputs& in) {
  const Value& resolutions = input_map(in.resolutions, "resolutions");
  const Value& states = input_map(in.ledger_states, "ledger_states");
  std::vector<std::string> lines{
      "# Veltrane Weekly Digest -- " + text::single_line(title_date(in.as_of)), "",
      "## OPEN ITEMS"};

  const Value& rows = as_list(in.open_items, "open_items");
  const ObjectIndex verdict_index(resolutions);
  for (const Value& row : rows) {
    const Value& slug = required(row, "slug");
    std::string mark;
    // A verdict is shown only when truthy, so an empty or null verdict adds no mark.
    if (const Value* verdict = verdict_index.find(as_text(slug)); verdict && truthy(*verdict)) {
      mark = " [" + cell(*verdict) + "]";
    }
    lines.push_back("- [" + cell(required(row, "priority")) + "]" + detail::basis_tag(row) + " " +
                    cell(slug) + ": " + cell(required(row, "title")) + " -- age " +
                    cell(required(row, "age_days")) + "d, flagged " +
                    cell(required(row, "recurrence")) +
                    "x, ledger: " + cell(required(row, "ledger_state")) + mark);
  }
  if (rows.empty()) lines.push_back("- (none)");

  lines.push_back("");
  lines.push_back("## Accepted-Risk Register");
  // Each slug with its record, so that no printed slug is looked up again.
  std::vector<std::pair<std::string_view, const Value*>> accepted;
  // Each state record must be a map or null/empty, else input_map throws. The pointers and key
  // views refer into `states`, which lives through the function.
  for (auto it = states.begin(); it != states.end(); ++it) {
    const Value* state = find_member(input_map(it.value(), "ledger state"), "state");
    if (state && *state == ledger::STATE_ACCEPTED_RISK) {
      accepted.emplace_back(it.key(), &it.value());
    }
  }
  // The register is ordered by slug text, not by the ledger's own key order.
  std::sort(accepted.begin(), accepted.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // A missing reason, ts or operator prints as nothing instead of throwing.
  auto optional_cell = [](const Value& rec, std::string_view key) {
    const Value* v = find_member(rec, key);
    return v ? cell(*v) : "";
  };
  for (const auto& [slug, rec_ptr] : accepted) {
    const Value& rec = *rec_ptr;
    lines.push_back("- " + text::single_line(slug) + ": " + optional_cell(rec, "reason") +
                    " (accepted " + optional_cell(rec, "ts") + " by " +
                    optional_cell(rec, "operator") + ")");
  }
  if (accepted.empty()) lines.push_back("- (empty)");

  lines.push_back("");
  lines.push_back("## FIXES SHIPPED THIS WEEK");
  for (const std::string& fix : in.fixes_shipped) lines.push_back("- " + text::single_line(fix));
  if (in.fixes_shipped.empty()) lines.push_back("- (none)");

  lines.push_back("");
  lines.push_back("## DEADLINES");
  const Value& deadlines = as_list(in.deadlines, "deadlines");
  for (const Value& d : deadlines) {
    // Each missing field has its own fallback: "None" for key, days and due, empty for action and
    // "normal" for tier.
    auto field = [&](std::string_view key, std::string_view fallback) {
      const Value* v = find_member(d, key);
      return v ? cell(*v) : std::string(fallback);
    };
    lines.push_back("- " + field("key", "None") + ": " + field("days_remaining", "None") +
                    " days (due " + field("due", "None") + ") -- " + field("action", "") + " [" +
                    field("tier", "normal") + "]");
  }
  if (deadlines.empty()) lines.push_back("- (none tracked)");
  return join_lines(lines);
}

fs::path write_digest(const fs::path& reports_dir, const time::Date& ref_date,
                      std::string_view content) {
  // The file is named after the reference date, as "YYYY-MM-DD-digest.md".
  return write_into(reports_dir / "digests", time::iso_date(ref_date) + "-digest.md", content);
}

// ---- Digest schedule and shipped fixes ---------------------------------------------------------

bool is_digest_due(const time::Date& ref_date, std::string_view period) {
  // The digest is due once a week: only on Wednesdays and only in the PM period.
  return time::weekday(ref_date) == DIGEST_WEEKDAY && period == DIGEST_PERIOD;
}

namespace detail {

// Returns a view of the date inside `line`, or nullopt when the line does not start with "##" or
// no tail matches. The view points into `line`, so the caller's text must outlive it.
std::optional<std::string_view> dated_heading_date(std::string_view line) {
  // What follows the version: an optional "]", blanks, a hyphen-minus, blanks and the date.
  // NO_START_OPT: before each attempt PCRE2 would look ahead for the "-" the tail needs, reading
  // the rest of the line once per candidate end.
  static const Regex tail(R"((*NO_START_OPT)\]?\s*-\s*(\d{4}-\d{2}-\d{2}))");
  if (!text::starts_with(line, "##")) return std::nullopt;
  constexpr std::size_t kStart = 2;
  // The version holds no "]" or line feed, so it ends at the first of them at the latest. The
  // pattern takes the longest version after which the tail matches; the blanks and the bracket
  // that may stand before the version only decide where it starts, and it may start right after
  // "##". So the candidate ends are tried from the right, each once.
  std::size_t end = std::min(line.find_first_of("]\n", kStart), line.size());
  // Moves to the start of the previous UTF-8 character by skipping continuation bytes (those
  // shaped 10xxxxxx), never going below kStart.
  auto step_back = [&](std::size_t i) {
    do --i;
    while (i > kStart && (static_cast<unsigned char>(line[i]) & 0xC0) == 0x80);
    return i;
  };
  while (end > kStart) {
    // The first candidate end is the "]", the line feed or the line's end. At the line's end there
    // is nothing left to match, so only earlier ends are tried.
    if (end < line.size()) {
      std::size_t len = 0;
      const char32_t c = text::decode_at(line, end, &len);
      const bool blank = text::is_space(c);
      // Only a blank, "]" or "-" can begin the tail, so other characters are not tried.
      if (blank || c == U']' || c == U'-') {
        if (std::optional<Match> m = tail.match(line.substr(end), /*trusted=*/true)) {
          // Match positions are relative to the substring, so `end` is added back to point into
          // the original line.
          return line.substr(end + m->start(1), m->end(1) - m->start(1));
        }
      }
      // Every end inside one run of blanks sees the same tail: skip to the run's start.
      if (blank) {
        // The run is walked back to its first blank, and the step after the loop then moves to the
        // character before it.
        while (end > kStart + 1) {
          const std::size_t before = step_back(end);
          if (!text::is_space(text::decode_at(line, before, &len))) break;
          end = before;
        }
      }
    }
    end = step_back(end);
  }
  return std::nullopt;
}

}  // namespace detail

std::vector<std::string> fixes_shipped_this_week(std::string_view changelog,
                                                 const time::Date& ref_date) {
  // The window holds the reference day and the seven days before it, eight days in all: with the
  // reference day as day N, headings dated N-7 through N count and N-8 does not.
  const std::int64_t last = time::days_from_civil(ref_date);
  const std::int64_t cutoff = last - 7;
  // Invalid UTF-8 is replaced during decoding, so the heading search and the logged quotes always
  // work on valid text.
  const std::string decoded = text::decode_replace(changelog);
  std::vector<std::string> out;
  for (std::string_view line : text::split_lines_unicode(decoded)) {
    const std::string_view stripped = text::strip(line);
    const std::optional<std::string_view> dated = detail::dated_heading_date(stripped);
    if (!dated) {
      // Only "## " headings without a date are logged. Other undated lines, including "##"
      // headings with no space, are skipped silently.
      if (text::starts_with(stripped, "## ")) {
        logger().info("KORVO_BRIEFING fixes_shipped: skipping CHANGELOG heading " +
                      quote(stripped) +
                      " (no 'YYYY-MM-DD' date after the version; undated headings are omitted "
                      "from FIXES SHIPPED THIS WEEK)");
      }
      continue;
    }
    const std::string date_text(*dated);
    std::optional<time::Date> date = parse_day(date_text);
    if (!date) {
      logger().info("KORVO_BRIEFING fixes_shipped: skipping CHANGELOG heading " + quote(stripped) +
                    " (date " + quote(date_text) +
                    " matched the pattern but is not a real calendar date)");
      continue;
    }
    const std::int64_t day = time::days_from_civil(*date);
    // The stripped heading line, not only its date, goes into the digest list.
    if (cutoff <= day && day <= last) out.emplace_back(stripped);
  }
  return out;
}

}  // namespace veltrane::briefing
