#include "veltrane/analyzer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "veltrane/base/file.h"
#include "veltrane/base/json.h"
#include "veltrane/base/log.h"
#include "veltrane/credentials.h"
#include "veltrane/llm.h"
#include "veltrane/report.h"

namespace veltrane::analyzer {
namespace {

std::string fixture(const char* name) {
  return file::read_bytes(std::filesystem::path(VELTRANE_FIXTURES_DIR) / "analyzer" / name);
}

const char* kWarning = "Korvo: LLM response was not parseable JSON, using raw text";

// --- system prompt ---

TEST(SystemPrompt, TemplateAndDefaultPromptMatchTheirGoldenFiles) {
  EXPECT_EQ(detail::BASE_SYSTEM_PROMPT, fixture("base_system_prompt.txt"));
  EXPECT_EQ(KORVO_SYSTEM_PROMPT, fixture("korvo_system_prompt.txt"));
  EXPECT_EQ(build_system_prompt(), KORVO_SYSTEM_PROMPT);
  EXPECT_EQ(build_system_prompt(" \n\t", "  \n "), KORVO_SYSTEM_PROMPT);
  EXPECT_TRUE(KORVO_SYSTEM_PROMPT.starts_with(
      "You are Veltrane, the autonomous diagnostic and improvement engine.\n"));
  EXPECT_EQ(KORVO_SYSTEM_PROMPT.find("{{"), std::string::npos);
  EXPECT_EQ(KORVO_SYSTEM_PROMPT.find("}}"), std::string::npos);
  EXPECT_EQ(KORVO_SYSTEM_PROMPT.find("_clause}"), std::string::npos);
  EXPECT_NE(KORVO_SYSTEM_PROMPT.find("\n{\n  \"report_markdown\""), std::string::npos);
}

TEST(SystemPrompt, ClausesAreTrimmedAndInsertedAsTheyAre) {
  const std::string q5_end = "build spec)\n";
  const std::string json_intro = "You produce STRICT JSON";

  std::string p = build_system_prompt(" for the Korvo bot \n\n", "");
  EXPECT_TRUE(p.starts_with(
      "You are Veltrane, the autonomous diagnostic and improvement engine for the Korvo bot.\n"));

  p = build_system_prompt("", "\n\n  Crypto spot markets.\nNo leverage.  \n\n");
  EXPECT_NE(p.find(q5_end + "\nCrypto spot markets.\nNo leverage.\n\n" + json_intro),
            std::string::npos);
  EXPECT_NE(KORVO_SYSTEM_PROMPT.find(q5_end + "\n" + json_intro), std::string::npos);

  // Braces and placeholder names inside the clauses are not interpreted.
  p = build_system_prompt(" {domain_clause} {{x}}", "{target_clause} {} }}");
  EXPECT_TRUE(p.starts_with(
      "You are Veltrane, the autonomous diagnostic and improvement engine {domain_clause} "
      "{{x}}.\n"));
  EXPECT_NE(p.find("\n{target_clause} {} }}\n"), std::string::npos);
}

// --- answer parsing ---

struct ParseCase {
  const char* name;
  std::string reply;
  Value report;  // expected report_markdown
  std::size_t diagnoses;
  Value qv_prompts;
  bool warning;
};

TEST(ParseLlmResponse, StructuredAnswersFencesAndFallbacks) {
  const std::string answer =
      R"({"report_markdown": "## URGENT\n- x", "diagnoses": [{"slug": "a"}], )"
      R"("qv_prompts": [{"title": "t", "body": "b"}]})";
  const Value prompts = json::loads(R"([{"title": "t", "body": "b"}])");
  const Value none = Value::array();
  const std::string fenced_upper = "```JSON\n" + answer + "\n```";
  const std::string with_prose = "Here you go:\n```json\n" + answer + "\n```";
  const ParseCase cases[] = {
      {"plain", answer, "## URGENT\n- x", 1, prompts, false},
      {"fence json", "\n\n```json\n\n" + answer + "\n\n```\n\n", "## URGENT\n- x", 1, prompts,
       false},
      {"fence bare", "```" + answer + "```", "## URGENT\n- x", 1, prompts, false},
      {"fence other word", fenced_upper, fenced_upper, 0, none, true},
      {"prose around", with_prose, with_prose, 0, none, true},
      {"array", "[1, 2]", "[1, 2]", 0, none, true},
      {"no report", R"({"diagnoses": [{"slug": "a"}]})", R"({"diagnoses": [{"slug": "a"}]})", 0,
       none, true},
      {"only report", R"({"report_markdown": "body"})", "body", 0, none, false},
      {"report kept untrimmed", R"({"report_markdown": "  body \n"})", "  body \n", 0, none, false},
      {"empty", "", "", 0, none, true},
      {"blank", " \n ", " \n ", 0, none, true},
      {"broken json", "{\"report_markdown\": ", "{\"report_markdown\": ", 0, none, true},
      {"not utf-8", "{\"report_markdown\": \"\xff\"}", "{\"report_markdown\": \"\xff\"}", 0, none,
       true},
      // A report that is not text would break every reader of the report: raw text instead.
      {"report is a number", R"({"report_markdown": 42})", R"({"report_markdown": 42})", 0, none,
       true},
      {"report is null", R"({"report_markdown": null})", R"({"report_markdown": null})", 0, none,
       true},
      {"qv null", R"({"report_markdown": "r", "qv_prompts": null})", "r", 0, none, false},
      {"qv false", R"({"report_markdown": "r", "qv_prompts": false})", "r", 0, none, false},
      {"qv zero", R"({"report_markdown": "r", "qv_prompts": 0})", "r", 0, none, false},
      {"qv empty text", R"({"report_markdown": "r", "qv_prompts": ""})", "r", 0, none, false},
      {"qv text", R"({"report_markdown": "r", "qv_prompts": "do it"})", "r", 0, none, false},
      {"qv map", R"({"report_markdown": "r", "qv_prompts": {"title": "t"}})", "r", 0, none, false},
      {"qv mixed",
       R"({"report_markdown": "r", "qv_prompts": [1, "x", {"title": "t", "body": "b"}, null]})",
       "r", 0, prompts, false},
      {"diagnoses map", R"({"report_markdown": "r", "diagnoses": {"slug": "a"}})", "r", 0, none,
       false},
  };
  for (const ParseCase& c : cases) {
    log::LogCapture capture;
    Value result = parse_llm_response(c.reply);
    ASSERT_TRUE(result.is_object()) << c.name;
    std::vector<std::string> keys;
    for (auto it = result.begin(); it != result.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"report_markdown", "diagnoses", "qv_prompts"}))
        << c.name;
    EXPECT_EQ(result["report_markdown"], c.report) << c.name;
    EXPECT_EQ(result["diagnoses"].size(), c.diagnoses) << c.name;
    EXPECT_EQ(result["qv_prompts"], c.qv_prompts) << c.name;
    std::vector<std::string> expected_log;
    if (c.warning) expected_log.push_back(kWarning);
    EXPECT_EQ(capture.messages("veltrane.analyzer"), expected_log) << c.name;
    if (c.warning) EXPECT_EQ(capture.records().at(0).level, log::Level::kWarning);
  }
}

TEST(NormalizeDiagnoses, FillsFixedValueSetsAndSkipsUnusableElements) {
  const Value raw = json::loads(R"([
    "just text",
    {"title": "no slug"},
    {"slug": "   "},
    {"slug": null, "priority": "p1"},
    {"slug": "  Auth_Token_Race ", "title": "  Race  ", "priority": " p1 ",
     "evidence_basis": "verified", "cap_reason": "model sent it"},
    {"slug": "a", "priority": "P4", "evidence_basis": "guess"},
    {"slug": "a", "priority": "high", "title": ""},
    {"slug": "b", "priority": null, "evidence_basis": 1, "title": null},
    {"slug": 7, "priority": 0, "title": 2.0},
    {"slug": "c", "priority": "P\u0130", "evidence_basis": "ver\u0131f\u0131ed", "title": true},
    {"slug": "d", "evidence_basis": "veri\ufb01ed", "title": [1, "x"]}
  ])");
  const Value expected = json::loads(R"([
    {"slug": "None", "title": "None", "priority": "P1", "evidence_basis": "INFERRED"},
    {"slug": "Auth_Token_Race", "title": "Race", "priority": "P1", "evidence_basis": "VERIFIED"},
    {"slug": "a", "title": "a", "priority": "P2", "evidence_basis": "INFERRED"},
    {"slug": "a", "title": "a", "priority": "P2", "evidence_basis": "INFERRED"},
    {"slug": "b", "title": "None", "priority": "P2", "evidence_basis": "INFERRED"},
    {"slug": "7", "title": "2.0", "priority": "P2", "evidence_basis": "INFERRED"},
    {"slug": "c", "title": "True", "priority": "P2", "evidence_basis": "VERIFIED"},
    {"slug": "d", "title": "[1, 'x']", "priority": "P2", "evidence_basis": "VERIFIED"}
  ])");
  EXPECT_EQ(detail::normalize_diagnoses(raw), expected);
  for (const char* not_a_list : {"null", "{\"slug\": \"a\"}", "\"a\"", "3"}) {
    EXPECT_EQ(detail::normalize_diagnoses(json::loads(not_a_list)), Value::array()) << not_a_list;
  }
}

// --- context blob and credentials ---

TEST(StripCredentials, DropsSecretKeysAtEveryDepthAndKeepsTheRest) {
  const Value in = json::loads(R"({
    "outer": {"items": [{"Api_Key": "x", "name": "n"}, 5, {"inner": {"SECRET": 1, "ok": 2}}]},
    "monkey": 1, "keyboard": 2, "PaSsWoRd": 3, "db_passwd": 4, "OLDPWD": 5,
    "gpg_passphrase": 6, "aws_credentials": 7, "authorization": 8, "bearer": 9,
    "session_cookie": 10, "wallet_mnemonic": 11, "seed_phrase": 12, "pa\u00dfword": 13,
    "private_notes": 14, "kept": [[], {}, null, true, 1.5]
  })");
  const Value expected = json::loads(R"({
    "outer": {"items": [{"name": "n"}, 5, {"inner": {"ok": 2}}]},
    "kept": [[], {}, null, true, 1.5]
  })");
  EXPECT_EQ(detail::strip_credentials(in), expected);
}

TEST(StripCredentials, RedactsTextsThatHoldASecret) {
  struct Case {
    const char* text;
    bool secret;
  } cases[] = {
      {"https://user:pa55@db.example.com/x", true},
      {"connect postgres://:tok@host failed", true},
      {"Authorization: Bearer abc.def-ghi", true},
      {"header bearer\tXYZ", true},
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIB...", true},
      {"-----BEGIN OPENSSH PRIVATE KEY-----", true},
      {"https://db.example.com:5432/x", false},
      {"https://user@host/x", false},
      {"http://host/a:b@c", false},
      {"mail me at a@b.c", false},
      {"the bearer of bad news.", true},  // read as a token: better one line too many
      {"Bearer", false},
      {"-----BEGIN PUBLIC KEY-----", false},
      {"bear_count 3", false},
      // A password holding a raw "/", "?" or "#": user-info runs to the URL's last "@", as the
      // source-name display reads it.
      {"amqp://bot:ab/CANARY@mq.internal/vhost", true},
      {"broker amqp://bot:ab/CANARY@mq.internal/vhost down", true},
      {"http://user:pa?ss@host/feed", true},
      {"amqp://bot@mq.internal/vhost", false},
      {"amqp://mq.internal/vhost", false},
      {"https://host/path@v2?k=1", false},
      {"https://host/feed?mail=a@b.c", false},
      {"://host/x@y", false},  // no scheme, no URL
      // URLs run together are each read alone.
      {"amqp://h1/,amqp://bot:pw@h2/", true},
      {"https://proxy/?u=https://u:p@host", true},
      // Any armour line that begins a private key.
      {"-----BEGIN PGP PRIVATE KEY BLOCK-----\nlQOYBF...", true},
      {"-----BEGIN ENCRYPTED PRIVATE KEY-----", true},
      {"---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----", true},
      {"-----BEGIN PGP PUBLIC KEY BLOCK-----", false},
      {"-----BEGIN CERTIFICATE-----", false},
      // HTTP Basic: a token that decodes to "user:password".
      {"Authorization: Basic Ym90OkNBTkFSWQ==", true},
      {"basic\tdXNlcjpwYXNz", true},
      {"basic auth is enabled", false},
      {"Basic settings apply", false},
      {"a basic YWJj check", false},  // decodes, but to no user and password
      {"basic Bearer xyz", true},     // a word taken for a token hides nothing after it
      {"basic Basic dXNlcjpwYXNz", true},
      // Any run of white space between the armour's words.
      {"-----BEGIN  RSA PRIVATE KEY-----", true},
      {"-----BEGIN\tEC  PRIVATE\t KEY -----", true},
      {"-----BEGIN  PUBLIC KEY-----", false},
      // A scheme and one slash is a URL too: libcurl sends its user-info as a credential.
      {"http:/bot:CANARY@api.example.com/", true},
      {"feed http:/bot:CANARY@api.example.com/ down", true},
      {"http:/u:p:/q@h", true},
      {"http:/bot@api.example.com/", false},
      {"see C:/Users/bob@corp.example", false},
      // Before the first "/", every "@" closes user-info, whatever "#" or "?" the password holds,
      // even where libcurl would read the digits after the colon as a port.
      {"postgres://admin:2024#Winter@db.internal:5432/prod", true},
      {"http://user:12?ss@host/feed", true},
      {"https://u:2024?x@example.com/", true},
      {"http://localhost:8080?email=a@b.com", true},
      {"https://u:99999/x@h", true},
      {"amqp://bot:ab/x@mq.internal/vhost", true},
      // After it, the "@" stands in the path of a URL libcurl reads.
      {"http://localhost:8080/users/bob@corp.example", false},
      {"https://example.com/path?email=a@b.com", false},
      {"https://u:2024/x@example.com/", false},
  };
  // The report shows the .env flags and the deployed version the model would not see as
  // [REDACTED].
  for (const Case& c : cases) {
    Value out = detail::strip_credentials(Value(c.text));
    EXPECT_EQ(out, c.secret ? Value(std::string(credentials::REDACTED)) : Value(c.text)) << c.text;
    const std::string shown = c.secret ? std::string(credentials::REDACTED) : std::string(c.text);
    const Value flags = {{"PELLAM_FLAG", c.text}};
    EXPECT_EQ(report::format_kill_switches(flags), "## KILL SWITCHES\n- PELLAM_FLAG = " + shown)
        << c.text;
    const std::string report = report::format_report({{"version_deployed", c.text}}, {});
    EXPECT_NE(report.find("\n_Version deployed: " + shown + "_\n"), std::string::npos) << c.text;
  }
  // A key that holds such a text is dropped with its value.
  Value in = Value::object();
  in["https://u:p@host"] = 1;
  in["ok"] = 2;
  EXPECT_EQ(detail::strip_credentials(in), json::loads(R"({"ok": 2})"));
}

TEST(StripCredentials, AnswersOnMegabytesOfTokenCharacters) {
  // Text from the target may hold a token of any length; the secret test neither throws nor
  // backtracks over it, and a credential after such a run is still found.
  const std::string run(5'000'000, 'A');
  std::string spaced;
  for (int i = 0; i < 1'000'000; ++i) spaced += "a ";
  struct Case {
    std::string text;
    bool secret;
  } cases[] = {
      {"basic " + run + "=b", false},
      {"basic " + run + "===", false},
      {"basic " + run + "=b Bearer x", true},
      {"bearer" + std::string(5'000'000, ' ') + "!", false},
      {"-----BEGIN " + spaced + "PRIVATE KEY-----", false},
      {"-----BEGIN RSA PRIVATE" + std::string(5'000'000, ' ') + "KEY-----", true},
      {std::string(5'000'000, '-'), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(credentials::holds_secret(c.text), c.secret) << c.text.substr(0, 40);
    EXPECT_EQ(detail::strip_credentials(Value(c.text)) == Value(std::string(credentials::REDACTED)),
              c.secret)
        << c.text.substr(0, 40);
  }
}

TEST(StripCredentials, AnswersOnTenMegabytesOfURLShapes) {
  // Runs of what begins or closes a URL's parts, each about 10 MB: every URL in them is read
  // once, and a credential after such a run is still found.
  const auto run = [](std::string_view unit) {
    std::string out;
    while (out.size() < 10'000'000) out += unit;
    return out;
  };
  const std::string half_run = run("a:/ ").substr(0, 5'000'000);
  const std::string scheme_run(5'000'000, 'a');
  struct Case {
    std::string text;
    bool secret;
  } cases[] = {
      {run("a:/ "), false},
      {run("http:/ "), false},
      {run("a:/ ") + "http://u:p@h/", true},
      {run("x:/"), false},
      {run("u:p@"), false},
      {"http:/" + run("u:p@"), true},
      {half_run + scheme_run + "://x", false},
      {half_run + scheme_run + "://u:p@h", true},
      {run("@:/ :@/ "), false},
      {run("a:/x:/y@/ "), false},
      {run("a://"), false},
      {run("http://h/a:b@ "), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(credentials::holds_secret(c.text), c.secret) << c.text.substr(0, 40);
    EXPECT_EQ(detail::strip_credentials(Value(c.text)) == Value(std::string(credentials::REDACTED)),
              c.secret)
        << c.text.substr(0, 40);
  }
}

TEST(BuildContextBlob, AppendsPeriodAndAsOfAndLeavesTheRecordAlone) {
  const Value record = json::loads(R"({"a": 1, "nested": {"token": "t", "b": [1]}})");
  const Value before = record;
  Value blob = build_context_blob(record, {.period = "daily", .as_of = "2026-12-14T00:00:00Z"});
  EXPECT_EQ(
      json::dumps(blob),
      R"({"a": 1, "nested": {"b": [1]}, "period": "daily", "as_of": "2026-12-14T00:00:00Z"})");
  EXPECT_EQ(record, before);
  EXPECT_THROW(build_context_blob(Value::array(), {}), TypeError);
}

// --- analysis ---

struct Recorder {
  std::vector<std::pair<std::string, std::string>> calls;
  std::string reply;
  llm::LLMFn fn() {
    return [this](const std::string& system, const std::string& user) {
      calls.emplace_back(system, user);
      return reply;
    };
  }
};

TEST(Analyze, SendsTheUserMessageByteForByte) {
  const Value record = json::loads(fixture("scanner_output.json"));
  const Value before = record;
  Recorder llm;
  llm.reply = R"({"report_markdown": "ok", "diagnoses": [{"slug": "x", "priority": "P0"}]})";
  log::LogCapture capture;
  Value result = analyze(record, {.period = "daily",
                                  .as_of = "2026-12-14T21:30:00Z",
                                  .llm_fn = llm.fn(),
                                  .system_prompt = "SYSTEM"});
  ASSERT_EQ(llm.calls.size(), 1u);
  EXPECT_EQ(llm.calls[0].first, "SYSTEM");
  EXPECT_EQ(llm.calls[0].second, fixture("user_message.json"));
  EXPECT_EQ(record, before);
  EXPECT_EQ(json::dumps(result),
            R"({"report_markdown": "ok", "diagnoses": [{"slug": "x", "title": "x", )"
            R"("priority": "P0", "evidence_basis": "INFERRED"}], "qv_prompts": [], )"
            R"("llm_ok": true})");
  EXPECT_TRUE(capture.records().empty());
}

TEST(Analyze, NoCanarySecretReachesTheRequest) {
  const std::string canary = "CANARY-7f3a9c";
  const Value record = json::loads(R"({
    "status": {"exchange_api_key": ")" +
                                   canary + R"(", "note": "fine"},
    "kill_switches": {"BINANCE_SECRET": ")" +
                                   canary + R"(", "DRY_RUN": "1"},
    "log_health": {"recent": [
      "GET https://bot:)" + canary +
                                   R"(@feed.example.com/v1 -> 200",
      "sent Authorization: Bearer )" +
                                   canary + R"(",
      {"blob": "-----BEGIN PRIVATE KEY-----\n)" +
                                   canary + R"(\n-----END PRIVATE KEY-----"}
    ]},
    "sources": [{"name": "feed", "cookie": ")" +
                                   canary + R"("}],
    "file_knowledge": {"wallet/seed.txt": ")" +
                                   canary + R"(", "src/app.py": "h"},
    "deep": {"a": [{"b": {"Db_Password": ")" +
                                   canary + R"("}}]}
  })");
  Recorder llm;
  llm.reply = R"({"report_markdown": "ok"})";
  analyze(record, {.period = "daily", .as_of = "2026-12-14T00:00:00Z", .llm_fn = llm.fn()});
  ASSERT_EQ(llm.calls.size(), 1u);
  const std::string& message = llm.calls[0].second;
  EXPECT_EQ(message.find(canary), std::string::npos) << message;
  EXPECT_EQ(message.find("CANARY"), std::string::npos);
  for (const char* kept : {"\"note\": \"fine\"", "\"DRY_RUN\": \"1\"", "\"src/app.py\": \"h\"",
                           "\"name\": \"feed\""}) {
    EXPECT_NE(message.find(kept), std::string::npos) << kept;
  }
  EXPECT_EQ(llm.calls[0].first, KORVO_SYSTEM_PROMPT);
}

TEST(Analyze, SystemPromptChoice) {
  Recorder llm;
  const Value record = Value::object();
  analyze(record, {.period = "daily", .as_of = "t", .llm_fn = llm.fn()});
  analyze(record, {.period = "daily", .as_of = "t", .llm_fn = llm.fn(), .system_prompt = ""});
  ASSERT_EQ(llm.calls.size(), 2u);
  EXPECT_EQ(llm.calls[0].first, KORVO_SYSTEM_PROMPT);
  EXPECT_EQ(llm.calls[1].first, "");
  EXPECT_EQ(llm.calls[0].second, "{\n  \"period\": \"daily\",\n  \"as_of\": \"t\"\n}");
}

TEST(Analyze, AFailedCallGivesTheDegradedResultNamingTheErrorType) {
  struct Case {
    llm::LLMFn fn;
    const char* type;
    const char* log;
  } cases[] = {
      {[](const std::string&, const std::string&) -> std::string {
         throw llm::APITimeoutError("anthropic request timed out after 120 s");
       },
       "APITimeoutError", "Korvo: LLM call failed: anthropic request timed out after 120 s"},
      {[](const std::string&, const std::string&) -> std::string {
         throw llm::AuthenticationError("openai refused the API key (HTTP 401)", 401);
       },
       "AuthenticationError", "Korvo: LLM call failed: openai refused the API key (HTTP 401)"},
      {[](const std::string&, const std::string&) -> std::string { throw std::runtime_error(""); },
       "runtime_error", "Korvo: LLM call failed: "},
      {[](const std::string&, const std::string&) -> std::string { throw 42; }, "Exception",
       "Korvo: LLM call failed: "},
      {nullptr, "bad_function_call", nullptr},
  };
  for (const Case& c : cases) {
    log::LogCapture capture;
    Value result =
        analyze(json::loads(R"({"a": 1})"), {.period = "daily", .as_of = "t", .llm_fn = c.fn});
    const std::string expected_text =
        std::string("## URGENT\n- Veltrane analysis is DEGRADED: the LLM call was unavailable (") +
        c.type + "). Status data below is still valid; diagnoses were not generated this run.\n";
    EXPECT_EQ(json::dumps(result), json::dumps(Value{{"report_markdown", expected_text},
                                                     {"diagnoses", Value::array()},
                                                     {"qv_prompts", Value::array()},
                                                     {"llm_ok", false}}))
        << c.type;
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u) << c.type;
    EXPECT_EQ(records[0].level, log::Level::kError);
    EXPECT_EQ(records[0].logger, "veltrane.analyzer");
    if (c.log) EXPECT_EQ(records[0].message, c.log);
  }
}

TEST(Analyze, AnEmptyOrUnparseableReplyStillCountsAsAnswered) {
  for (const std::string reply : {std::string(), std::string("The system looks fine.")}) {
    Recorder llm;
    llm.reply = reply;
    log::LogCapture capture;
    Value result = analyze(Value::object(), {.period = "daily", .as_of = "t", .llm_fn = llm.fn()});
    EXPECT_EQ(result["report_markdown"], reply);
    EXPECT_EQ(result["diagnoses"], Value::array());
    EXPECT_EQ(result["qv_prompts"], Value::array());
    EXPECT_EQ(result["llm_ok"], true);
    EXPECT_EQ(capture.messages("veltrane.analyzer"), std::vector<std::string>{kWarning});
  }
}

}  // namespace
}  // namespace veltrane::analyzer
