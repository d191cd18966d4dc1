#pragma once
// The one HTTP client (libcurl): TLS verification on, http and https only, redirects followed
// here so that credentials never leave the origin they were meant for, and time-outs on the
// connection and on each wait for data, plus an optional bound on the whole exchange.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "veltrane/base/error.h"

namespace veltrane::http {

struct Header {
  std::string name;
  std::string value;
  // A credential goes only to the request's own origin (scheme, host, port): once a redirect
  // leaves it, the header is dropped for the rest of the exchange.
  bool credential = false;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers{};
  std::optional<std::string> body{};
  // Bounds name resolution, the TCP connection and the TLS handshake.
  std::chrono::milliseconds connect_timeout{15000};
  // Longest silence allowed once connected: no byte sent or received for this long fails.
  std::chrono::milliseconds wait_timeout{15000};
  // When given, the whole exchange (every redirect hop included) fails as kTimeout once this
  // long has passed, however steadily data flows.
  std::optional<std::chrono::milliseconds> total_timeout{};
  // Stop as soon as the final response's headers are in; its body is never read.
  bool headers_only = false;
  // Redirects followed before a redirect answer is returned as the final response.
  int max_redirects = 10;
};

struct Response {
  long status = 0;
  std::string url;                                           // where the final response came from
  std::vector<std::pair<std::string, std::string>> headers;  // of the final response, in order
  std::string body;                                          // empty in headers_only mode
};

// Why an exchange ended without a response.
enum class Failure {
  kTimeout,
  kResolve,
  kConnect,
  kConnectionBroken,
  kTls,
  kUnsupportedScheme,
  kInvalidUrl,
  kInvalidHeader,
  kOther,
};

// A short fixed word per failure: "timeout", "dns_failed", "connect_failed",
// "connection_broken", "tls_failed", "unsupported_scheme", "invalid_url", "invalid_header",
// "request_failed".
std::string_view failure_name(Failure failure);

// Whether the URL names its scheme: text before its first colon, without a "/" ("host/path" does
// not; a request cannot be built for it).
bool has_scheme(std::string_view url);

// Where a URL's user-info lies. This is the one rule for every reader that hides a URL's
// credentials or looks for them. The authority starts after the scheme's colon and any slashes
// (libcurl takes user-info after one, two or three). The user-info runs up to the last "@"
// before the next "/", whatever "?" or "#" stand before it: passwords hold such signs, and
// drivers such as libpq read them so. An "@" after that "/" stands in the path, unless libcurl
// cannot read the URL at all (a password holding a raw "/" makes such a URL): then everything up
// to the URL's last "@" counts.
struct UserInfo {
  std::size_t authority = 0;                 // where the authority starts
  std::size_t end = std::string_view::npos;  // the "@" that closes the user-info; npos: none
};
UserInfo user_info(std::string_view url);

// No response arrived. The message is the failure's word alone, so it never carries a URL or a
// header value.
class RequestError : public Error {
 public:
  explicit RequestError(Failure failure)
      : Error(std::string(failure_name(failure))), failure_(failure) {}
  const char* type_name() const noexcept override { return "RequestError"; }
  Failure failure() const noexcept { return failure_; }
  std::string_view kind() const noexcept { return failure_name(failure_); }

 private:
  Failure failure_;
};

// Performs the exchange. Any status code, error statuses included, comes back as a Response;
// RequestError when no response arrived. A header name that is not a token, or a value holding
// a control character other than tab (CR, LF and NUL included), fails as kInvalidHeader before
// anything is sent.
Response send(const Request& request);

struct Origin {
  std::string scheme, host, port;  // lower case; host without IPv6 brackets
  bool operator==(const Origin&) const = default;
};
// Scheme, host and port (the scheme's default port filled in) of an absolute URL; nullopt when
// it cannot be parsed.
std::optional<Origin> origin_of(std::string_view url);

// "localhost", an IPv4 address in 127.0.0.0/8 (dotted quad) and ::1: hosts that plain http may
// reach without leaving the machine. Case-insensitive; IPv6 without brackets.
bool is_loopback_host(std::string_view host);

// Every byte outside A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex): safe as one path segment.
std::string percent_encode(std::string_view text);

namespace detail {
// Scheme, host and port (default port filled in) compare equal; false when either URL cannot
// be parsed.
bool same_origin(std::string_view a, std::string_view b);
}  // namespace detail

}  // namespace veltrane::http
