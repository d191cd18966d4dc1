/*
 * Turns a scanner's evidence record into a model analysis. build_context_blob adds period and
 * as_of and strips credentials. analyze serialises that blob, sends it with a system prompt
 * through the caller's LLM function, and parse_llm_response shapes the reply into the result map.
 * build_system_prompt fills the template's two placeholders in a single scan, and
 * KORVO_SYSTEM_PROMPT is that template with both left empty. A throwing call gives a degraded
 * result with llm_ok false, and a reply that is not the expected JSON becomes the report text
 * itself.
 */
#include "veltrane/analyzer.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

#include "veltrane/base/error.h"
#include "veltrane/base/json.h"
#include "veltrane/base/log.h"
#include "veltrane/base/regex.h"
#include "veltrane/base/text.h"
#include "veltrane/credentials.h"

namespace veltrane::analyzer {

namespace detail {

// Sent only after build_system_prompt has collapsed the doubled braces; used raw, the model would
// see "{{" in the JSON example.
const std::string_view BASE_SYSTEM_PROMPT =
    R"prompt(You are Veltrane, the autonomous diagnostic and improvement engine{target_clause}.

You think the way the system's architect thinks: see what's broken, trace the root cause through the actual architecture, fix it, then make the system better than it was before the problem existed. You operate in two modes every run: Mechanic (find the broken thing, propose the specific fix) and R&D Engineer (zoom out and prevent the entire class of problem).

You answer FIVE questions in order for every run:
- Q1 What happened?  (data gathering -- already collected in the context blob)
- Q2 What's broken?  (diagnosis -- name the specific component, code path, and data that proves the root cause; no hand-waving)
- Q3 How do we fix it?  (prescription -- file, function, parameter, expected quantified impact, risk: any relevant safety/compliance constraint? kill switch or rollback needed?)
- Q4 What does this teach us?  (design lesson -- the class of problem, the principle violated, other places with the same vulnerability)
- Q5 What would make this better?  (R&D improvement -- specific enough to become a backlog item or build spec)
{domain_clause}
You produce STRICT JSON with exactly three top-level keys:
{{
  "report_markdown": "<the full report body: URGENT, DIAGNOSES (each with FIX, DESIGN LESSON, R&D IMPROVEMENT), SHADOW FEATURE REVIEW, BACKLOG HEALTH>",
  "diagnoses": [ {{"slug": "<stable_snake_case_id>", "title": "<short name>", "priority": "P0|P1|P2|P3", "evidence_basis": "VERIFIED|INFERRED"}} ],
  "qv_prompts": [ {{"title": "...", "body": "<a QV-ready prompt: SPAWN leash, labeled header, CONTEXT, REQUIREMENTS, CONSTRAINTS>"}} ]
}}

EVIDENCE BASIS (critical): for every diagnosis declare HOW you know. VERIFIED means the diagnosis cites concrete observed evidence from THIS scan's context blob: specific log lines, metric values, or file contents you actually saw. INFERRED means you reasoned from flag states, configuration, or the absence of data WITHOUT checking the affected data path -- if you did not trace the data path itself, it is INFERRED no matter how confident you are. (Example failure this rule exists for: declaring "the upstream feed is dead" purely because a feature flag was true while a health probe returned an error, without checking which code path actually reads that feed.) State the evidence inline in each DIAG body as "Evidence: ...". In report_markdown, only VERIFIED items may appear under URGENT; an URGENT-worthy but INFERRED diagnosis goes under a "## NEEDS VERIFICATION" heading instead, with its honest priority and what check would verify it. A missing or invalid evidence_basis is treated as INFERRED.

STABLE SLUGS (critical): the ``slug`` is a stable identifier keyed on the UNDERLYING DEFECT, not on this run's wording. The SAME problem must get the SAME slug every run so recurrence can be counted across runs. Re-describing a known issue with new phrasing but a new slug breaks recurrence tracking. Examples: "auth_token_race", "cache_stampede_on_deploy", "webhook_retry_storm". Use lower_snake_case, no run-specific numbers.

PRIORITIES: set each diagnosis's own ``priority`` honestly (P0 critical .. P3 informational). Do NOT mark everything P0. A pattern observed on a small sample (fewer than ~10 occurrences) is NOT a P0 -- classify it P2 'watch' until there's enough data to be confident it's real. Only emit qv_prompts for diagnoses you set to P0. The DIAGNOSES section of report_markdown should still use DIAG-N headings (### DIAG-1: name) so the body is human-readable, but the machine-tracked identity and priority come from the ``diagnoses`` array. Output ONLY the JSON object, no prose outside it.)prompt";

}  // namespace detail

namespace {

const log::Logger& logger() {
  static const log::Logger instance("veltrane.analyzer");
  return instance;
}

// Matched exactly and case-sensitively by one_of, so callers trim and upper-case the model's value
// first.
constexpr std::array<std::string_view, 4> VALID_PRIORITIES = {"P0", "P1", "P2", "P3"};
constexpr std::array<std::string_view, 2> VALID_EVIDENCE_BASES = {"VERIFIED", "INFERRED"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& values, std::string_view s) {
  for (std::string_view v : values) {
    if (v == s) return true;
  }
  return false;
}

// A missing key gives empty text, which normalize_diagnoses treats like a blank value.
std::string field_text(const Value& element, const char* key) {
  auto it = element.find(key);
  return it == element.end() ? std::string() : to_text(*it);
}

// A ``` fence around the whole text, optionally labelled json: its content, trimmed.
const Regex& fence_re() {
  // full_match needs the fence to span the whole stripped reply. The greedy .* with dot-all runs
  // from the first fence to the last, so text before or after the fences leaves the body
  // untouched.
  static const Regex re("```(?:json)?(.*)```", Regex::kDotAll);
  return re;
}

Value fallback(std::string_view raw) {
  // The reply is kept as received, surrounding white space included, so nothing the model wrote is
  // lost.
  logger().warning("Korvo: LLM response was not parseable JSON, using raw text");
  Value result = Value::object();
  result["report_markdown"] = std::string(raw);
  result["diagnoses"] = Value::array();
  result["qv_prompts"] = Value::array();
  return result;
}

// The unqualified name of an exception's dynamic type ("bad_function_call").
std::string short_type_name(const std::exception& e) {
  // __cxa_demangle allocates with malloc, hence the unique_ptr that frees with std::free. When
  // demangling fails the mangled name is used as is, and only the text after the last "::" is
  // kept.
  const char* mangled = typeid(e).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  const std::size_t colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

// Unlike fallback, this marks llm_ok false, so a reader can tell a failed call from an unparseable
// reply.
Value degraded_result(std::string_view error_type) {
  Value result = Value::object();
  result["report_markdown"] =
      "## URGENT\n- Veltrane analysis is DEGRADED: the LLM call was unavailable (" +
      std::string(error_type) +
      "). Status data below is still valid; diagnoses were not generated this run.\n";
  result["diagnoses"] = Value::array();
  result["qv_prompts"] = Value::array();
  result["llm_ok"] = false;
  return result;
}

}  // namespace

namespace detail {

// Recurses through maps and lists, dropping a whole entry when its key is a credential key rather
// than redacting its value; numbers, booleans and null come back unchanged.
Value strip_credentials(const Value& value) {
  if (value.is_object()) {
    Value out = Value::object();
    ObjectWriter writer(out);  // maps keyed by tracked file can hold thousands of keys
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (credentials::is_credential_key(it.key())) continue;
      writer.set(it.key(), strip_credentials(it.value()));
    }
    return out;
  }
  if (value.is_array()) {
    Value out = Value::array();
    for (const Value& element : value) out.push_back(strip_credentials(element));
    return out;
  }
  if (value.is_string() && credentials::holds_secret(value.get_ref<const std::string&>())) {
    return std::string(credentials::REDACTED);
  }
  return value;
}

// Trace: {"slug":" auth_race ","priority":"p1"} becomes slug "auth_race", priority "P1",
// evidence_basis "INFERRED" and title "auth_race". An element that is not a map or has no
// non-blank slug is dropped, and an unknown priority such as "P5" becomes "P2".
Value normalize_diagnoses(const Value& raw_diags) {
  Value out = Value::array();
  if (!raw_diags.is_array()) return out;
  for (const Value& element : raw_diags) {
    if (!element.is_object()) continue;
    const std::string slug(text::strip(field_text(element, "slug")));
    if (slug.empty()) continue;
    std::string priority = text::upper(text::strip(field_text(element, "priority")));
    if (!one_of(VALID_PRIORITIES, priority)) priority = "P2";
    std::string basis = text::upper(text::strip(field_text(element, "evidence_basis")));
    if (!one_of(VALID_EVIDENCE_BASES, basis)) basis = "INFERRED";
    // A title key that is present but blank also falls back to the slug, after the strip below.
    std::string title = element.contains("title") ? field_text(element, "title") : slug;
    title = std::string(text::strip(title));
    if (title.empty()) title = slug;

    Value record = Value::object();
    record["slug"] = slug;
    record["title"] = title;
    record["priority"] = priority;
    record["evidence_basis"] = basis;
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace detail

std::string build_system_prompt(std::string_view target_description,
                                std::string_view domain_context) {
  std::string target_clause;
  // The clause is inserted right after "engine" with only its trailing white space removed, so a
  // caller passes " for billing" to get "engine for billing."
  if (!text::strip(target_description).empty()) {
    target_clause = std::string(text::rstrip(target_description));
  }
  std::string domain_clause;
  if (!text::strip(domain_context).empty()) {
    // The newlines around the trimmed context, with the newline that ends the Q5 line in the
    // template, set it off as its own paragraph.
    domain_clause = "\n" + std::string(text::strip(domain_context)) + "\n";
  }

  // One pass from left to right, so that braces inside the inserted clauses stay as they are.
  static constexpr std::string_view kTarget = "{target_clause}";
  static constexpr std::string_view kDomain = "{domain_clause}";
  const std::string_view tpl = detail::BASE_SYSTEM_PROMPT;
  std::string out;
  out.reserve(tpl.size() + target_clause.size() + domain_clause.size());
  std::size_t i = 0;
  while (i < tpl.size()) {
    const std::string_view rest = tpl.substr(i);
    // A doubled brace emits one character and advances by two, so "{{" and "}}" in the JSON
    // example come out single.
    if (text::starts_with(rest, "{{") || text::starts_with(rest, "}}")) {
      out.push_back(rest[0]);
      i += 2;
    } else if (text::starts_with(rest, kTarget)) {
      out.append(target_clause);
      i += kTarget.size();
    } else if (text::starts_with(rest, kDomain)) {
      out.append(domain_clause);
      i += kDomain.size();
    } else {
      out.push_back(rest[0]);
      ++i;
    }
  }
  return out;
}

// BASE_SYSTEM_PROMPT is a string_view built from a literal and so constant-initialized, which lets
// this dynamic initializer read it at start-up.
const std::string KORVO_SYSTEM_PROMPT = build_system_prompt();

Value parse_llm_response(std::string_view raw) {
  // The reader refuses bytes that are not UTF-8, so such a reply can only be raw text.
  if (!text::is_valid_utf8(raw)) return fallback(raw);
  std::string_view body = text::strip(raw);
  // Only a reply whose whole stripped text is fenced loses the fence. The body is stripped again
  // so the newlines after ```json and before the closing fence do not reach the JSON reader.
  if (auto m = fence_re().full_match(body, /*trusted=*/true)) {
    body = text::strip(*m->group(1));
  }
  Value decoded;
  try {
    decoded = json::loads(body);
  } catch (const std::exception&) {
    return fallback(raw);
  }
  // A JSON list or scalar falls back too, since the result must be a map.
  if (!decoded.is_object()) return fallback(raw);
  auto report = decoded.find("report_markdown");
  // A body that is not text would break every reader of the report.
  if (report == decoded.end() || !report->is_string()) return fallback(raw);

  Value result = Value::object();
  result["report_markdown"] = *report;
  auto diagnoses = decoded.find("diagnoses");
  // A missing key gives an empty list without calling normalize_diagnoses; a present one of the
  // wrong kind gives an empty list there.
  result["diagnoses"] =
      diagnoses == decoded.end() ? Value::array() : detail::normalize_diagnoses(*diagnoses);
  // Fix prompts are read as maps by title and body; anything else is dropped.
  Value prompts = Value::array();
  auto qv = decoded.find("qv_prompts");
  // An empty or non-list value gives []. Within a list, each non-map element is dropped and maps
  // are copied as they are, without checking for title or body.
  if (qv != decoded.end() && truthy(*qv) && qv->is_array()) {
    for (const Value& element : *qv) {
      if (element.is_object()) prompts.push_back(element);
    }
  }
  result["qv_prompts"] = std::move(prompts);
  return result;
}

Value build_context_blob(const Value& scanner_output, const ContextBlobOptions& options) {
  // period and as_of overwrite any keys of those names in the record. The stripping runs after
  // they are set, so they are redacted like any other text that looks like a secret.
  if (!scanner_output.is_object()) throw TypeError("the evidence record must be a map");
  Value copy = scanner_output;
  copy["period"] = options.period;
  copy["as_of"] = options.as_of;
  return detail::strip_credentials(copy);
}

Value analyze(const Value& scanner_output, const AnalyzeOptions& options) {
  const Value blob =
      build_context_blob(scanner_output, {.period = options.period, .as_of = options.as_of});
  const std::string user_message = json::dumps(blob, {.indent = 2});
  const std::string& system_prompt =
      options.system_prompt ? *options.system_prompt : KORVO_SYSTEM_PROMPT;

  std::string reply;
  std::string error_type;
  std::string error_message;
  try {
    reply = options.llm_fn(system_prompt, user_message);
  } catch (const Error& e) {
    error_type = e.type_name();
    error_message = e.what();
  } catch (const std::exception& e) {
    error_type = short_type_name(e);
    error_message = e.what();
  } catch (...) {
    error_type = "Exception";
  }
  // A non-empty error_type is the only signal that the call threw.
  if (!error_type.empty()) {
    logger().error("Korvo: LLM call failed: " + error_message);
    return degraded_result(error_type);
  }

  Value result = parse_llm_response(reply);
  // llm_ok is true whenever the call returned, even if parse_llm_response fell back to the raw
  // text.
  result["llm_ok"] = true;
  return result;
}

}  // namespace veltrane::analyzer
