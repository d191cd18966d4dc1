#include "veltrane/adapters/generic.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/fake_http_server.h"
#include "veltrane/base/log.h"

namespace veltrane::adapters {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;

constexpr char kKeyVar[] = "VELTRANE_TEST_SOURCE_KEY";

struct SpecFields {
  std::optional<std::string> name{};
  std::optional<std::string> url{};
  std::optional<std::string> key_env{};
  std::optional<bool> enabled{};
};

config::SourceSpec spec(const SpecFields& f) {
  toml::table t;
  if (f.name) t.insert("name", *f.name);
  if (f.url) t.insert("url", *f.url);
  if (f.key_env) t.insert("key_env", *f.key_env);
  if (f.enabled) t.insert("enabled", *f.enabled);
  return config::SourceSpec(t);
}

struct ProbeRun {
  std::vector<Value> records;
  std::vector<std::string> log;
};

// The default time-out is one no loopback answer misses, however loaded the machine; only a peer
// that never answers waits it out, and that case passes a short one.
ProbeRun probe(std::vector<config::SourceSpec> sources, std::int64_t timeout_seconds = 60) {
  log::LogCapture capture;
  GenericHttpSourceHealth provider(std::move(sources), {.timeout = timeout_seconds});
  ProbeRun run;
  run.records = provider.probe_all();
  run.log = capture.messages("veltrane.adapters.generic");
  return run;
}

class GenericHttpSourceHealthTest : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv(kKeyVar); }
  void TearDown() override { ::unsetenv(kKeyVar); }
  FakeHttpServer server;
};

TEST_F(GenericHttpSourceHealthTest, EveryAnswerMapsToItsRecordAndLogLine) {
  FakeHttpServer target;
  target.on("/", FakeResponse{.status = 200});
  server.on("/200", FakeResponse{.status = 200, .body = "ignored"});
  server.on("/204", FakeResponse{.status = 204});
  server.on("/401", FakeResponse{.status = 401});
  server.on("/403", FakeResponse{.status = 403});
  server.on("/404", FakeResponse{.status = 404});
  server.on("/500", FakeResponse{.status = 500});
  server.on("/moved", FakeResponse{.status = 302, .headers = {{"Location", "/200"}}});
  server.on("/elsewhere", FakeResponse{.status = 301, .headers = {{"Location", target.url("/")}}});
  server.on("/moved-to-404", FakeResponse{.status = 307, .headers = {{"Location", "/404"}}});
  server.on("/loop", FakeResponse{.status = 302, .headers = {{"Location", "/loop"}}});
  server.on("/stall", FakeResponse{.status = 200, .body = "slow", .stall_after_headers = true});
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::unused_port()) + "/";

  struct Case {
    std::string path_or_url;
    const char* status;
    Value http;
    const char* detail;
  };
  const Case cases[] = {
      {"/200", "ok", 200, "ok"},
      {"/204", "ok", 204, "ok"},
      {"/401", "auth_fail", 401, "http 401"},
      {"/403", "auth_fail", 403, "http 403"},
      {"/404", "error", 404, "http 404"},
      {"/500", "error", 500, "http 500"},
      {"/moved", "ok", 200, "ok"},
      {"/elsewhere", "ok", 200, "ok"},
      {"/moved-to-404", "error", 404, "http 404"},
      {"/loop", "error", 302, "http 302"},
      {"/stall", "ok", 200, "ok"},
      {closed, "error", nullptr, "connect_failed"},
      {"ftp://127.0.0.1/feed", "error", nullptr, "unsupported_scheme"},
  };
  const auto source = [&](const Case& c) {
    std::string url = c.path_or_url.front() == '/' ? server.url(c.path_or_url) : c.path_or_url;
    return spec({.name = "feed" + c.path_or_url, .url = url});
  };
  const auto expect_answer = [](const ProbeRun& run, std::size_t i, const Case& c) {
    const std::string name = "feed" + c.path_or_url;
    Value expected = {{"name", name}, {"status", c.status}, {"http", c.http}, {"detail", c.detail}};
    EXPECT_EQ(run.records[i].dump(), expected.dump());
    EXPECT_EQ(run.log[i], "SOURCE_HEALTH: " + name + " status=" + c.status + " http=" +
                              (c.http.is_null() ? "None" : c.http.dump()) + " detail=" + c.detail);
  };
  std::vector<config::SourceSpec> sources;
  for (const Case& c : cases) sources.push_back(source(c));
  ProbeRun run = probe(sources);
  ASSERT_EQ(run.records.size(), std::size(cases));
  ASSERT_EQ(run.log.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) expect_answer(run, i, cases[i]);

  // A peer that accepts the connection and never answers is cut off by the time-out.
  testing::SilentListener silent;
  const Case never{silent.url("/"), "error", nullptr, "timeout"};
  ProbeRun cut_off = probe({source(never)}, /*timeout_seconds=*/1);
  ASSERT_EQ(cut_off.records.size(), 1u);
  ASSERT_EQ(cut_off.log.size(), 1u);
  expect_answer(cut_off, 0, never);
}

TEST_F(GenericHttpSourceHealthTest, SourcesThatAreNotContacted) {
  server.on("/", FakeResponse{.status = 200});
  const std::string url = server.url("/");
  struct Case {
    const char* what;
    SpecFields fields;
    std::optional<std::string> key;  // value of the key variable; nullopt leaves it unset
    Value record;
  };
  const Case cases[] = {
      {"disabled, nothing else",
       {.enabled = false},
       std::nullopt,
       {{"name", "unknown"},
        {"status", "disabled"},
        {"http", nullptr},
        {"detail", "disabled via config"}}},
      {"disabled with a missing key",
       {.name = "feed", .url = url, .key_env = kKeyVar, .enabled = false},
       std::nullopt,
       {{"name", "feed"},
        {"status", "disabled"},
        {"http", nullptr},
        {"detail", "disabled via config"}}},
      {"key variable unset",
       {.name = "feed", .url = url, .key_env = kKeyVar},
       std::nullopt,
       {{"name", "feed"},
        {"status", "no_key"},
        {"http", nullptr},
        {"detail", std::string("env ") + kKeyVar + " unset"}}},
      {"key variable empty",
       {.name = "feed", .url = url, .key_env = kKeyVar},
       "",
       {{"name", "feed"},
        {"status", "no_key"},
        {"http", nullptr},
        {"detail", std::string("env ") + kKeyVar + " unset"}}},
      {"key checked before the URL",
       {.name = "feed", .key_env = kKeyVar},
       std::nullopt,
       {{"name", "feed"},
        {"status", "no_key"},
        {"http", nullptr},
        {"detail", std::string("env ") + kKeyVar + " unset"}}},
      {"no URL",
       {.name = "feed"},
       std::nullopt,
       {{"name", "feed"}, {"status", "error"}, {"http", nullptr}, {"detail", "no url configured"}}},
      {"nothing configured",
       {},
       std::nullopt,
       {{"name", "unknown"},
        {"status", "error"},
        {"http", nullptr},
        {"detail", "no url configured"}}},
  };
  for (const Case& c : cases) {
    if (c.key) {
      ::setenv(kKeyVar, c.key->c_str(), 1);
    } else {
      ::unsetenv(kKeyVar);
    }
    ProbeRun run = probe({spec(c.fields)});
    ASSERT_EQ(run.records.size(), 1u) << c.what;
    EXPECT_EQ(run.records[0].dump(), c.record.dump()) << c.what;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(GenericHttpSourceHealthTest, LogLinesOfADisabledAndAHealthySource) {
  server.on("/", FakeResponse{.status = 200});
  ProbeRun run = probe(
      {spec({.name = "feed", .enabled = false}), spec({.name = "feed", .url = server.url("/")})});
  EXPECT_EQ(run.log, (std::vector<std::string>{
                         "SOURCE_HEALTH: feed status=disabled http=None detail=disabled via config",
                         "SOURCE_HEALTH: feed status=ok http=200 detail=ok",
                     }));
}

TEST_F(GenericHttpSourceHealthTest, NoSourcesProbeNothingAndLogNothing) {
  ProbeRun run = probe({});
  EXPECT_TRUE(run.records.empty());
  EXPECT_TRUE(run.log.empty());
}

TEST_F(GenericHttpSourceHealthTest, SendsTheKeyAsOneBearerHeaderExactlyAsRead) {
  server.on("/", FakeResponse{.status = 200});
  ::setenv(kKeyVar, " s3cr3t key", 1);  // not trimmed: the leading space survives
  probe({spec({.name = "with key", .url = server.url("/"), .key_env = kKeyVar}),
         spec({.name = "without key", .url = server.url("/")})});
  auto got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].header_values("Authorization"), std::vector<std::string>{"Bearer  s3cr3t key"});
  EXPECT_TRUE(got[1].header_values("Authorization").empty());
  // Apart from Authorization, both requests carry the same headers: the probe adds nothing else.
  auto without_auth = got[0].headers;
  std::erase_if(without_auth, [](const auto& h) { return h.first == "Authorization"; });
  EXPECT_EQ(without_auth, got[1].headers);
}

TEST_F(GenericHttpSourceHealthTest, TheKeyStaysWithItsOriginAcrossRedirects) {
  FakeHttpServer other;
  other.on("/", FakeResponse{.status = 200});
  server.on("/", FakeResponse{.status = 302, .headers = {{"Location", other.url("/")}}});
  ::setenv(kKeyVar, "k", 1);
  ProbeRun run = probe({spec({.name = "feed", .url = server.url("/"), .key_env = kKeyVar})});
  EXPECT_EQ(run.records[0]["status"], "ok");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header_values("Authorization"),
            std::vector<std::string>{"Bearer k"});
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_TRUE(other.requests()[0].header_values("Authorization").empty());
}

TEST_F(GenericHttpSourceHealthTest, AKeyThatIsNotALegalHeaderValueIsNeverSent) {
  server.on("/", FakeResponse{.status = 200});
  for (const char* key : {"abc\r\nX-Evil: 1", "abc\ndef", "abc\r"}) {
    ::setenv(kKeyVar, key, 1);
    ProbeRun run = probe({spec({.name = "feed", .url = server.url("/"), .key_env = kKeyVar})});
    Value expected = {
        {"name", "feed"}, {"status", "error"}, {"http", nullptr}, {"detail", "invalid_header"}};
    EXPECT_EQ(run.records[0].dump(), expected.dump());
    EXPECT_EQ(run.log[0].find("abc"), std::string::npos);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(GenericHttpSourceHealthTest, AUrlStandingInForTheNameLosesItsCredentials) {
  server.on("/feed", FakeResponse{.status = 200});
  const std::string port = std::to_string(server.port());
  ProbeRun run = probe({
      spec({.url = server.url("/feed")}),
      spec({.url = "http://user:pw@127.0.0.1:" + port + "/feed?token=t0p#frag"}),
      spec({.name = "named", .url = server.url("/feed?token=t0p")}),
      spec({.url = "http:/user:pw@127.0.0.1:" + port + "/feed"}),
      spec({.url = "http:///user:pw@127.0.0.1:" + port + "/feed"}),
  });
  EXPECT_EQ(run.records[0]["name"], server.url("/feed"));
  EXPECT_EQ(run.records[1]["name"], "http://127.0.0.1:" + port + "/feed");
  EXPECT_EQ(run.records[2]["name"], "named");
  EXPECT_EQ(run.records[3]["name"], "http:/127.0.0.1:" + port + "/feed");
  EXPECT_EQ(run.records[4]["name"], "http:///127.0.0.1:" + port + "/feed");
  for (const std::string& line : run.log) {
    EXPECT_EQ(line.find("pw"), std::string::npos) << line;
    EXPECT_EQ(line.find("t0p"), std::string::npos) << line;
  }
}

TEST(UrlForDisplay, DropsUserInfoQueryAndFragment) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://api.example.com/v1/feed", "https://api.example.com/v1/feed"},
      {"https://user:pass@api.example.com:8443/x?apikey=1#top", "https://api.example.com:8443/x"},
      {"https://token@api.example.com", "https://api.example.com"},
      {"https://a@b@host/p", "https://host/p"},
      {"https://host/path@v2?k=1", "https://host/path@v2"},
      {"host/path?key=1", "host/path"},
      // libcurl takes user-info after one, two or three slashes alike.
      {"http:/user:pw@host/p", "http:/host/p"},
      {"http:///user:pw@host/p", "http:///host/p"},
      {"https://user:pw@host", "https://host"},
      {"https://user:pw@host#frag@x", "https://x"},
      // Not a URL libcurl sends, but still logged under the naming rule.
      {"user:pw@host/feed", "user:host/feed"},
      // A password holding "/", "?" or "#" makes a URL libcurl cannot read; it goes all the same.
      {"http://user:pa/ss@host/", "http://host/"},
      {"amqp://bot:ab/CANARY@mq.internal/vhost", "amqp://mq.internal/vhost"},
      {"http://user:pa?ss@host/feed?k=1", "http://host/feed"},
      {"http://user:pa#ss@host/feed", "http://host/feed"},
      {"https://u:p/a?s#s@host:8443/x@y?k=v@w", "https://w"},
      {"https://host/feed?mail=a@b.c", "https://host/feed"},
      // Digits after the colon would make a port for libcurl; the password goes all the same.
      {"postgres://admin:2024#Winter@db.internal:5432/prod", "postgres://db.internal:5432/prod"},
      {"http://user:12?ss@host/feed", "http://host/feed"},
      {"https://u:2024/x@example.com/", "https://u:2024/x@example.com/"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(detail::url_for_display(url), shown) << url;
}

TEST_F(GenericHttpSourceHealthTest, APasswordHoldingASlashNeverReachesTheNameOrTheLog) {
  server.on("/", FakeResponse{.status = 200});
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  ProbeRun run = probe({spec({.url = "http://user:pa/ss@" + host + "/"}),
                        spec({.url = "http://user:pa?ss@" + host + "/"})});
  ASSERT_EQ(run.records.size(), 2u);
  for (const Value& r : run.records) {
    EXPECT_EQ(r["name"], "http://" + host + "/");
    EXPECT_EQ(r.dump().find("ss"), std::string::npos) << r.dump();
  }
  for (const std::string& line : run.log) EXPECT_EQ(line.find("ss"), std::string::npos) << line;
}

TEST_F(GenericHttpSourceHealthTest, AUrlWithoutSchemeKeepsTheConfiguredNameAndTheOthersGoOn) {
  server.on("/", FakeResponse{.status = 200});
  ProbeRun run = probe({
      spec({.url = "127.0.0.1/feed"}),
      spec({.name = "bare", .url = "example.com/feed"}),
      spec({.name = "good", .url = server.url("/")}),
  });
  ASSERT_EQ(run.records.size(), 3u);
  EXPECT_EQ(run.records[0].dump(),
            Value({{"name", ""}, {"status", "error"}, {"http", nullptr}, {"detail", "invalid_url"}})
                .dump());
  EXPECT_EQ(run.records[1]["name"], "bare");
  EXPECT_EQ(run.records[1]["detail"], "invalid_url");
  EXPECT_EQ(run.records[2]["status"], "ok");
  EXPECT_EQ(run.log[0], "SOURCE_HEALTH:  status=error http=None detail=invalid_url");
}

}  // namespace
}  // namespace veltrane::adapters
