#pragma once
// The LLM provider client: the [llm] configuration turned into the LLM function, one request to
// Anthropic Messages, OpenAI Chat Completions or Google Gemini generateContent per call.
//
// Each call is one POST over the project's HTTP client: TLS verification on, no redirect
// followed, no retry, the whole exchange bounded by `timeout_seconds`. The endpoints can be
// pointed elsewhere with ANTHROPIC_BASE_URL, OPENAI_BASE_URL (which, as for the vendor's own
// tools, includes "/v1") and GOOGLE_GEMINI_BASE_URL; plain http is accepted for loopback hosts
// only. The API key travels in a request header and never appears in a URL, a log line or an
// error message.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "veltrane/base/error.h"

namespace veltrane::config {
class LLMConfig;
}

namespace veltrane::llm {

// An LLM function: (system prompt, user message) -> reply text, possibly empty. Every failure is
// thrown, never returned.
using LLMFn =
    std::function<std::string(const std::string& system_prompt, const std::string& user_message)>;

inline constexpr std::array<std::string_view, 3> SUPPORTED = {"anthropic", "openai", "gemini"};

// Failures of one call. The type names are what the degraded report shows.
VELTRANE_ERROR_TYPE(LLMError, Error);
// The endpoint variable holds something the client will not send a key to.
VELTRANE_ERROR_TYPE(EndpointError, LLMError);
// No response arrived (refused, reset, TLS, DNS ...).
VELTRANE_ERROR_TYPE(APIConnectionError, LLMError);
// The whole exchange took longer than the configured time-out.
VELTRANE_ERROR_TYPE(APITimeoutError, APIConnectionError);
// The reply is not JSON or lacks the fields the reply text is taken from.
VELTRANE_ERROR_TYPE(MalformedResponseError, LLMError);

// The provider answered with a status outside 2xx.
class APIStatusError : public LLMError {
 public:
  APIStatusError(const std::string& what, long status) : LLMError(what), status_(status) {}
  const char* type_name() const noexcept override { return "APIStatusError"; }
  long status() const noexcept { return status_; }

 private:
  long status_;
};
// 401 or 403: the key was refused.
class AuthenticationError : public APIStatusError {
 public:
  using APIStatusError::APIStatusError;
  const char* type_name() const noexcept override { return "AuthenticationError"; }
};
// 429.
class RateLimitError : public APIStatusError {
 public:
  using APIStatusError::APIStatusError;
  const char* type_name() const noexcept override { return "RateLimitError"; }
};

class LLMClient {
 public:
  // Throws ValueError for an unsupported provider ("unsupported LLM provider 'x'; expected one
  // of ('anthropic', 'openai', 'gemini')") and, after that check, for an empty resolved key
  // ("no LLM API key resolved; set llm.api_key or llm.api_key_env in config"). A max_tokens or
  // timeout_seconds that is not a whole number (a real is cut toward zero, a text must spell a
  // decimal whole number) and a provider that is not text also fail. Makes no request.
  explicit LLMClient(const config::LLMConfig& cfg);

  // One request to the configured provider; the reply text. A reply cut off by the token limit
  // is kept, with a WARNING on "veltrane.llm".
  std::string operator()(const std::string& system_prompt, const std::string& user_message) const;

  const std::string& provider() const { return provider_; }
  const std::string& model() const { return model_; }
  std::int64_t max_tokens() const { return max_tokens_; }
  std::int64_t timeout() const { return timeout_; }

 private:
  std::string anthropic(const std::string& system_prompt, const std::string& user_message) const;
  std::string openai(const std::string& system_prompt, const std::string& user_message) const;
  std::string gemini(const std::string& system_prompt, const std::string& user_message) const;

  std::string provider_;
  std::string model_;
  std::int64_t max_tokens_ = 0;
  std::int64_t timeout_ = 0;
  std::string key_;
};

// LLMClient(cfg) as an LLM function; the same errors.
LLMFn build_llm_fn(const config::LLMConfig& cfg);

}  // namespace veltrane::llm
