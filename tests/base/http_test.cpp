/*
 * Tests the HTTP client's send against fake local servers and a listener that never answers:
 * statuses, headers and bodies in both directions, headers-only replies, per-wait and total
 * time-outs, failure kinds and their fixed words, header validation, and redirects that keep
 * credential headers on their origin. It also checks the URL helpers same_origin, origin_of,
 * is_loopback_host and percent_encode. Helpers build requests with generous or one-second waits
 * and turn a thrown RequestError into its Failure.
 */
#include "veltrane/base/http.h"

#include <gtest/gtest.h>

#include "support/fake_http_server.h"

namespace veltrane::http {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::SilentListener;

// Time-outs that no loopback answer comes near, however loaded the machine: an exchange meant
// to succeed never ends as a time-out. They cost nothing, since the answer ends the exchange.
Request patient(std::string url) {
  Request r;
  r.url = std::move(url);
  // Both the connect and the wait time-outs are set, so neither connecting nor any single wait can
  // end a successful exchange early; total_timeout is not touched here.
  r.connect_timeout = 60s;
  r.wait_timeout = 60s;
  return r;
}

// For peers that never answer in time (silent, or paused for far longer than this): the wait
// ends as a time-out after a second.
Request impatient(std::string url) {
  Request r = patient(std::move(url));
  // Only the wait is shortened; connecting keeps the minute allowed by patient.
  r.wait_timeout = 1s;
  return r;
}

// Returns the kind carried by a RequestError; a send that succeeds is recorded as a test failure
// and reported as kOther, while any other exception passes on to the test.
Failure failure_of(const Request& request) {
  try {
    send(request);
  } catch (const RequestError& e) {
    return e.failure();
  }
  ADD_FAILURE() << "no RequestError";
  return Failure::kOther;
}

TEST(HttpSend, ReturnsEveryStatusWithTheFinalHeadersAndBody) {
  FakeHttpServer server;
  for (int status : {200, 204, 401, 403, 404, 500}) {
    std::string path = "/s" + std::to_string(status);
    // Status 204 gets an empty body and the others "payload", so the body check also covers a
    // reply that has none.
    server.on(path, FakeResponse{.status = status,
                                 .headers = {{"X-Reply", "yes"}},
                                 .body = status == 204 ? "" : "payload"});
    Response r = send(patient(server.url(path)));
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.body, status == 204 ? "" : "payload") << status;
    // With no redirect, the response's url is the requested one.
    EXPECT_EQ(r.url, server.url(path));
    bool found = false;
    // Headers are scanned as name and value pairs, since the reply may carry others besides
    // X-Reply.
    for (const auto& [name, value] : r.headers) found |= (name == "X-Reply" && value == "yes");
    EXPECT_TRUE(found) << status;
  }
}

TEST(HttpSend, SendsMethodHeadersAndBody) {
  FakeHttpServer server;
  server.on("/post", FakeResponse{.status = 201});
  Request r = patient(server.url("/post?q=1"));
  r.method = "POST";
  // The third member marks X-Api-Key as a credential; it still reaches a same-origin server.
  r.headers = {{"Content-Type", "application/json"}, {"X-Api-Key", "k1", true}};
  r.body = std::string(5000, 'x');  // large enough that libcurl would otherwise ask to continue
  EXPECT_EQ(send(r).status, 201);
  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/post?q=1");
  EXPECT_EQ(got[0].body, std::string(5000, 'x'));
  EXPECT_EQ(got[0].header_values("x-api-key"), std::vector<std::string>{"k1"});
  EXPECT_EQ(got[0].header_values("content-type"), std::vector<std::string>{"application/json"});
  // No Expect header went out, so the body was sent without waiting for a continue reply.
  EXPECT_TRUE(got[0].header_values("expect").empty());
}

TEST(HttpSend, HeadersOnlyReturnsWithoutWaitingForTheBody) {
  FakeHttpServer server;
  server.on("/stall",
            FakeResponse{.status = 200, .body = "never sent", .stall_after_headers = true});
  Request r = patient(server.url("/stall"));
  r.headers_only = true;
  Response response = send(r);  // reading the body would end in a time-out
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "");

  // The same stalled reply without headers_only waits for the body and ends as a time-out after
  // the one-second wait.
  EXPECT_EQ(failure_of(impatient(server.url("/stall"))), Failure::kTimeout);
}

TEST(HttpSend, WaitTimeOutBoundsEachWaitNotTheWholeExchange) {
  FakeHttpServer server;
  // 35 pauses of 0.1 s: longer than the 3 s allowed in total, each far shorter than it, so that
  // only a peer stalled for nearly 3 s could make the exchange fail.
  const std::string body(35, 'x');
  server.on("/slow", FakeResponse{.status = 200, .body = body, .trickle_interval = 100ms});
  Request r = patient(server.url("/slow"));
  // Setting the limit just below the body's total duration is what separates a per-wait bound from
  // a bound on the whole exchange.
  r.wait_timeout = 3s;
  EXPECT_EQ(send(r).body, body);
}

TEST(HttpSend, ASilentPeerEndsTheWaitAtItsTimeOutNotWhenItSpeaks) {
  FakeHttpServer server;
  // The headers arrive at once, the body's one byte only after a minute. How close to its
  // time-out the wait ends is bench_http_wait's measure; here, that it ends as a time-out, no
  // sooner than the time-out and long before the peer speaks.
  constexpr auto kPeerPause = 60s;
  server.on("/slow", FakeResponse{.status = 200, .body = "a", .trickle_interval = kPeerPause});
  Request r = impatient(server.url("/slow"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_of(r), Failure::kTimeout);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, r.wait_timeout);
  // Ending well before the minute-long pause shows that the time-out, not the peer's byte, ended
  // the wait.
  EXPECT_LT(waited, kPeerPause);
}

TEST(HttpSend, FailuresWithoutAResponseHaveTheirOwnKind) {
  SilentListener silent;
  // A port taken as unused, so that connecting to it is refused and gives kConnect rather than a
  // time-out.
  const int closed = testing::unused_port();
  struct Case {
    std::string url;
    Failure failure;
  };
  const Case cases[] = {
      {silent.url("/"), Failure::kTimeout},
      {"http://127.0.0.1:" + std::to_string(closed) + "/", Failure::kConnect},
      {"ftp://127.0.0.1/file", Failure::kUnsupportedScheme},
      {"file:///etc/passwd", Failure::kUnsupportedScheme},
      {"http://", Failure::kInvalidUrl},
      {"127.0.0.1/feed", Failure::kInvalidUrl},  // no scheme is guessed
      {"localhost:" + std::to_string(closed) + "/", Failure::kInvalidUrl},
  };
  // Each case uses the one-second wait, which only the silent listener reaches.
  for (const Case& c : cases) EXPECT_EQ(failure_of(impatient(c.url)), c.failure) << c.url;
}

TEST(HttpSend, FailureWordsAreFixed) {
  // The fixed name of each failure kind, as failure_name returns it.
  const std::pair<Failure, const char*> words[] = {
      {Failure::kTimeout, "timeout"},        {Failure::kResolve, "dns_failed"},
      {Failure::kConnect, "connect_failed"}, {Failure::kConnectionBroken, "connection_broken"},
      {Failure::kTls, "tls_failed"},         {Failure::kUnsupportedScheme, "unsupported_scheme"},
      {Failure::kInvalidUrl, "invalid_url"}, {Failure::kInvalidHeader, "invalid_header"},
      {Failure::kOther, "request_failed"},
  };
  for (const auto& [failure, word] : words) {
    EXPECT_EQ(failure_name(failure), word);
    // A RequestError built from a failure alone carries that word as its message.
    EXPECT_STREQ(RequestError(failure).what(), word);
  }
}

TEST(HttpSend, IllegalHeaderValuesNeverReachTheWire) {
  FakeHttpServer server;
  server.on("/", FakeResponse{});
  const std::string values[] = {"a\r\nX-Injected: 1",
                                "a\nb",
                                "a\rb",
                                std::string("a\0b", 3),
                                "a\x01"
                                "b",
                                "a\x7f"};
  // Every value holds a CR, LF, NUL, 0x01 or 0x7F byte after a legal prefix, and each must fail as
  // kInvalidHeader.
  for (const std::string& value : values) {
    Request r = patient(server.url("/"));
    r.headers = {{"Authorization", "Bearer " + value, true}};
    EXPECT_EQ(failure_of(r), Failure::kInvalidHeader);
  }
  Request bad_name = patient(server.url("/"));
  bad_name.headers = {{"Bad Name", "v"}};
  EXPECT_EQ(failure_of(bad_name), Failure::kInvalidHeader);
  // The server saw no request at all, so each bad header was rejected before anything was sent.
  EXPECT_TRUE(server.requests().empty());

  // Tabs, spaces and bytes above ASCII are legal.
  Request fine = patient(server.url("/"));
  fine.headers = {{"X-Value", " a\tb \xc3\xa9"}};
  // A legal header still reaches the server, which answers the default FakeResponse with 200.
  EXPECT_EQ(send(fine).status, 200);
}

TEST(HttpSend, FollowsRedirectsAndKeepsCredentialsOnTheirOrigin) {
  FakeHttpServer origin;
  FakeHttpServer other;
  other.on("/landing", FakeResponse{.status = 200});
  origin.on("/final", FakeResponse{.status = 200});
  // A relative Location resolves against the origin's URL.
  origin.on("/relative", FakeResponse{.status = 302, .headers = {{"Location", "/final"}}});
  origin.on("/away", FakeResponse{.status = 301, .headers = {{"Location", other.url("/landing")}}});
  // The same server, named by the host localhost rather than its default host, counts as a
  // different origin, so the credential is dropped on this hop.
  origin.on(
      "/other-host",
      FakeResponse{.status = 307, .headers = {{"Location", origin.url("/final", "localhost")}}});
  other.on("/back", FakeResponse{.status = 302, .headers = {{"Location", origin.url("/final")}}});
  origin.on("/away-and-back",
            FakeResponse{.status = 302, .headers = {{"Location", other.url("/back")}}});

  // One request expected on a given server and path, and whether the credential header should be
  // on it.
  struct Hop {
    const FakeHttpServer* server;
    const char* path;
    bool credential;
  };
  struct Case {
    const char* start;
    std::vector<Hop> hops;
    std::string final_url;
  };
  const Case cases[] = {
      {"/relative",
       {{&origin, "/relative", true}, {&origin, "/final", true}},
       origin.url("/final")},
      {"/away", {{&origin, "/away", true}, {&other, "/landing", false}}, other.url("/landing")},
      {"/other-host",
       {{&origin, "/other-host", true}, {&origin, "/final", false}},
       origin.url("/final", "localhost")},
      // Once the exchange has left the origin, the credential stays behind even on return.
      {"/away-and-back",
       {{&origin, "/away-and-back", true}, {&other, "/back", false}, {&origin, "/final", false}},
       origin.url("/final")},
  };
  for (const Case& c : cases) {
    // Both servers' logs are emptied so that each case counts only its own hops.
    origin.clear_requests();
    other.clear_requests();
    Request r = patient(origin.url(c.start));
    r.headers = {{"X-Key", "k", /*credential=*/true}, {"X-Plain", "p"}};
    Response response = send(r);
    EXPECT_EQ(response.status, 200) << c.start;
    EXPECT_EQ(response.url, c.final_url) << c.start;
    // The total count matches the hops, so no hop was repeated or added.
    EXPECT_EQ(origin.requests().size() + other.requests().size(), c.hops.size()) << c.start;
    for (const Hop& hop : c.hops) {
      bool seen = false;
      for (const auto& req : hop.server->requests()) {
        if (req.path != hop.path) continue;
        seen = true;
        EXPECT_EQ(req.header_values("X-Key"),
                  hop.credential ? std::vector<std::string>{"k"} : std::vector<std::string>{})
            << c.start << " -> " << hop.path;
        // The plain header travels on every hop, wherever it goes.
        EXPECT_EQ(req.header_values("X-Plain"), std::vector<std::string>{"p"}) << c.start;
      }
      EXPECT_TRUE(seen) << c.start << " never reached " << hop.path;
    }
  }
}

TEST(HttpSend, RedirectToAnUnhandledSchemeFails) {
  FakeHttpServer server;
  server.on("/", FakeResponse{.status = 302, .headers = {{"Location", "ftp://127.0.0.1/x"}}});
  // Following a redirect to ftp fails the same way as requesting ftp directly.
  EXPECT_EQ(failure_of(patient(server.url("/"))), Failure::kUnsupportedScheme);
}

TEST(HttpSend, TooManyRedirectsReturnTheLastRedirect) {
  FakeHttpServer server;
  server.on("/loop", FakeResponse{.status = 302, .headers = {{"Location", "/loop"}}});
  Request r = patient(server.url("/loop"));
  r.max_redirects = 3;
  r.headers_only = true;
  // With max_redirects 3 the client follows three redirects, making four requests, and returns the
  // fourth 302 as the response instead of failing.
  EXPECT_EQ(send(r).status, 302);
  EXPECT_EQ(server.requests().size(), 4u);
}

// 301, 302 and 303 turn the POST into a GET without its body; 307 and 308 resend it as it was.
TEST(HttpSend, RedirectsAfterAPostKeepOrDropTheBodyByStatus) {
  struct Case {
    int status;
    const char* method;
    bool keeps_body;
  };
  const Case cases[] = {{301, "GET", false},
                        {302, "GET", false},
                        {303, "GET", false},
                        {307, "POST", true},
                        {308, "POST", true}};
  for (const Case& c : cases) {
    // A fresh server per case keeps requests() down to the two of that case.
    FakeHttpServer server;
    server.on("/start", FakeResponse{.status = c.status, .headers = {{"Location", "/next"}}});
    server.on("/next", FakeResponse{.status = 200});
    Request r = patient(server.url("/start"));
    r.method = "POST";
    r.body = "{\"a\": 1}";
    EXPECT_EQ(send(r).status, 200);
    auto got = server.requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].method, c.method) << c.status;
    EXPECT_EQ(got[1].body, c.keeps_body ? "{\"a\": 1}" : "") << c.status;
  }
}

TEST(SameOrigin, ComparesSchemeHostAndPort) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"https://api.example.com/v1", "https://api.example.com/v2?x=1", true},
      {"https://api.example.com/", "https://api.example.com:443/", true},
      {"http://api.example.com/", "http://API.Example.com:80/x", true},
      {"https://api.example.com/", "http://api.example.com/", false},
      {"https://api.example.com:8443/", "http://api.example.com:8443/", false},
      {"https://api.example.com/", "https://api.example.com:8443/", false},
      {"https://api.example.com/", "https://evil.example.com/", false},
      {"https://api.example.com/", "not a url", false},
  };
  // Origins compare the scheme, the host without regard to case, and the port with the scheme's
  // default filled in; text that does not parse matches nothing.
  for (const Case& c : cases)
    EXPECT_EQ(detail::same_origin(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(HttpSend, TotalTimeOutBoundsTheWholeExchange) {
  FakeHttpServer server;
  // Each byte arrives well within the wait time-out, the whole body well after the total one.
  server.on("/trickle", FakeResponse{.body = std::string(20, 'x'), .trickle_interval = 100ms});
  Request r = patient(server.url("/trickle"));
  // Twenty bytes at 100 ms each take about two seconds, four times the 500 ms allowed.
  r.total_timeout = 500ms;
  EXPECT_EQ(failure_of(r), Failure::kTimeout);

  // Without the total bound the same trickle finishes, since each gap is far within the
  // minute-long wait.
  r.total_timeout.reset();
  EXPECT_EQ(send(r).body, std::string(20, 'x'));

  // A peer that never answers is cut off by the total time-out too.
  SilentListener silent;
  Request stalled = patient(silent.url("/"));
  // The wait alone would allow a minute; the 300 ms total ends it first.
  stalled.wait_timeout = 60s;
  stalled.total_timeout = 300ms;
  EXPECT_EQ(failure_of(stalled), Failure::kTimeout);
}

TEST(OriginOf, LowerCasesAndFillsTheDefaultPort) {
  // Scheme and host come back lower-cased and the port as text, with 443 filled in for https.
  auto o = origin_of("HTTPS://API.Example.com/v1");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->scheme, "https");
  EXPECT_EQ(o->host, "api.example.com");
  EXPECT_EQ(o->port, "443");
  auto v6 = origin_of("http://[::1]:8080/x");
  ASSERT_TRUE(v6);
  // An IPv6 host is returned without its brackets.
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, "8080");
  EXPECT_FALSE(origin_of("not a url"));
}

TEST(IsLoopbackHost, OnlyHostsThatStayOnTheMachine) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"127.0.0.1", true},
      {"127.255.3.4", true},
      {"::1", true},
      {"128.0.0.1", false},
      {"127.0.0.256", false},
      {"127.0.0", false},
      {"127.0.0.1.evil.com", false},
      {"localhost.evil.com", false},
      {"evil-localhost", false},
      {"0.0.0.0", false},
      {"", false},
      {"127..0.1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
}

TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
  EXPECT_EQ(percent_encode("gemini-2.5_pro~x"), "gemini-2.5_pro~x");
  // Reserved and other bytes become %XX with upper-case hex, the slash included.
  EXPECT_EQ(percent_encode("models/a b:c?d#e%f"), "models%2Fa%20b%3Ac%3Fd%23e%25f");
  // Each byte of a multi-byte sequence is encoded on its own.
  EXPECT_EQ(percent_encode("\xc3\xa9"), "%C3%A9");
}

}  // namespace
}  // namespace veltrane::http
