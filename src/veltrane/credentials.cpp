#include "veltrane/credentials.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "veltrane/base/http.h"
#include "veltrane/base/regex.h"
#include "veltrane/base/text.h"

namespace veltrane::credentials {

namespace {

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// A URL in the text (a scheme, a colon and one slash or more, up to white space or the next
// "scheme://") whose user-info, as the system reads user-info everywhere, holds a password.
// Every character is visited a bounded number of times, however many ":/" the text holds.
bool holds_url_password(std::string_view s) {
  // The first "://" after the URL being read, and where that URL must end: before the scheme
  // of the URL that "://" starts. Found again only once the scan has passed it.
  std::size_t next = 0;
  std::size_t limit = 0;
  std::size_t colon = s.find(":/");
  while (colon != std::string_view::npos) {
    std::size_t begin = colon;
    while (begin > 0 && is_scheme_char(s[begin - 1])) --begin;
    // URLs run together ("a://x,b://u:p@y", a URL in another's query) are each read alone.
    if (next != std::string_view::npos && next < colon + 2) {
      next = s.find("://", colon + 2);
      limit = next == std::string_view::npos ? s.size() : next;
      while (next != std::string_view::npos && limit > colon + 2 && is_scheme_char(s[limit - 1]))
        --limit;
    }
    std::size_t end = colon + 2;
    while (end < limit && !is_ascii_space(s[end])) ++end;
    if (begin < colon) {  // without a scheme it is no URL
      const std::string_view url = s.substr(begin, end - begin);
      // No reading of the user-info runs past the URL's last "@"; without a colon before it
      // there is no password to find, and libcurl need not read the URL.
      const std::size_t last_at = url.rfind('@');
      const std::size_t first_colon = url.find(':', colon - begin + 1);
      if (last_at != std::string_view::npos && first_colon != std::string_view::npos &&
          first_colon + 1 < last_at) {
        const http::UserInfo user = http::user_info(url);
        if (user.end != std::string_view::npos) {
          const std::string_view info = url.substr(user.authority, user.end - user.authority);
          const std::size_t colon_in_info = info.find(':');
          if (colon_in_info != std::string_view::npos && colon_in_info + 1 < info.size())
            return true;
        }
      }
    }
    // A ":/" inside this URL (a password that begins with "/") belongs to it; every URL is read
    // once, so the scan stays linear.
    colon = s.find(":/", end);
  }
  return false;
}

// A bearer credential with its token, the armour line that begins a private key (PEM, OpenSSH,
// PGP's "PRIVATE KEY BLOCK", whatever the label before it, any run of white space between the
// words), or "Basic" with a base64 token (group 1), as in an HTTP Authorization header. Every
// run is possessive: text from the target can hold megabytes of token characters, and a pattern
// that backtracked over them would run out of PCRE2's limits and end the cycle.
const Regex& secret_text_re() {
  static const Regex re(
      R"((?i)\bbearer[ \t]++[a-z0-9._~+/-])"
      R"(|-{4,5}\s*+begin\s++(?:[^\s-]++(?:\s++|-)){0,8}private\s++key(?:\s++block)?+\s*+-{4,5})"
      R"(|\bbasic[ \t]++([a-z0-9+/]++={0,2}+)(?![a-z0-9+/=]))");
  return re;
}

// The bytes of a base64 text (padded or not); nullopt when it is not base64.
std::optional<std::string> from_base64(std::string_view b64) {
  while (!b64.empty() && b64.back() == '=') b64.remove_suffix(1);
  if (b64.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : b64) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '+') {
      v = 62;
    } else if (c == '/') {
      v = 63;
    } else {
      return std::nullopt;
    }
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    if ((count += 6) >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return out;
}

// A Basic credential's token decodes to "user:password" text; words that merely follow "basic"
// in a sentence do not.
bool is_basic_credential(std::string_view token) {
  const std::optional<std::string> decoded = from_base64(token);
  return decoded && decoded->find(':') != std::string::npos && text::is_valid_utf8(*decoded) &&
         std::none_of(decoded->begin(), decoded->end(), [](char c) {
           const auto u = static_cast<unsigned char>(c);
           return u < 0x20 || u == 0x7f;
         });
}

}  // namespace

bool holds_secret(std::string_view s) {
  if (holds_url_password(s)) return true;
  std::string replaced;
  if (!text::is_valid_utf8(s)) {
    replaced = text::decode_replace(s);
    s = replaced;
  }
  // A "basic" that is only a word may stand before a real credential ("basic Bearer abc"): the
  // search goes on from the word it took for a token.
  std::size_t pos = 0;
  while (const std::optional<Match> m = secret_text_re().search(s, pos, /*trusted=*/true)) {
    const std::optional<std::string_view> basic = m->group(1);
    if (!basic || is_basic_credential(*basic)) return true;
    pos = m->start(1);
  }
  return false;
}

bool is_credential_key(std::string_view key) {
  const std::string upper = text::upper(key);
  for (std::string_view marker : CREDENTIAL_MARKERS) {
    if (upper.find(marker) != std::string::npos) return true;
  }
  return holds_secret(key);
}

}  // namespace veltrane::credentials
