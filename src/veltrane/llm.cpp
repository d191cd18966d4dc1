/*
 * Builds one HTTP POST per call to whichever of three chat providers the configuration names, and
 * pulls the reply text out of that provider's JSON. The constructor checks the provider, key,
 * max_tokens and timeout once. operator() then dispatches on the lower-cased provider name to one
 * of three request builders. Each builder assembles its own body and credential header, resolves
 * its base URL from the environment at call time through base_url, and hands everything to
 * post_json. post_json maps transport and status failures onto the LLMError hierarchy. A reply
 * truncated by the token limit is still returned, with a warning.
 */
#include "veltrane/llm.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "veltrane/base/environ.h"
#include "veltrane/base/http.h"
#include "veltrane/base/json.h"
#include "veltrane/base/log.h"
#include "veltrane/base/number.h"
#include "veltrane/base/text.h"
#include "veltrane/base/value.h"
#include "veltrane/config.h"

namespace veltrane::llm {

namespace {

// A function-local static, so the logger is built on first use rather than during static
// initialisation.
const log::Logger& logger() {
  static const log::Logger instance("veltrane.llm");
  return instance;
}

constexpr std::string_view kAnthropicVersion = "2023-06-01";

// Pairs the environment variable that may override a provider's base URL with the address used
// when that variable is unset or empty.
struct Endpoint {
  std::string_view variable;
  std::string_view fallback;
};
constexpr Endpoint kAnthropicEndpoint{"ANTHROPIC_BASE_URL", "https://api.anthropic.com"};
constexpr Endpoint kOpenAIEndpoint{"OPENAI_BASE_URL", "https://api.openai.com/v1"};
constexpr Endpoint kGeminiEndpoint{"GOOGLE_GEMINI_BASE_URL",
                                   "https://generativelanguage.googleapis.com"};

// The base URL the key may be sent to. Error texts name the variable, never its value, which
// could hold credentials of its own.
std::string base_url(const Endpoint& endpoint) {
  // The variable is read on every call, so changing it between calls moves the next request; an
  // empty value counts as unset.
  std::optional<std::string> value = environ::get(endpoint.variable);
  std::string base = value && !value->empty() ? *value : std::string(endpoint.fallback);
  std::optional<http::Origin> origin = http::origin_of(base);
  const std::string variable(endpoint.variable);
  // Only the scheme and host are judged: https is accepted for any host, and plain http only when
  // origin_of yields a loopback host. Any other scheme, or http to a non-loopback host, raises
  // EndpointError.
  if (!origin) throw EndpointError(variable + " is not a URL");
  const bool allowed = origin->scheme == "https" ||
                       (origin->scheme == "http" && http::is_loopback_host(origin->host));
  if (!allowed) {
    throw EndpointError(variable + " must be an https URL; plain http is accepted for loopback " +
                        "hosts only");
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The trailing slashes are removed just before this, so appending a path that starts with '/'
  // never yields a doubled slash.
  return base;
}

// A whole number from the configuration: an integer as it is, a real cut toward zero, a text
// that spells a decimal whole number.
std::int64_t whole_number(const config::LLMConfig& cfg, std::string_view field,
                          std::int64_t fallback) {
  // A missing key yields the fallback the constructor passes (4096 for max_tokens, 120 for
  // timeout_seconds). A boolean, array, table or date falls through to the final TypeError.
  const toml::node* node = cfg.get(field);
  const std::string name = "llm." + std::string(field);
  if (node == nullptr) return fallback;
  if (const auto* i = node->as_integer()) return i->get();
  if (const auto* f = node->as_floating_point()) {
    const double d = f->get();
    if (std::isnan(d)) throw ValueError(name + " cannot be NaN");
    // The bounds are -2^63 inclusive and 2^63 exclusive, which keeps the cast below inside int64;
    // infinities fail the test as well. Example: 3.9 becomes 3, -3.9 becomes -3, and 1e19 raises
    // OverflowError.
    const double t = std::trunc(d);
    if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) {
      throw OverflowError(name + " is out of range");
    }
    return static_cast<std::int64_t>(t);
  }
  if (const auto* s = node->as_string()) {
    // parse_whole_number reports out-of-range through overflow, which separates OverflowError from
    // a text that spells no number at all.
    int overflow = 0;
    if (auto n = number::parse_whole_number(s->get(), &overflow)) return *n;
    if (overflow != 0) throw OverflowError(name + " is out of range");
    throw ValueError(name + " must spell a whole number");
  }
  throw TypeError(name + " must be a whole number");
}

// Everything post_json needs for one request. It is taken by value so the URL, headers and body
// can be moved into the http::Request.
struct Call {
  std::string_view provider;
  std::string url;
  std::vector<http::Header> headers;
  Value body;
  std::int64_t timeout_seconds = 0;
};

// One POST of a JSON body; the decoded JSON object of a 2xx reply. No redirect is followed: the
// APIs answer where they are asked, and a redirect would carry the request elsewhere.
Value post_json(Call call) {
  // The cap keeps seconds * 1000 far from int64 overflow. Example: a configured 10^12 s becomes
  // 10^9 s, that is 10^12 ms.
  constexpr std::int64_t kMaxSeconds = 1'000'000'000;
  const std::int64_t seconds = std::min(call.timeout_seconds, kMaxSeconds);
  // A time-out of zero or below fails at once rather than meaning "wait forever".
  const std::chrono::milliseconds timeout(std::max<std::int64_t>(1, seconds * 1000));
  const std::string provider(call.provider);

  http::Request request;
  request.method = "POST";
  request.url = std::move(call.url);
  request.headers = std::move(call.headers);
  request.headers.push_back({"Content-Type", "application/json"});
  request.headers.push_back({"Accept", "application/json"});
  request.body = json::dumps(call.body);
  request.connect_timeout = timeout;
  request.wait_timeout = timeout;
  request.total_timeout = timeout;
  request.max_redirects = 0;

  http::Response response;
  try {
    response = http::send(request);
  } catch (const http::RequestError& e) {
    // Only a time-out keeps its own type. Every other transport failure becomes APIConnectionError
    // carrying just the failure kind, not the exception text.
    if (e.failure() == http::Failure::kTimeout) {
      throw APITimeoutError(provider + " request timed out after " + std::to_string(seconds) +
                            " s");
    }
    throw APIConnectionError(provider + " request failed: " + std::string(e.kind()));
  }
  // The reply body is left out of every message: some vendors echo part of a refused key.
  const long status = response.status;
  const std::string code = "HTTP " + std::to_string(status);
  // 401/403 and 429 are tested before the generic range check so they raise the more specific
  // subclasses. Every one of these errors also carries the numeric status.
  if (status == 401 || status == 403) {
    throw AuthenticationError(provider + " refused the API key (" + code + ")", status);
  }
  if (status == 429) throw RateLimitError(provider + " rate limit reached (" + code + ")", status);
  if (status < 200 || status > 299) {
    throw APIStatusError(provider + " answered " + code, status);
  }
  Value reply;
  // Any exception from decoding becomes MalformedResponseError with a fixed message.
  try {
    reply = json::loads(response.body);
  } catch (const std::exception&) {
    throw MalformedResponseError(provider + " reply is not JSON");
  }
  // A JSON array or scalar decodes fine but is rejected here, since every caller looks fields up
  // by key.
  if (!reply.is_object()) throw MalformedResponseError(provider + " reply is not a JSON object");
  return reply;
}

void warn_if_cut_off(std::string_view provider, bool cut_off, std::int64_t max_tokens) {
  if (!cut_off) return;
  logger().warning("LLM reply from " + std::string(provider) + " stopped at max_tokens=" +
                   std::to_string(max_tokens) + "; keeping the truncated reply");
}

// False when the key is missing or its value is not text, so optional fields such as stop reasons
// can be tested without checking their presence first.
bool field_equals(const Value& object, const char* key, std::string_view expected) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

Value chat_message(std::string_view role, const std::string& content) {
  Value message = Value::object();
  message["role"] = std::string(role);
  message["content"] = content;
  return message;
}

}  // namespace

// The provider is compared after trimming and lower-casing, while the error quotes the configured
// text as given. Example: ' OpenAI ' is accepted and stored as 'openai'.
LLMClient::LLMClient(const config::LLMConfig& cfg) {
  const std::string configured = cfg.provider();
  const std::string normalised = text::lower(text::strip(configured));
  bool supported = false;
  for (std::string_view name : SUPPORTED) supported = supported || name == normalised;
  if (!supported) {
    std::string names;
    for (std::string_view name : SUPPORTED) {
      if (!names.empty()) names += ", ";
      names += quote(name);
    }
    throw ValueError("unsupported LLM provider " + quote(configured) + "; expected one of (" +
                     names + ")");
  }
  // The key is resolved only after the provider passes, so an unsupported provider is reported
  // even when no key is configured.
  std::string key = cfg.resolve_key();
  if (key.empty()) {
    throw ValueError("no LLM API key resolved; set llm.api_key or llm.api_key_env in config");
  }
  provider_ = normalised;
  model_ = cfg.model();
  max_tokens_ = whole_number(cfg, "max_tokens", 4096);
  timeout_ = whole_number(cfg, "timeout_seconds", 120);
  key_ = std::move(key);
}

std::string LLMClient::operator()(const std::string& system_prompt,
                                  const std::string& user_message) const {
  // The constructor admits only the three supported names, so a provider that is neither of the
  // first two is gemini.
  if (provider_ == "anthropic") return anthropic(system_prompt, user_message);
  if (provider_ == "openai") return openai(system_prompt, user_message);
  return gemini(system_prompt, user_message);
}

std::string LLMClient::anthropic(const std::string& system_prompt,
                                 const std::string& user_message) const {
  Value body = Value::object();
  body["model"] = model_;
  body["max_tokens"] = max_tokens_;
  body["system"] = system_prompt;
  // Here the system prompt travels as a top-level field rather than as a message, and the
  // conversation is a single user turn.
  body["messages"] = Value::array({chat_message("user", user_message)});

  const Value reply = post_json({
      .provider = provider_,
      .url = base_url(kAnthropicEndpoint) + "/v1/messages",
      .headers = {{"x-api-key", key_, /*credential=*/true},
                  {"anthropic-version", std::string(kAnthropicVersion)}},
      .body = std::move(body),
      .timeout_seconds = timeout_,
  });
  auto content = reply.find("content");
  if (content == reply.end() || !content->is_array()) {
    throw MalformedResponseError("anthropic reply has no content list");
  }
  std::string text;
  // Blocks of other types are skipped, and text blocks are joined in order with no separator. An
  // empty content list gives an empty reply.
  for (const Value& block : *content) {
    if (!block.is_object() || !field_equals(block, "type", "text")) continue;
    auto part = block.find("text");
    if (part == block.end() || !part->is_string()) {
      throw MalformedResponseError("anthropic reply has a text block without text");
    }
    text += part->get_ref<const std::string&>();
  }
  warn_if_cut_off(provider_, field_equals(reply, "stop_reason", "max_tokens"), max_tokens_);
  return text;
}

std::string LLMClient::openai(const std::string& system_prompt,
                              const std::string& user_message) const {
  Value body = Value::object();
  body["model"] = model_;
  body["max_tokens"] = max_tokens_;
  // Here the system prompt travels as the first message, with role system.
  body["messages"] =
      Value::array({chat_message("system", system_prompt), chat_message("user", user_message)});

  const Value reply = post_json({
      .provider = provider_,
      .url = base_url(kOpenAIEndpoint) + "/chat/completions",
      .headers = {{"Authorization", "Bearer " + key_, /*credential=*/true}},
      .body = std::move(body),
      .timeout_seconds = timeout_,
  });
  auto choices = reply.find("choices");
  if (choices == reply.end() || !choices->is_array() || choices->empty()) {
    throw MalformedResponseError("openai reply has no choices");
  }
  // Only the first choice is read; any further choices are ignored.
  const Value& choice = choices->front();
  auto message = choice.is_object() ? choice.find("message") : choice.end();
  if (!choice.is_object() || message == choice.end() || !message->is_object()) {
    throw MalformedResponseError("openai reply has no message in its first choice");
  }
  // The cut-off test reads finish_reason on the choice, not on the message.
  warn_if_cut_off(provider_, field_equals(choice, "finish_reason", "length"), max_tokens_);
  auto content = message->find("content");
  // A missing or null content gives an empty reply rather than an error; only a non-null, non-text
  // value raises.
  if (content == message->end() || content->is_null()) return "";
  if (!content->is_string()) throw MalformedResponseError("openai reply content is not text");
  return content->get<std::string>();
}

std::string LLMClient::gemini(const std::string& system_prompt,
                              const std::string& user_message) const {
  // This body nests the text as contents[0].parts[0].text with role user, and the token limit sits
  // in generationConfig rather than at the top level.
  Value user_part = Value::object();
  user_part["text"] = user_message;
  Value user = Value::object();
  user["role"] = "user";
  user["parts"] = Value::array({user_part});
  Value body = Value::object();
  body["contents"] = Value::array({user});
  // As the vendor's own library does, an empty instruction is not sent at all.
  if (!system_prompt.empty()) {
    Value system_part = Value::object();
    system_part["text"] = system_prompt;
    body["systemInstruction"] = Value::object();
    body["systemInstruction"]["parts"] = Value::array({system_part});
  }
  body["generationConfig"] = Value::object();
  body["generationConfig"]["maxOutputTokens"] = max_tokens_;

  const Value reply = post_json({
      .provider = provider_,
      .url = base_url(kGeminiEndpoint) + "/v1beta/models/" + http::percent_encode(model_) +
             ":generateContent",
      .headers = {{"x-goog-api-key", key_, /*credential=*/true}},
      .body = std::move(body),
      .timeout_seconds = timeout_,
  });
  // A reply without candidates (a blocked prompt) or without parts has no text.
  auto candidates = reply.find("candidates");
  // Absent and null both mean no candidates; only a present value of the wrong type raises.
  if (candidates == reply.end() || candidates->is_null()) return "";
  if (!candidates->is_array())
    throw MalformedResponseError("gemini reply candidates is not a list");
  if (candidates->empty()) return "";
  // Only the first candidate is used.
  const Value& candidate = candidates->front();
  if (!candidate.is_object()) throw MalformedResponseError("gemini reply candidate is not a map");
  warn_if_cut_off(provider_, field_equals(candidate, "finishReason", "MAX_TOKENS"), max_tokens_);
  auto content = candidate.find("content");
  if (content == candidate.end() || content->is_null()) return "";
  if (!content->is_object()) throw MalformedResponseError("gemini reply content is not a map");
  auto parts = content->find("parts");
  if (parts == content->end() || parts->is_null()) return "";
  if (!parts->is_array()) throw MalformedResponseError("gemini reply parts is not a list");
  std::string text;
  for (const Value& part : *parts) {
    // Parts that are not maps, or that carry no text, are skipped, whereas the anthropic path
    // raises on a text block without text.
    if (!part.is_object()) continue;
    auto piece = part.find("text");
    if (piece != part.end() && piece->is_string()) text += piece->get_ref<const std::string&>();
  }
  return text;
}

// The client is stored by value inside the std::function, so the returned function keeps its own
// key and settings apart from cfg.
LLMFn build_llm_fn(const config::LLMConfig& cfg) { return LLMClient(cfg); }

}  // namespace veltrane::llm
