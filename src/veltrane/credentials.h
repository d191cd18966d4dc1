#pragma once
// What counts as a credential. The analysis drops such keys and texts from what the model sees;
// the report masks them, because the report file is readable by every local user.
#include <array>
#include <string_view>

namespace veltrane::credentials {

inline constexpr std::array<std::string_view, 14> CREDENTIAL_MARKERS = {
    "KEY",        "SECRET",     "TOKEN",         "PASSWORD", "PRIVATE", "PASSWD",   "PWD",
    "PASSPHRASE", "CREDENTIAL", "AUTHORIZATION", "BEARER",   "COOKIE",  "MNEMONIC", "SEED"};
inline constexpr std::string_view REDACTED = "[REDACTED]";

// A text that holds a URL whose user-info has a password (user-info read as http::user_info
// reads it), a Bearer token, a Basic credential or the armour line that begins a private key.
// Bytes that are not UTF-8 are read as U+FFFD.
bool holds_secret(std::string_view text);

// A name that carries a marker word in any letter case ("monkey" does), or that itself holds a
// secret-looking text.
bool is_credential_key(std::string_view key);

}  // namespace veltrane::credentials
