#include "veltrane/credentials.h"

#include <string>

#include "veltrane/base/regex.h"
#include "veltrane/base/text.h"

namespace veltrane::credentials {

namespace {

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// "scheme://user:password@": a password inside a URL's authority.
bool holds_url_password(std::string_view s) {
  for (std::size_t at = s.find("://"); at != std::string_view::npos; at = s.find("://", at + 1)) {
    bool colon = false;
    bool password = false;
    for (std::size_t i = at + 3; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '@') {
        if (password) return true;
        break;
      }
      if (c == '/' || c == '?' || c == '#' || is_ascii_space(c)) break;
      if (colon) password = true;
      if (c == ':') colon = true;
    }
  }
  return false;
}

// A bearer credential with its token, or the armour line of a PEM private key.
const Regex& secret_text_re() {
  static const Regex re(
      R"((?i)\bbearer[ \t]+[a-z0-9._~+/-]|-----begin [a-z0-9 ]*private key-----)");
  return re;
}

}  // namespace

bool holds_secret(std::string_view s) {
  if (holds_url_password(s)) return true;
  if (text::is_valid_utf8(s)) return secret_text_re().contains(s, /*trusted=*/true);
  const std::string replaced = text::decode_replace(s);
  return secret_text_re().contains(replaced, /*trusted=*/true);
}

bool is_credential_key(std::string_view key) {
  const std::string upper = text::upper(key);
  for (std::string_view marker : CREDENTIAL_MARKERS) {
    if (upper.find(marker) != std::string::npos) return true;
  }
  return holds_secret(key);
}

}  // namespace veltrane::credentials
