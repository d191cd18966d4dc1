/*
 * Sends one HTTP request through libcurl and follows redirects itself, one hop at a time, instead
 * of letting libcurl follow them. send checks the headers, then loops: check_url, a header list
 * that leaves out credential headers once a hop has left the first URL's origin, a reset and
 * configured easy handle, and perform. perform drives the easy handle on a multi handle so the
 * wait time-out can be checked often. Callbacks fill a fresh Hop per hop with headers, body,
 * Location and activity times. A followed redirect goes through resolve_location and may turn into
 * a body-less GET. The URL helpers (origin_of, is_loopback_host, percent_encode, has_scheme,
 * user_info) share the CURLU handling.
 */
#include "veltrane/base/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "veltrane/base/text.h"

namespace veltrane::http {

namespace {

using Clock = std::chrono::steady_clock;

// Runs curl_global_init at most once per process, even when the first sends start on several
// threads at once.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// These deleters let unique_ptr free each libcurl handle on every exit path, throws included.
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Letters, digits and the listed symbols are the characters a header name token may use.
bool is_token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// An empty name is rejected as well as any name holding a character outside the token set.
bool valid_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return is_token_char(static_cast<unsigned char>(c));
  });
}

// Field values are visible characters, spaces, tabs and obs-text; a CR or LF would let the
// value write headers of its own.
bool valid_value(std::string_view value) {
  // An empty value passes. For "a\r\nX: y" the check fails at '\r' (0x0d is below 0x20). Bytes
  // from 0x80 up pass as obs-text.
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

// The absolute URL a Location header points to, resolved against the URL that answered.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, UrlDeleter> h(curl_url());
  if (!h || curl_url_set(h.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(h.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
          CURLUE_OK) {
    return std::nullopt;
  }
  char* out = nullptr;
  if (curl_url_get(h.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) return std::nullopt;
  std::string resolved(out);
  curl_free(out);
  return resolved;
}

// ASCII case-insensitive comparison; strings of different lengths never match.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// libcurl would guess a scheme for "host/path"; only an explicit http or https URL is sent.
void check_url(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> h(curl_url());
  if (!h) throw RequestError(Failure::kOther);
  if (curl_url_set(h.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    throw RequestError(Failure::kInvalidUrl);
  }
  char* scheme = nullptr;
  if (curl_url_get(h.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK)
    throw RequestError(Failure::kInvalidUrl);
  const std::string lower = text::ascii_lower(scheme);
  curl_free(scheme);
  if (lower != "http" && lower != "https") throw RequestError(Failure::kUnsupportedScheme);
}

// Any code not listed becomes kOther, including CURLE_WRITE_ERROR and CURLE_ABORTED_BY_CALLBACK.
// send handles both of those before calling this.
Failure classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return Failure::kTimeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Failure::kResolve;
    case CURLE_COULDNT_CONNECT:
      return Failure::kConnect;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_BAD_CONTENT_ENCODING:
      return Failure::kConnectionBroken;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return Failure::kTls;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Failure::kUnsupportedScheme;
    case CURLE_URL_MALFORMAT:
      return Failure::kInvalidUrl;
    default:
      return Failure::kOther;
  }
}

// 300 and 304 are never followed, since they carry no URL to go to.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Header lines arrive with their CR LF, so only the end also drops CR and LF.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// State of one hop, shared with libcurl's callbacks.
struct Hop {
  // on_header reads the response code through this handle.
  CURL* easy = nullptr;
  bool headers_only = false;
  bool may_redirect = false;
  // The longest silence allowed once connected; before that only the connect time-out applies.
  std::chrono::milliseconds wait_timeout{0};

  bool connected = false;
  Clock::time_point last_activity = Clock::now();
  // Upload progress counts as activity only when the uploaded count changes.
  curl_off_t last_ulnow = 0;
  // Once set it stays set, so send can tell this abort from others.
  bool waited_too_long = false;

  // Set once the headers of a non-interim response are complete and the body is not wanted.
  bool stopped_after_headers = false;
  std::optional<std::string> location;  // of the final response, when it has one
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  void touch() { last_activity = Clock::now(); }
};

// libcurl calls this once the connection stands, just before the request goes out, which starts
// the silence clock.
int on_prereq(void* clientp, char*, char*, int, int) {
  auto* hop = static_cast<Hop*>(clientp);
  hop->connected = true;
  hop->touch();
  return CURL_PREREQFUNC_OK;
}

bool waited_too_long(Hop& hop);

// A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK.
int on_progress(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* hop = static_cast<Hop*>(clientp);
  if (ulnow != hop->last_ulnow) {
    hop->last_ulnow = ulnow;
    hop->touch();
  }
  return waited_too_long(*hop) ? 1 : 0;
}

// Called once per header line, the status line and the closing blank line included.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* hop = static_cast<Hop*>(userdata);
  hop->touch();
  std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    hop->headers.clear();  // a new response begins (after an interim 1xx one)
    hop->location.reset();
    return n;
  }
  // A line empty after trimming is the blank line that ends a response's headers.
  std::string_view content = trim(line);
  if (!content.empty()) {
    std::size_t colon = content.find(':');
    if (colon != std::string_view::npos) {
      // Name and value are both trimmed. A line without a colon is dropped. A later non-empty
      // Location replaces an earlier one.
      auto& [name, value] = hop->headers.emplace_back(std::string(trim(content.substr(0, colon))),
                                                      std::string(trim(content.substr(colon + 1))));
      if (iequals(name, "Location") && !value.empty()) hop->location = value;
    }
    return n;
  }
  // Headers are complete, so the status can be read here to decide whether the body is wanted.
  long status = 0;
  curl_easy_getinfo(hop->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return n;  // interim response: the real one follows
  // A redirect that will be followed has nothing to say in its body.
  bool follow = hop->may_redirect && is_redirect(status) && hop->location;
  if (hop->headers_only || follow) {
    hop->stopped_after_headers = true;
    // Returning fewer bytes than given makes libcurl end with CURLE_WRITE_ERROR, which send
    // accepts when stopped_after_headers is set.
    return 0;  // ends the transfer; recognised below as a deliberate stop
  }
  return n;
}

// The whole body is collected in memory, chunk after chunk.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* hop = static_cast<Hop*>(userdata);
  hop->touch();
  hop->body.append(data, size * count);
  return size * count;
}

// libcurl calls the progress callback only about once a second while nothing moves, so the
// transfer runs on a multi handle that wakes at least this often to check the wait time-out.
constexpr int kWakeMs = 25;

// With a wait_timeout of 5000 ms, activity last seen 5001 ms ago sets the flag. It is never set
// before the connection stands.
bool waited_too_long(Hop& hop) {
  if (hop.connected && Clock::now() - hop.last_activity > hop.wait_timeout)
    hop.waited_too_long = true;
  return hop.waited_too_long;
}

// Runs the single easy handle to completion and returns libcurl's result for it.
CURLcode perform(CURL* easy, Hop& hop) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  // A multi handle that cannot be made or joined is reported as CURLE_OUT_OF_MEMORY, which
  // classify maps to kOther.
  if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
    // No transfer running means done; the result comes from the handle's DONE message.
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      break;
    }
    // Checked between polls, so a silent connection is caught within about kWakeMs, not only when
    // the progress callback runs.
    if (waited_too_long(hop)) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    // Waits up to kWakeMs, returning early on socket activity.
    if (curl_multi_poll(multi.get(), nullptr, 0, kWakeMs, nullptr) != CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
  }
  // The easy handle leaves the multi handle so send can reset it and use it for the next hop.
  curl_multi_remove_handle(multi.get(), easy);
  return result;
}

}  // namespace

// Returns a fixed name for each failure; kOther gives "request_failed".
std::string_view failure_name(Failure failure) {
  switch (failure) {
    case Failure::kTimeout:
      return "timeout";
    case Failure::kResolve:
      return "dns_failed";
    case Failure::kConnect:
      return "connect_failed";
    case Failure::kConnectionBroken:
      return "connection_broken";
    case Failure::kTls:
      return "tls_failed";
    case Failure::kUnsupportedScheme:
      return "unsupported_scheme";
    case Failure::kInvalidUrl:
      return "invalid_url";
    case Failure::kInvalidHeader:
      return "invalid_header";
    case Failure::kOther:
      break;
  }
  return "request_failed";
}

std::optional<Origin> origin_of(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> h(curl_url());
  if (!h) return std::nullopt;
  std::string text(url);
  if (curl_url_set(h.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  Origin origin;
  auto part = [&](CURLUPart which, unsigned flags, std::string& out) {
    char* value = nullptr;
    if (curl_url_get(h.get(), which, &value, flags) != CURLUE_OK) return false;
    out = text::ascii_lower(value);
    curl_free(value);
    return true;
  };
  if (!part(CURLUPART_SCHEME, 0, origin.scheme) || !part(CURLUPART_HOST, 0, origin.host) ||
      !part(CURLUPART_PORT, CURLU_DEFAULT_PORT, origin.port)) {
    return std::nullopt;
  }
  if (origin.host.size() >= 2 && origin.host.front() == '[' && origin.host.back() == ']') {
    origin.host = origin.host.substr(1, origin.host.size() - 2);
  }
  return origin;
}

bool is_loopback_host(std::string_view host) {
  const std::string lower = text::ascii_lower(host);
  if (lower == "localhost" || lower == "::1") return true;
  // Dotted quad whose first part is 127.
  int parts = 0;
  std::size_t pos = 0;
  while (pos <= lower.size()) {
    std::size_t dot = lower.find('.', pos);
    std::string_view part = std::string_view(lower).substr(
        pos, dot == std::string::npos ? std::string::npos : dot - pos);
    if (part.empty() || part.size() > 3 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    // At most three digits, so stoi cannot overflow here.
    const int value = std::stoi(std::string(part));
    if (value > 255 || (parts == 0 && value != 127)) return false;
    ++parts;
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  return parts == 4;
}

// Only RFC 3986 unreserved characters are kept. Every other byte becomes %XX in upper case, each
// byte of a multi-byte UTF-8 character on its own: "a b/é" gives "a%20b%2F%C3%A9".
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

namespace {

// Whether libcurl can read `url` (any scheme).
bool libcurl_parses(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> h(curl_url());
  if (!h) return false;
  const std::string text(url);
  return curl_url_set(h.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
}

}  // namespace

bool has_scheme(std::string_view url) {
  const std::size_t colon = url.find(':');
  return colon != std::string_view::npos && colon > 0 &&
         url.substr(0, colon).find('/') == std::string_view::npos;
}

UserInfo user_info(std::string_view url) {
  UserInfo out;
  out.authority = has_scheme(url) ? url.find(':') + 1 : 0;
  while (out.authority < url.size() && url[out.authority] == '/') ++out.authority;
  const std::string_view rest = url.substr(out.authority);
  const std::size_t slash = rest.find('/');
  // rfind picks the last '@' before the first slash, so an '@' inside the user part stays with it.
  std::size_t at = rest.substr(0, slash).rfind('@');
  // An "@" after the first "/" stands in the path, unless libcurl cannot read the URL at all.
  if (slash != std::string_view::npos) {
    const std::size_t last = rest.rfind('@');
    // Only when libcurl rejects the URL is an '@' past the first slash taken as the end of the
    // user part.
    if (last != std::string_view::npos && last > slash && !libcurl_parses(url)) at = last;
  }
  if (at != std::string_view::npos) out.end = out.authority + at;
  return out;
}

namespace detail {

// A URL that does not parse is never of the same origin as anything.
bool same_origin(std::string_view a, std::string_view b) {
  auto oa = origin_of(a);
  auto ob = origin_of(b);
  return oa && ob && *oa == *ob;
}

}  // namespace detail

Response send(const Request& request) {
  // Every header is checked before any handle is made or any byte is sent.
  for (const Header& h : request.headers) {
    if (!valid_name(h.name) || !valid_value(h.value)) throw RequestError(Failure::kInvalidHeader);
  }
  global_init();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) throw RequestError(Failure::kOther);

  // At least 1 ms, since 0 would leave libcurl on its own default connect time-out.
  const long connect_ms = std::max<long>(1, static_cast<long>(request.connect_timeout.count()));
  std::string url = request.url;
  std::string method = request.method;
  // Copies, because a redirect may change the URL, method and body.
  std::optional<std::string> body = request.body;
  // Once a hop leaves the first URL's origin this stays false, even if a later redirect comes
  // back.
  bool on_origin = true;
  std::optional<Clock::time_point> deadline;
  // One deadline for the whole request, shared by every hop.
  if (request.total_timeout) deadline = Clock::now() + *request.total_timeout;

  // may_redirect turns false once max_redirects hops have been followed, so the last redirect
  // response is returned as it is.
  for (int redirects = 0;; ++redirects) {
    check_url(url);
    if (on_origin && url != request.url) on_origin = detail::same_origin(request.url, url);

    std::unique_ptr<curl_slist, SlistDeleter> list;
    // When the append fails, the old list is still owned and freed. release comes before reset so
    // a returned head equal to the old one is not freed.
    auto add = [&](const std::string& line) {
      curl_slist* next = curl_slist_append(list.get(), line.c_str());
      if (!next) throw RequestError(Failure::kOther);
      list.release();
      list.reset(next);
    };
    for (const Header& h : request.headers) {
      // Credential headers go only to hops on the first URL's origin.
      if (h.credential && !on_origin) continue;
      // "Name;" is libcurl's spelling of a header with an empty value.
      add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    // An empty "Expect:" stops libcurl from adding its own Expect header to a request with a body.
    if (body) add("Expect:");

    Hop hop;
    hop.easy = easy.get();
    hop.headers_only = request.headers_only;
    hop.may_redirect = redirects < request.max_redirects;
    hop.wait_timeout = request.wait_timeout;

    CURL* h = easy.get();
    // Clears the previous hop's options, including its pointers to the old Hop and header list.
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Redirects are followed by this loop, which decides on credential headers and method changes.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    if (deadline) {
      // Rounded up: a hop never gets less than what is left, and only a passed deadline fails.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      // A deadline that passes between hops fails here without sending. With 0.4 ms left, the
      // ceiling gives 1 ms.
      if (left <= 0) throw RequestError(Failure::kTimeout);
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    }
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_prereq);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &hop);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &hop);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    if (method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      // NOBODY is libcurl's way of sending HEAD.
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      // libcurl reads the body from this buffer, which the local copy keeps alive until perform
      // returns.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
      // POSTFIELDS makes the request a POST, so any other method, PUT for one, is set again.
      if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    CURLcode rc = perform(h, hop);
    // The deliberate stop in on_header ends as CURLE_WRITE_ERROR and counts as success.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && hop.stopped_after_headers)) {
      // Both the progress callback and perform's own check abort with CURLE_ABORTED_BY_CALLBACK;
      // the flag marks a wait time-out.
      if (rc == CURLE_ABORTED_BY_CALLBACK && hop.waited_too_long)
        throw RequestError(Failure::kTimeout);
      throw RequestError(classify(rc));
    }

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // This is the same test on_header used to stop early, so the body of a followed redirect was
    // never read.
    if (hop.may_redirect && is_redirect(status) && hop.location) {
      std::optional<std::string> next = resolve_location(url, *hop.location);
      if (!next) throw RequestError(Failure::kInvalidUrl);
      url = *next;
      // As browsers do: 303 always, and 301/302 after a POST, turn into a GET without a body.
      if ((status == 303 && method != "HEAD") ||
          ((status == 301 || status == 302) && method == "POST")) {
        method = "GET";
        body.reset();
      }
      continue;
    }

    Response response;
    response.status = status;
    // The URL of the last hop, which answered this response.
    response.url = url;
    response.headers = std::move(hop.headers);
    response.body = std::move(hop.body);
    return response;
  }
}

}  // namespace veltrane::http
