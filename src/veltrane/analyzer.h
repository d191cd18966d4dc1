#pragma once
// The analysis: the evidence record becomes a credential-free context blob, the blob goes to the
// model as the user message with the system prompt, and the model's answer becomes an
// AnalysisResult. Also the system prompt itself and the parser of the model's answer.
//
// AnalysisResult is a map with, in order: "report_markdown" (text), "diagnoses" (DiagRecord
// maps: "slug", "title", "priority" "P0".."P3", "evidence_basis" "VERIFIED"/"INFERRED"),
// "qv_prompts" (maps, meant to hold "title" and "body") and "llm_ok" (false only when the LLM
// function threw).
#include <optional>
#include <string>
#include <string_view>

#include "veltrane/base/value.h"
#include "veltrane/llm.h"

namespace veltrane::analyzer {

namespace detail {
// The prompt template: "{target_clause}" and "{domain_clause}" are its two placeholders, every
// other brace is doubled.
extern const std::string_view BASE_SYSTEM_PROMPT;

// A copy without the map entries whose key names a secret (a marker word in any letter case, or
// a key that itself holds a secret-looking text), at every depth; text values that hold URL
// user-info, a Bearer token or a PEM private key become "[REDACTED]".
Value strip_credentials(const Value& value);

// The model's diagnosis list in normalised form; anything that is not a list gives [].
Value normalize_diagnoses(const Value& raw_diags);
}  // namespace detail

// The template filled in: the target description (trailing white space removed) right after
// "engine" in the first sentence, the domain context (trimmed) as its own paragraph. Blank
// arguments insert nothing; braces inside them pass through.
std::string build_system_prompt(std::string_view target_description = "",
                                std::string_view domain_context = "");

// build_system_prompt() with both clauses empty.
extern const std::string KORVO_SYSTEM_PROMPT;

// The model's answer as "report_markdown", "diagnoses", "qv_prompts". Never throws on malformed
// input: anything but a JSON object (optionally in one ``` fence) with a text "report_markdown"
// becomes the raw reply as the report body with empty lists, and one WARNING.
Value parse_llm_response(std::string_view raw);

struct ContextBlobOptions {
  std::string period;
  std::string as_of;
};

// The evidence record with "period" and "as_of" set, credentials stripped; shares nothing with
// the caller's record.
Value build_context_blob(const Value& scanner_output, const ContextBlobOptions& options);

struct AnalyzeOptions {
  std::string period;
  std::string as_of;
  llm::LLMFn llm_fn;
  // Not given: KORVO_SYSTEM_PROMPT. An empty text is sent as it is.
  std::optional<std::string> system_prompt{};
};

// One call of the LLM function with the context blob as two-space-indented ASCII JSON. When the
// call throws, logs "Korvo: LLM call failed: <message>" at ERROR and returns the degraded result
// whose text names the error's type.
Value analyze(const Value& scanner_output, const AnalyzeOptions& options);

}  // namespace veltrane::analyzer
