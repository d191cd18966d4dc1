#include "veltrane/llm.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/fake_http_server.h"
#include "support/scoped_env.h"
#include "veltrane/analyzer.h"
#include "veltrane/base/json.h"
#include "veltrane/base/log.h"
#include "veltrane/config.h"

namespace veltrane::llm {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::ReceivedRequest;
using testing::ScopedEnv;

// Planted as the API key; it must never show up where it does not belong.
constexpr const char* kCanary = "sk-CANARY-5e1d0b";

config::LLMConfig llm_config(const std::string& toml_text) {
  return config::LLMConfig(toml::parse(toml_text));
}

config::LLMConfig with_key(const std::string& provider, const std::string& extra = "") {
  return llm_config("provider = '" + provider + "'\napi_key = '" + kCanary + "'\n" + extra);
}

FakeResponse json_reply(const std::string& body, int status = 200) {
  return FakeResponse{
      .status = status, .headers = {{"Content-Type", "application/json"}}, .body = body};
}

// Points all three vendors at the loopback server.
struct LoopbackVendors {
  FakeHttpServer server;
  ScopedEnv anthropic{"ANTHROPIC_BASE_URL", server.url("/")};
  ScopedEnv openai{"OPENAI_BASE_URL", server.url("/v1")};
  ScopedEnv gemini{"GOOGLE_GEMINI_BASE_URL", server.url("")};
};

const char* kGeminiPath = "/v1beta/models/gemini-2.5-pro:generateContent";

struct Provider {
  const char* name;
  const char* path;
  const char* extra_config;
};
const Provider kProviders[] = {
    {"anthropic", "/v1/messages", ""},
    {"openai", "/v1/chat/completions", ""},
    {"gemini", kGeminiPath, "model = 'gemini-2.5-pro'\n"},
};

void expect_no_canary(const ReceivedRequest& request) {
  EXPECT_EQ(request.target.find(kCanary), std::string::npos) << request.target;
  EXPECT_EQ(request.body.find(kCanary), std::string::npos);
}

// The single request the server received, which must be a POST.
ReceivedRequest only_post(const FakeHttpServer& server) {
  auto requests = server.requests();
  EXPECT_EQ(requests.size(), 1u);
  if (requests.empty()) return {};
  EXPECT_EQ(requests[0].method, "POST");
  return requests[0];
}

// --- construction ---

TEST(LLMClient, ConstructionNormalisesAndConverts) {
  LLMClient defaults(llm_config("api_key = 'k'"));
  EXPECT_EQ(defaults.provider(), "anthropic");
  EXPECT_EQ(defaults.model(), "claude-sonnet-4-6");
  EXPECT_EQ(defaults.max_tokens(), 4096);
  EXPECT_EQ(defaults.timeout(), 120);

  LLMClient client(llm_config(
      "provider = \" OpenAI \\n\"\napi_key = 'k'\nmax_tokens = '4096'\ntimeout_seconds = 30.9"));
  EXPECT_EQ(client.provider(), "openai");
  EXPECT_EQ(client.model(), "claude-sonnet-4-6");  // the model default does not follow
  EXPECT_EQ(client.max_tokens(), 4096);
  EXPECT_EQ(client.timeout(), 30);
  EXPECT_EQ(LLMClient(llm_config("api_key = 'k'\nmax_tokens = 512.9")).max_tokens(), 512);
  EXPECT_EQ(LLMClient(llm_config("api_key = 'k'\nmax_tokens = ' -7 '")).max_tokens(), -7);
}

TEST(LLMClient, ConstructionErrorsCarryTheirMessages) {
  ScopedEnv unset("VELTRANE_TEST_LLM_KEY", nullptr);
  const std::string expected_list = "; expected one of ('anthropic', 'openai', 'gemini')";
  const std::string no_key =
      "no LLM API key resolved; set llm.api_key or llm.api_key_env in config";
  struct Case {
    const char* toml;
    const char* message;
  } cases[] = {
      {"provider = 'Claude'\napi_key = 'k'",
       "unsupported LLM provider 'Claude'; expected one of ('anthropic', 'openai', 'gemini')"},
      {"provider = ''\napi_key = 'k'",
       "unsupported LLM provider ''; expected one of ('anthropic', 'openai', 'gemini')"},
      {"provider = \"it's\"\napi_key = 'k'",
       "unsupported LLM provider \"it's\"; expected one of ('anthropic', 'openai', 'gemini')"},
      {"provider = 'mistral'",
       "unsupported LLM provider 'mistral'; expected one of "
       "('anthropic', 'openai', 'gemini')"},
      {"provider = 'gemini'", no_key.c_str()},
      {"api_key = ''", no_key.c_str()},
      {"api_key = 'k'\napi_key_env = 'VELTRANE_TEST_LLM_KEY'", no_key.c_str()},
  };
  for (const Case& c : cases) {
    try {
      LLMClient client(llm_config(c.toml));
      ADD_FAILURE() << "no error for " << c.toml;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.toml;
    }
    EXPECT_THROW(build_llm_fn(llm_config(c.toml)), ValueError) << c.toml;
  }

  EXPECT_THROW(LLMClient(llm_config("api_key = 'k'\nmax_tokens = 'many'")), ValueError);
  EXPECT_THROW(LLMClient(llm_config("api_key = 'k'\nmax_tokens = '5.0'")), ValueError);
  EXPECT_THROW(LLMClient(llm_config("api_key = 'k'\nmax_tokens = true")), TypeError);
  EXPECT_THROW(LLMClient(llm_config("api_key = 'k'\ntimeout_seconds = nan")), ValueError);
  EXPECT_THROW(LLMClient(llm_config("api_key = 'k'\ntimeout_seconds = inf")), OverflowError);
  EXPECT_THROW(LLMClient(llm_config("api_key = 'k'\nmax_tokens = '99999999999999999999'")),
               OverflowError);
  EXPECT_THROW(LLMClient(llm_config("provider = 3\napi_key = 'k'")), TypeError);

  ScopedEnv set("VELTRANE_TEST_LLM_KEY", "from-env");
  EXPECT_NO_THROW(LLMClient(llm_config("api_key_env = 'VELTRANE_TEST_LLM_KEY'")));
}

// --- the three requests ---

TEST(LLMClient, AnthropicRequestAndReplyText) {
  LoopbackVendors vendors;
  vendors.server.on("/v1/messages", json_reply(R"({"content": [
      {"type": "text", "text": "first "}, {"type": "tool_use", "text": "skipped"},
      {"text": "untyped"}, "odd", {"type": "text", "text": "second"}],
      "stop_reason": "end_turn"})"));
  log::LogCapture capture;
  LLMFn fn = build_llm_fn(with_key("anthropic", "model = 'claude-x'\nmax_tokens = 100"));
  EXPECT_EQ(fn("SYS \u00e9", "USER"), "first second");

  const ReceivedRequest r = only_post(vendors.server);
  EXPECT_EQ(r.target, "/v1/messages");
  EXPECT_EQ(r.header_values("x-api-key"), std::vector<std::string>{kCanary});
  EXPECT_EQ(r.header_values("anthropic-version"), std::vector<std::string>{"2023-06-01"});
  EXPECT_EQ(r.header_values("content-type"), std::vector<std::string>{"application/json"});
  EXPECT_TRUE(r.header_values("authorization").empty());
  EXPECT_EQ(r.body, R"({"model": "claude-x", "max_tokens": 100, "system": "SYS \u00e9", )"
                    R"("messages": [{"role": "user", "content": "USER"}]})");
  expect_no_canary(r);
  EXPECT_TRUE(capture.records().empty());

  vendors.server.on("/v1/messages", json_reply(R"({"content": [{"type": "thinking"}]})"));
  EXPECT_EQ(fn("s", "u"), "");
}

TEST(LLMClient, OpenAIRequestAndReplyText) {
  LoopbackVendors vendors;
  vendors.server.on("/v1/chat/completions",
                    json_reply(R"({"choices": [{"message": {"content": "answer"}}]})"));
  LLMClient client(with_key("openai"));
  EXPECT_EQ(client("S", "U"), "answer");

  const ReceivedRequest r = only_post(vendors.server);
  EXPECT_EQ(r.target, "/v1/chat/completions");
  EXPECT_EQ(r.header_values("authorization"),
            std::vector<std::string>{std::string("Bearer ") + kCanary});
  EXPECT_TRUE(r.header_values("x-api-key").empty());
  EXPECT_EQ(r.body, R"({"model": "claude-sonnet-4-6", "max_tokens": 4096, "messages": [)"
                    R"({"role": "system", "content": "S"}, {"role": "user", "content": "U"}]})");
  expect_no_canary(r);

  for (const char* reply :
       {R"({"choices": [{"message": {"content": null}}]})", R"({"choices": [{"message": {}}]})",
        R"({"choices": [{"message": {"content": ""}}]})"}) {
    vendors.server.on("/v1/chat/completions", json_reply(reply));
    EXPECT_EQ(client("S", "U"), "") << reply;
  }
}

TEST(LLMClient, GeminiRequestKeepsTheKeyOutOfTheUrl) {
  LoopbackVendors vendors;
  // The server decodes the path it routes by; the request line shows what was sent.
  const char* path = "/v1beta/models/tuned/my model:generateContent";
  vendors.server.on(path, json_reply(R"({"candidates": [{"content": {"parts": [
      {"text": "one "}, {"inlineData": {}}, {"text": "two"}]}, "finishReason": "STOP"}]})"));
  LLMClient client(with_key("gemini", "model = 'tuned/my model'\nmax_tokens = 77"));
  EXPECT_EQ(client("S", "U"), "one two");

  const ReceivedRequest r = only_post(vendors.server);
  EXPECT_EQ(r.target, "/v1beta/models/tuned%2Fmy%20model:generateContent");
  EXPECT_EQ(r.header_values("x-goog-api-key"), std::vector<std::string>{kCanary});
  EXPECT_TRUE(r.header_values("authorization").empty());
  EXPECT_EQ(r.body, R"({"contents": [{"role": "user", "parts": [{"text": "U"}]}], )"
                    R"("systemInstruction": {"parts": [{"text": "S"}]}, )"
                    R"("generationConfig": {"maxOutputTokens": 77}})");
  expect_no_canary(r);

  // An empty instruction is left out; replies without text give empty text.
  vendors.server.clear_requests();
  for (const char* reply :
       {R"({})", R"({"candidates": []})", R"({"promptFeedback": {"blockReason": "SAFETY"}})",
        R"({"candidates": [{"finishReason": "SAFETY"}]})",
        R"({"candidates": [{"content": {"role": "model"}}]})"}) {
    vendors.server.on(path, json_reply(reply));
    EXPECT_EQ(client("", "U"), "") << reply;
  }
  EXPECT_EQ(vendors.server.requests().at(0).body.find("systemInstruction"), std::string::npos);
}

// --- failures ---

template <class E>
std::string message_of(const std::function<void()>& call, long* status = nullptr) {
  try {
    call();
  } catch (const E& e) {
    if constexpr (std::is_base_of_v<APIStatusError, E>) {
      if (status) *status = e.status();
    }
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong error type: " << e.what();
    return "";
  }
  ADD_FAILURE() << "no error";
  return "";
}

TEST(LLMClient, StatusErrorsHaveTheirOwnTypesAndNeverCarryTheKey) {
  LoopbackVendors vendors;
  // A vendor that echoes the key it refused, as some do.
  const std::string echo = std::string(R"({"error": {"message": "bad key )") + kCanary + "\"}}";
  for (const Provider& p : kProviders) {
    LLMClient client(with_key(p.name, p.extra_config));
    auto call = [&] { client("S", "U"); };
    log::LogCapture capture;
    struct Case {
      int status;
      const char* type;
    } cases[] = {{401, "AuthenticationError"}, {403, "AuthenticationError"},
                 {429, "RateLimitError"},      {500, "APIStatusError"},
                 {404, "APIStatusError"},      {302, "APIStatusError"}};
    for (const Case& c : cases) {
      FakeResponse reply = json_reply(echo, c.status);
      if (c.status == 302) reply.headers.push_back({"Location", vendors.server.url("/moved")});
      vendors.server.on(p.path, reply);
      long status = 0;
      std::string message;
      try {
        call();
        ADD_FAILURE() << p.name << " " << c.status << ": no error";
      } catch (const APIStatusError& e) {
        EXPECT_STREQ(e.type_name(), c.type) << p.name << " " << c.status;
        status = e.status();
        message = e.what();
      }
      EXPECT_EQ(status, c.status);
      EXPECT_EQ(message.find(kCanary), std::string::npos) << message;
      EXPECT_NE(message.find(p.name), std::string::npos) << message;
      EXPECT_NE(message.find("HTTP " + std::to_string(c.status)), std::string::npos) << message;
    }
    EXPECT_EQ(message_of<AuthenticationError>([&] {
                vendors.server.on(p.path, json_reply("{}", 401));
                call();
              }),
              std::string(p.name) + " refused the API key (HTTP 401)");
    // No redirect was followed, and nothing was retried: one request per call.
    for (const ReceivedRequest& r : vendors.server.requests()) {
      EXPECT_EQ(r.path, p.path);
      expect_no_canary(r);
    }
    EXPECT_EQ(vendors.server.requests().size(), std::size(cases) + 1);
    vendors.server.clear_requests();
    for (const auto& record : capture.records()) {
      EXPECT_EQ(record.message.find(kCanary), std::string::npos) << record.message;
    }
  }
}

TEST(LLMClient, MalformedRepliesAreReplyShapeErrors) {
  LoopbackVendors vendors;
  struct Case {
    const Provider& provider;
    const char* body;
  } cases[] = {
      {kProviders[0], "not json"},
      {kProviders[0], "[]"},
      {kProviders[0], R"({"id": "x"})"},
      {kProviders[0], R"({"content": "text"})"},
      {kProviders[0], R"({"content": [{"type": "text"}]})"},
      {kProviders[0], R"({"content": [{"type": "text", "text": 5}]})"},
      {kProviders[1], ""},
      {kProviders[1], R"({"choices": []})"},
      {kProviders[1], R"({"object": "chat.completion"})"},
      {kProviders[1], R"({"choices": [{"finish_reason": "stop"}]})"},
      {kProviders[1], R"({"choices": [{"message": {"content": ["parts"]}}]})"},
      {kProviders[2], "<html>"},
      {kProviders[2], R"("text")"},
      {kProviders[2], R"({"candidates": {}})"},
      {kProviders[2], R"({"candidates": [{"content": {"parts": "x"}}]})"},
  };
  for (const Case& c : cases) {
    vendors.server.on(c.provider.path, json_reply(c.body));
    LLMClient client(with_key(c.provider.name, c.provider.extra_config));
    std::string message = message_of<MalformedResponseError>([&] { client("S", "U"); });
    EXPECT_TRUE(message.starts_with(c.provider.name)) << message;
  }
}

TEST(LLMClient, AStalledPeerTimesOutForEveryProvider) {
  LoopbackVendors vendors;
  for (const Provider& p : kProviders) {
    vendors.server.on(p.path,
                      FakeResponse{.status = 200, .body = "{}", .stall_after_headers = true});
    LLMClient client(with_key(p.name, std::string(p.extra_config) + "timeout_seconds = 1\n"));
    EXPECT_EQ(message_of<APITimeoutError>([&] { client("S", "U"); }),
              std::string(p.name) + " request timed out after 1 s");
  }
  // A peer that accepts the connection and never answers.
  testing::SilentListener silent;
  ScopedEnv anthropic("ANTHROPIC_BASE_URL", silent.url(""));
  LLMClient client(with_key("anthropic", "timeout_seconds = 1\n"));
  EXPECT_THROW(client("S", "U"), APITimeoutError);
}

TEST(LLMClient, ARefusedConnectionIsAConnectionError) {
  const std::string url = "http://127.0.0.1:" + std::to_string(testing::unused_port());
  ScopedEnv anthropic("ANTHROPIC_BASE_URL", url);
  LLMClient client(with_key("anthropic"));
  try {
    client("S", "U");
    ADD_FAILURE() << "no error";
  } catch (const APITimeoutError&) {
    ADD_FAILURE() << "a refused connection is not a time-out";
  } catch (const APIConnectionError& e) {
    EXPECT_STREQ(e.type_name(), "APIConnectionError");
    EXPECT_EQ(std::string(e.what()), "anthropic request failed: connect_failed");
  }
}

TEST(LLMClient, ATruncatedReplyIsKeptWithAWarning) {
  LoopbackVendors vendors;
  const char* replies[] = {
      R"({"content": [{"type": "text", "text": "partial"}], "stop_reason": "max_tokens"})",
      R"({"choices": [{"message": {"content": "partial"}, "finish_reason": "length"}]})",
      R"({"candidates": [{"content": {"parts": [{"text": "partial"}]},
          "finishReason": "MAX_TOKENS"}]})",
  };
  for (std::size_t i = 0; i < std::size(kProviders); ++i) {
    const Provider& p = kProviders[i];
    vendors.server.on(p.path, json_reply(replies[i]));
    LLMClient client(with_key(p.name, std::string(p.extra_config) + "max_tokens = 64\n"));
    log::LogCapture capture;
    EXPECT_EQ(client("S", "U"), "partial");
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u) << p.name;
    EXPECT_EQ(records[0].level, log::Level::kWarning);
    EXPECT_EQ(records[0].logger, "veltrane.llm");
    EXPECT_EQ(records[0].message, "LLM reply from " + std::string(p.name) +
                                      " stopped at max_tokens=64; keeping the truncated reply");
  }
}

TEST(LLMClient, EndpointsMustBeHttpsOrLoopback) {
  FakeHttpServer server;
  server.on("/v1/messages", json_reply(R"({"content": [{"type": "text", "text": "ok"}]})"));
  LLMClient client(with_key("anthropic"));
  {
    ScopedEnv base("ANTHROPIC_BASE_URL", server.url("/", "localhost"));
    EXPECT_EQ(client("S", "U"), "ok");
  }
  struct Case {
    const char* variable;
    const char* provider;
    std::string value;
  } cases[] = {
      {"ANTHROPIC_BASE_URL", "anthropic", "http://api.example.com"},
      {"ANTHROPIC_BASE_URL", "anthropic", "http://user:SECRET-in-url@10.0.0.1"},
      {"OPENAI_BASE_URL", "openai", "ftp://127.0.0.1/v1"},
      {"OPENAI_BASE_URL", "openai", "not a url"},
      {"GOOGLE_GEMINI_BASE_URL", "gemini", "http://127.0.0.1.nip.io"},
  };
  for (const Case& c : cases) {
    ScopedEnv base(c.variable, c.value);
    LLMClient other(with_key(c.provider));
    std::string message = message_of<EndpointError>([&] { other("S", "U"); });
    EXPECT_TRUE(message.starts_with(c.variable)) << message;
    EXPECT_EQ(message.find(c.value), std::string::npos) << message;
    EXPECT_EQ(message.find("SECRET"), std::string::npos) << message;
  }
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(LLMClient, ARefusedKeyBecomesADegradedAnalysisWithoutTheKey) {
  LoopbackVendors vendors;
  vendors.server.on("/v1/chat/completions",
                    json_reply(std::string(R"({"error": "bad key )") + kCanary + "\"}", 401));
  log::LogCapture capture;
  Value result = analyzer::analyze(
      json::loads(R"({"status": {"ok": true}})"),
      {.period = "daily", .as_of = "t", .llm_fn = build_llm_fn(with_key("openai"))});
  EXPECT_EQ(result["llm_ok"], false);
  EXPECT_NE(result["report_markdown"].get<std::string>().find("(AuthenticationError)"),
            std::string::npos);
  EXPECT_EQ(
      capture.messages(),
      std::vector<std::string>{"Korvo: LLM call failed: openai refused the API key (HTTP 401)"});
  EXPECT_EQ(json::dumps(result).find(kCanary), std::string::npos);
}

}  // namespace
}  // namespace veltrane::llm
