/*
 * UTF-8 validation, repair and text utilities over byte strings held in std::string_view. lead_of
 * and sequence_length judge one sequence; valid_prefix finds the longest well-formed prefix and
 * fault_at measures the ill-formed piece after it, and together they drive the error message,
 * U+FFFD replacement, masking and the streaming Utf8Validator, which keeps an incomplete trailing
 * sequence in pending_ between feeds. decode_at turns bytes back into code points, giving U+FFFD
 * with length 1 for a bad byte, for stripping, splitting and case mapping. Line breaks are found
 * either as LF, CR and CRLF with memchr or as the Unicode set; LineBreakFinder caches the next LF
 * and CR offsets between calls, and drop must shift them when the caller discards bytes from the
 * front of its buffer.
 */
#include "veltrane/base/text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <locale.h>

#include "veltrane/base/error.h"

namespace veltrane::text {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Continuation bytes have the bit pattern 10xxxxxx, that is 0x80-0xBF.
inline bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Sequence length announced by a lead byte and the allowed range of the byte after it; the
// narrowed ranges rule out overlongs (E0, F0), surrogates (ED) and code points above U+10FFFF
// (F4). `need` is 0 for a byte that cannot start a sequence.
struct Lead {
  // Total bytes of the sequence: 1 for ASCII, 2 to 4 for a lead byte, 0 for a continuation byte or
  // a byte that never starts a sequence.
  int need;
  // lo and hi bound only the second byte; any later byte just needs to be a continuation byte.
  unsigned char lo;
  unsigned char hi;
};

// 0xC0 and 0xC1 could only start overlong two-byte forms, and 0xF5 and above would exceed
// U+10FFFF, so both give need 0. Example: E0 9F 80 fails because 0x9F is below E0's lower bound
// 0xA0; it would encode U+07C0 in three bytes.
inline Lead lead_of(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b < 0xC2) return {0, 0, 0};
  if (b < 0xE0) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b < 0xF0) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b < 0xF4) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// Length of the well-formed sequence at p[0] (at least one byte available), 0 when ill-formed
// or cut short.
inline int sequence_length(const unsigned char* p, std::size_t avail) {
  const Lead lead = lead_of(p[0]);
  // ASCII gives 1 and an impossible lead gives 0 without reading on, so p[1] is read only after
  // the length check below.
  if (lead.need <= 1) return lead.need;
  // A truncated sequence counts as ill-formed here; cut_short is what tells the two apart when a
  // stream may continue.
  if (avail < static_cast<std::size_t>(lead.need)) return 0;
  if (p[1] < lead.lo || p[1] > lead.hi) return 0;
  // From the third byte on only the continuation pattern is checked, because the second byte's
  // narrowed range already excludes overlongs, surrogates and values past U+10FFFF.
  for (int k = 2; k < lead.need; ++k) {
    if (!is_continuation(p[k])) return 0;
  }
  return lead.need;
}

// Length of the longest well-formed prefix of [p, p + n). ASCII goes 32, then eight bytes at a
// time (the wide step compiles to vector code).
std::size_t valid_prefix(const unsigned char* p, std::size_t n, bool* multibyte = nullptr) {
  std::size_t i = 0;
  while (i < n) {
    // The OR of the four words has a high bit set only when some byte among the 32 is 0x80 or
    // above; memcpy keeps the loads free of alignment requirements.
    while (i + 32 <= n) {
      std::uint64_t w[4];
      std::memcpy(w, p + i, 32);
      if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) break;
      i += 32;
    }
    // Finishes an ASCII run shorter than 32 bytes, or the part of a 32-byte block before the word
    // that holds a high byte.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    // ASCII bytes just before the first high byte go one at a time.
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const int len = sequence_length(p + i, n - i);
    // Stops at the first ill-formed or truncated sequence, so the returned offset is exactly where
    // fault_at must look.
    if (len == 0) break;
    // multibyte is only ever set, never cleared, so mask_invalid_utf8 can accumulate it over
    // several calls.
    if (multibyte != nullptr) *multibyte = true;
    i += static_cast<std::size_t>(len);
  }
  return i;
}

// The maximal ill-formed subpart starting at p[0]: its byte length and why it is ill-formed.
struct Fault {
  std::size_t len;
  const char* reason;
};

// The returned length is always at least 1, so loops that advance by it always progress. Example:
// E0 80 gives {1, invalid continuation byte} since 0x80 is below 0xA0, and E2 82 at the end gives
// {2, unexpected end of data}.
Fault fault_at(const unsigned char* p, std::size_t avail) {
  const Lead lead = lead_of(p[0]);
  if (lead.need == 0) return {1, "invalid start byte"};
  for (int k = 1; k < lead.need; ++k) {
    if (static_cast<std::size_t>(k) >= avail) return {avail, "unexpected end of data"};
    const unsigned char lo = k == 1 ? lead.lo : 0x80;
    const unsigned char hi = k == 1 ? lead.hi : 0xBF;
    if (p[k] < lo || p[k] > hi) return {static_cast<std::size_t>(k), "invalid continuation byte"};
  }
  return {1, "invalid start byte"};  // not reached for an ill-formed sequence
}

// True when [p, p + avail) is the well-formed start of a longer sequence.
bool cut_short(const unsigned char* p, std::size_t avail) {
  const Lead lead = lead_of(p[0]);
  // Input of the full length is complete, well-formed or not, and a one-byte sequence cannot be
  // cut, so neither counts as cut short.
  if (lead.need <= 1 || avail >= static_cast<std::size_t>(lead.need)) return false;
  // Applies the lead's narrowed range to the second byte as sequence_length does, so a start such
  // as ED A0 is refused at once instead of being held pending.
  if (avail > 1 && (p[1] < lead.lo || p[1] > lead.hi)) return false;
  for (std::size_t k = 2; k < avail; ++k) {
    if (!is_continuation(p[k])) return false;
  }
  return true;
}

inline const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Offset just past the code point that starts at `i` (valid UTF-8 assumed, bounded by size).
inline std::size_t next_boundary(std::string_view s, std::size_t i) {
  ++i;
  while (i < s.size() && is_continuation(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// Code point ending at `end` (exclusive) when it is white space: its start; otherwise npos.
std::size_t space_before(std::string_view s, std::size_t end) {
  // Needs end > 0. Steps back over at most three continuation bytes to the candidate lead, then
  // decodes forward; the sequence must end exactly at `end`, so a stray continuation byte or an
  // ill-formed sequence is never taken for white space.
  std::size_t start = end - 1;
  const std::size_t floor = end >= 4 ? end - 4 : 0;
  while (start > floor && is_continuation(static_cast<unsigned char>(s[start]))) --start;
  std::size_t len = 0;
  const char32_t cp = decode_at(s, start, &len);
  if (start + len != end || !is_space(cp)) return std::string_view::npos;
  return start;
}

// The code points whose upper case is more than one code point (Unicode's unconditional special
// casing), sorted. The simple one-to-one mappings come from the C library's tables.
struct Expansion {
  // upper finds entries with std::lower_bound, so the table must stay sorted by cp.
  char32_t cp;
  // The full upper-case form as UTF-8, appended as is.
  const char* upper;
};
// clang-format off
constexpr Expansion kUpperExpansions[] = {
    {0x00DF, "SS"}, {0x0149, "\u02BCN"}, {0x01F0, "J\u030C"}, {0x0390, "\u0399\u0308\u0301"},
    {0x03B0, "\u03A5\u0308\u0301"}, {0x0587, "\u0535\u0552"}, {0x1E96, "H\u0331"},
    {0x1E97, "T\u0308"}, {0x1E98, "W\u030A"}, {0x1E99, "Y\u030A"}, {0x1E9A, "A\u02BE"},
    {0x1F50, "\u03A5\u0313"}, {0x1F52, "\u03A5\u0313\u0300"}, {0x1F54, "\u03A5\u0313\u0301"},
    {0x1F56, "\u03A5\u0313\u0342"}, {0x1F80, "\u1F08\u0399"}, {0x1F81, "\u1F09\u0399"},
    {0x1F82, "\u1F0A\u0399"}, {0x1F83, "\u1F0B\u0399"}, {0x1F84, "\u1F0C\u0399"},
    {0x1F85, "\u1F0D\u0399"}, {0x1F86, "\u1F0E\u0399"}, {0x1F87, "\u1F0F\u0399"},
    {0x1F88, "\u1F08\u0399"}, {0x1F89, "\u1F09\u0399"}, {0x1F8A, "\u1F0A\u0399"},
    {0x1F8B, "\u1F0B\u0399"}, {0x1F8C, "\u1F0C\u0399"}, {0x1F8D, "\u1F0D\u0399"},
    {0x1F8E, "\u1F0E\u0399"}, {0x1F8F, "\u1F0F\u0399"}, {0x1F90, "\u1F28\u0399"},
    {0x1F91, "\u1F29\u0399"}, {0x1F92, "\u1F2A\u0399"}, {0x1F93, "\u1F2B\u0399"},
    {0x1F94, "\u1F2C\u0399"}, {0x1F95, "\u1F2D\u0399"}, {0x1F96, "\u1F2E\u0399"},
    {0x1F97, "\u1F2F\u0399"}, {0x1F98, "\u1F28\u0399"}, {0x1F99, "\u1F29\u0399"},
    {0x1F9A, "\u1F2A\u0399"}, {0x1F9B, "\u1F2B\u0399"}, {0x1F9C, "\u1F2C\u0399"},
    {0x1F9D, "\u1F2D\u0399"}, {0x1F9E, "\u1F2E\u0399"}, {0x1F9F, "\u1F2F\u0399"},
    {0x1FA0, "\u1F68\u0399"}, {0x1FA1, "\u1F69\u0399"}, {0x1FA2, "\u1F6A\u0399"},
    {0x1FA3, "\u1F6B\u0399"}, {0x1FA4, "\u1F6C\u0399"}, {0x1FA5, "\u1F6D\u0399"},
    {0x1FA6, "\u1F6E\u0399"}, {0x1FA7, "\u1F6F\u0399"}, {0x1FA8, "\u1F68\u0399"},
    {0x1FA9, "\u1F69\u0399"}, {0x1FAA, "\u1F6A\u0399"}, {0x1FAB, "\u1F6B\u0399"},
    {0x1FAC, "\u1F6C\u0399"}, {0x1FAD, "\u1F6D\u0399"}, {0x1FAE, "\u1F6E\u0399"},
    {0x1FAF, "\u1F6F\u0399"}, {0x1FB2, "\u1FBA\u0399"}, {0x1FB3, "\u0391\u0399"},
    {0x1FB4, "\u0386\u0399"}, {0x1FB6, "\u0391\u0342"}, {0x1FB7, "\u0391\u0342\u0399"},
    {0x1FBC, "\u0391\u0399"}, {0x1FC2, "\u1FCA\u0399"}, {0x1FC3, "\u0397\u0399"},
    {0x1FC4, "\u0389\u0399"}, {0x1FC6, "\u0397\u0342"}, {0x1FC7, "\u0397\u0342\u0399"},
    {0x1FCC, "\u0397\u0399"}, {0x1FD2, "\u0399\u0308\u0300"}, {0x1FD3, "\u0399\u0308\u0301"},
    {0x1FD6, "\u0399\u0342"}, {0x1FD7, "\u0399\u0308\u0342"}, {0x1FE2, "\u03A5\u0308\u0300"},
    {0x1FE3, "\u03A5\u0308\u0301"}, {0x1FE4, "\u03A1\u0313"}, {0x1FE6, "\u03A5\u0342"},
    {0x1FE7, "\u03A5\u0308\u0342"}, {0x1FF2, "\u1FFA\u0399"}, {0x1FF3, "\u03A9\u0399"},
    {0x1FF4, "\u038F\u0399"}, {0x1FF6, "\u03A9\u0342"}, {0x1FF7, "\u03A9\u0342\u0399"},
    {0x1FFC, "\u03A9\u0399"}, {0xFB00, "FF"}, {0xFB01, "FI"}, {0xFB02, "FL"}, {0xFB03, "FFI"},
    {0xFB04, "FFL"}, {0xFB05, "ST"}, {0xFB06, "ST"}, {0xFB13, "\u0544\u0546"},
    {0xFB14, "\u0544\u0535"}, {0xFB15, "\u0544\u053B"}, {0xFB16, "\u054E\u0546"},
    {0xFB17, "\u0544\u053D"},
};
// clang-format on

// glibc's built-in C.UTF-8 locale carries the full Unicode case tables; asking it through an
// explicit locale object keeps the process locale out of the result.
locale_t utf8_locale() {
  // Created once on first use; newlocale gives (locale_t)0 when the locale is unavailable, and
  // lower and upper then leave non-ASCII code points unmapped.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return utf8;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  // An empty view is valid: its prefix length 0 equals its size.
  return valid_prefix(bytes_of(bytes), bytes.size()) == bytes.size();
}

void require_utf8(std::string_view bytes) {
  const std::size_t good = valid_prefix(bytes_of(bytes), bytes.size());
  if (good == bytes.size()) return;
  // fault_at looks only at the bytes from the first bad one, so positions in the message are
  // offsets from `good`.
  const Fault fault = fault_at(bytes_of(bytes) + good, bytes.size() - good);
  char message[160];
  // Example: "ab" followed by byte 0xFF gives good = 2, fault length 1, and "can't decode byte
  // 0xff in position 2: invalid start byte".
  if (fault.len == 1) {
    std::snprintf(
        message, sizeof message, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s",
        static_cast<unsigned>(static_cast<unsigned char>(bytes[good])), good, fault.reason);
  } else {
    // The position range is inclusive: E2 82 at the very end starting at offset 0 is reported as
    // positions 0-1.
    std::snprintf(message, sizeof message,
                  "'utf-8' codec can't decode bytes in position %zu-%zu: %s", good,
                  good + fault.len - 1, fault.reason);
  }
  throw UnicodeDecodeError(message);
}

std::string decode_strict(std::string_view bytes) {
  // Validation only: valid input is copied byte for byte.
  require_utf8(bytes);
  return std::string(bytes);
}

// Each maximal ill-formed subpart from fault_at becomes one U+FFFD, then the following valid run
// is copied whole. Example: "a", E2, 82, "b" gives "a", a single U+FFFD for E2 82 (the "b" is not
// a continuation byte), then "b".
std::string decode_replace(std::string_view bytes) {
  const unsigned char* p = bytes_of(bytes);
  const std::size_t n = bytes.size();
  std::size_t i = valid_prefix(p, n);
  if (i == n) return std::string(bytes);
  std::string out;
  // Only a capacity hint; the string grows past it when many single bytes become three-byte
  // replacements.
  out.reserve(n + n / 8 + 3);
  out.append(bytes.data(), i);
  while (i < n) {
    i += fault_at(p + i, n - i).len;
    out.append(kReplacement, 3);
    const std::size_t good = valid_prefix(p + i, n - i);
    out.append(bytes.data() + i, good);
    i += good;
  }
  return out;
}

void decode_replace_in_place(std::string& bytes) {
  // Valid input is left as it is without a copy; otherwise the valid prefix is scanned a second
  // time by decode_replace.
  if (!is_valid_utf8(bytes)) bytes = decode_replace(bytes);
}

// Once a piece fails, ok_ stays false and every later call returns false at once. A sequence split
// between pieces waits in pending_, at most three bytes since cut_short accepts fewer than need
// bytes, and is completed from the start of the next piece before the rest is scanned. Example:
// feeding E2 82 then AC finishes the sequence on the second call.
bool Utf8Validator::feed(std::string_view piece) {
  if (!ok_) return false;
  const unsigned char* p = bytes_of(piece);
  std::size_t n = piece.size();
  if (pending_size_ > 0) {
    const auto need = static_cast<std::size_t>(lead_of(pending_[0]).need);
    // Takes only as many bytes as the pending sequence still needs.
    while (pending_size_ < need && n > 0) {
      pending_[pending_size_++] = *p++;
      --n;
    }
    // The piece ran out again: the bytes so far stay acceptable only while they can still begin a
    // well-formed sequence.
    if (pending_size_ < need) {
      ok_ = cut_short(pending_, pending_size_);
      return ok_;
    }
    // The completed sequence is checked whole, including the second-byte range.
    ok_ = sequence_length(pending_, pending_size_) == static_cast<int>(need);
    pending_size_ = 0;
    if (!ok_) return false;
  }
  // p and n now start after any bytes that finished the pending sequence.
  const std::size_t good = valid_prefix(p, n);
  if (good == n) return true;
  if (!cut_short(p + good, n - good)) {
    ok_ = false;
    return false;
  }
  // Only a well-formed but truncated tail gets here, so n - good is below the lead's need.
  std::memcpy(pending_, p + good, n - good);
  pending_size_ = n - good;
  return true;
}

// Overwrites each maximal ill-formed subpart with `fill` byte for byte, so size and offsets stay
// the same, unlike decode_replace. Returns whether anything was masked; *ascii is true only when
// no multibyte sequence was seen and fill itself is below 0x80.
bool mask_invalid_utf8(char* data, std::size_t size, char fill, bool* ascii) {
  auto* p = reinterpret_cast<unsigned char*>(data);
  bool multibyte = false;
  std::size_t i = valid_prefix(p, size, &multibyte);
  const bool masked = i < size;
  while (i < size) {
    const std::size_t bad = fault_at(p + i, size - i).len;
    std::memset(p + i, static_cast<unsigned char>(fill), bad);
    i += bad;
    i += valid_prefix(p + i, size - i, &multibyte);
  }
  if (ascii != nullptr) *ascii = !multibyte && static_cast<unsigned char>(fill) < 0x80;
  return masked;
}

// Tab through CR and U+001C-U+0020, plus the fixed list and U+2000-U+200A. regex.cpp spells this
// same set out in kSpaceItems and kNonSpaceItems, which must change with it.
bool is_space(char32_t cp) {
  if (cp < 0x80) return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20);
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view lstrip(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    // A bad byte decodes as U+FFFD with length 1, which is not space, so stripping stops there and
    // each step advances at least one byte.
    if (!is_space(decode_at(s, i, &len))) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view rstrip(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // end > 0 is what lets space_before read s[end - 1].
    const std::size_t start = space_before(s, end);
    if (start == std::string_view::npos) break;
    end = start;
  }
  return s.substr(0, end);
}

// Both return views into s, which must outlive them.
std::string_view strip(std::string_view s) { return rstrip(lstrip(s)); }

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  // Start of the current non-space run, npos between runs; leading, trailing or repeated white
  // space yields no empty pieces, and empty or all-space input yields none.
  std::size_t piece = std::string_view::npos;
  while (i < s.size()) {
    std::size_t len = 0;
    const bool space = is_space(decode_at(s, i, &len));
    if (space && piece != std::string_view::npos) {
      pieces.push_back(s.substr(piece, i - piece));
      piece = std::string_view::npos;
    } else if (!space && piece == std::string_view::npos) {
      piece = i;
    }
    i += len;
  }
  if (piece != std::string_view::npos) pieces.push_back(s.substr(piece));
  return pieces;
}

// Breaks on LF, CR and CRLF; a final break adds no empty last line. Example: "a\r\nb\n" gives
// {"a", "b"} and "a\n\nb" gives {"a", "", "b"}.
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  if (s.empty()) return lines;
  const char* const begin = s.data();
  const char* const end = begin + s.size();
  const char* start = begin;
  // memchr finds the breaks: large files are mostly long lines ending in LF. Each kind is
  // searched for again only once the lines have passed the last one found, so that a text
  // without the other kind is not searched to its end once per line.
  const char* lf = static_cast<const char*>(std::memchr(start, '\n', s.size()));
  const char* cr = static_cast<const char*>(std::memchr(start, '\r', s.size()));
  while (start < end) {
    const auto rest = static_cast<std::size_t>(end - start);
    // A cached hit behind start is searched again; a null cache stays null, since no later break
    // of that kind exists.
    if (lf != nullptr && lf < start) {
      lf = static_cast<const char*>(std::memchr(start, '\n', rest));
    }
    if (cr != nullptr && cr < start) {
      cr = static_cast<const char*>(std::memchr(start, '\r', rest));
    }
    const char* brk = lf == nullptr ? cr : cr == nullptr ? lf : std::min(lf, cr);
    if (brk == nullptr) {
      lines.emplace_back(start, rest);
      break;
    }
    lines.emplace_back(start, static_cast<std::size_t>(brk - start));
    // CR directly followed by LF is one two-byte break; a CR as the last byte is a one-byte break.
    start = brk + ((*brk == '\r' && brk + 1 < end && brk[1] == '\n') ? 2 : 1);
  }
  return lines;
}

std::string normalize_newlines(std::string_view s) {
  std::string out(s);
  normalize_newlines_in_place(out);
  return out;
}

// Compacts in place from the first CR: each CR or CRLF becomes one LF, so the write index never
// passes the read index. Example: "a\r\nb\rc" becomes "a\nb\nc". Text without CR costs one memchr.
void normalize_newlines_in_place(std::string& s) {
  const char* cr = static_cast<const char*>(std::memchr(s.data(), '\r', s.size()));
  if (cr == nullptr) return;
  const std::size_t n = s.size();
  std::size_t out = static_cast<std::size_t>(cr - s.data());
  for (std::size_t i = out; i < n; ++i) {
    if (s[i] != '\r') {
      s[out++] = s[i];
    } else {
      s[out++] = '\n';
      if (i + 1 < n && s[i + 1] == '\n') ++i;
    }
  }
  s.resize(out);
}

// Matches the breaks on their UTF-8 bytes without decoding: LF, VT, FF, CR, CRLF, U+001C-U+001E,
// U+0085, U+2028 and U+2029. A final break gives no empty last line, and empty input gives no
// lines.
std::vector<std::string_view> split_lines_unicode(std::string_view s) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t brk = 0;  // byte length of the line break at i
    if (b == '\r') {
      brk = (i + 1 < n && s[i + 1] == '\n') ? 2 : 1;
    } else if (b == '\n' || b == 0x0B || b == 0x0C || (b >= 0x1C && b <= 0x1E)) {
      brk = 1;
    } else if (b == 0xC2 && i + 1 < n && static_cast<unsigned char>(s[i + 1]) == 0x85) {
      brk = 2;
    } else if (b == 0xE2 && i + 2 < n && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      brk = 3;
    }
    if (brk == 0) {
      ++i;
      continue;
    }
    lines.push_back(s.substr(start, i - start));
    i += brk;
    start = i;
  }
  if (start < n) lines.push_back(s.substr(start));
  return lines;
}

namespace {

// Bytes that may begin a Unicode line break: LF, VT, FF, CR, U+001C-U+001E, and the lead bytes
// of U+0085 (C2) and of U+2028, U+2029 (E2).
struct BreakLeads {
  // Filled at compile time by the constexpr constructor; all other bytes stay false.
  bool table[256] = {};
  constexpr BreakLeads() {
    for (unsigned char b : {0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0xC2, 0xE2}) table[b] = true;
  }
};
constexpr BreakLeads kBreakLeads;

// Returns the offset and byte length of the first break, {n, 0} when there is none. With `more`
// (bytes may follow), a break that might be cut off at the end comes back with length 0 so the
// caller can wait for input: a final CR could still be the start of CRLF.
LineBreak find_unicode_break(std::string_view s, bool more) {
  const auto* p = bytes_of(s);
  const std::size_t n = s.size();
  std::size_t i = 0;
  for (;;) {
    // Eight bytes at a time while none is a control character or outside ASCII.
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      // A byte below 0x20 borrows in the subtraction and a byte at or above 0x80 has its high bit
      // set, so either stops the word loop; a flag raised by a neighbour's borrow only hands those
      // bytes to the byte loop below.
      if (((w - kOnes * 0x20) | w) & kHigh) break;
      i += 8;
    }
    while (i < n && !kBreakLeads.table[p[i]]) ++i;
    if (i >= n) return {n, 0};
    const std::size_t left = n - i;
    switch (p[i]) {
      case '\r':
        if (left == 1) return {i, more ? 0u : 1u};
        return {i, p[i + 1] == '\n' ? 2u : 1u};
      case 0xC2:
        // A final C2 could still begin U+0085.
        if (left == 1 && more) return {i, 0};
        if (left > 1 && p[i + 1] == 0x85) return {i, 2};
        // A C2 or E2 that is no break is skipped as one byte, and the bytes after it are scanned
        // again.
        break;
      case 0xE2:
        if (left < 3) {
          // With one or two bytes left, E2 or E2 80 could still become U+2028 or U+2029.
          if (more && (left == 1 || p[i + 1] == 0x80)) return {i, 0};
          break;
        }
        if (p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) return {i, 3};
        break;
      default:
        // LF, VT, FF and U+001C-U+001E are all one byte.
        return {i, 1};
    }
    ++i;
  }
}

}  // namespace

LineBreak find_line_break(std::string_view s, LineBreaks breaks, bool more) {
  // A fresh finder, so no cached offsets carry over from earlier calls.
  return LineBreakFinder(breaks).find(s, 0, more);
}

// In LF/CR mode lf_ and cr_ hold the next known LF and CR at or after the last search; a cached
// offset is reused while it still points at its byte, and the CR search never passes lf_. Example:
// "ab\r\ncd\n" from 0 gives {2, 2}; from 4, lf_ moves to 6, the CR search over 4-6 finds none, and
// the result is {6, 1}.
LineBreak LineBreakFinder::find(std::string_view s, std::size_t from, bool more) {
  if (breaks_ == LineBreaks::kUnicode) {
    // That search stops at the first break, so it has nothing to remember.
    const LineBreak brk = find_unicode_break(s.substr(from), more);
    return {from + brk.pos, brk.len};
  }
  // memchr finds the breaks: large files are mostly long lines ending in LF. A CR matters only
  // before the next LF, so it is not looked for past it.
  const char* const data = s.data();
  const std::size_t n = s.size();
  lf_ = std::max(lf_, from);
  if (lf_ < n && data[lf_] != '\n') {
    const void* lf = std::memchr(data + lf_, '\n', n - lf_);
    lf_ = lf == nullptr ? n : static_cast<std::size_t>(static_cast<const char*>(lf) - data);
  }
  cr_ = std::max(cr_, from);
  if (cr_ < lf_ && data[cr_] != '\r') {
    const void* cr = std::memchr(data + cr_, '\r', lf_ - cr_);
    cr_ = cr == nullptr ? lf_ : static_cast<std::size_t>(static_cast<const char*>(cr) - data);
  }
  // No CR before the next LF: the LF is the break, or lf_ == n with length 0 means none was found.
  if (cr_ >= lf_) return {lf_, lf_ < n ? 1u : 0u};
  if (cr_ + 1 < n) return {cr_, data[cr_ + 1] == '\n' ? 2u : 1u};
  // CR is the last byte: with more, length 0 asks for input, since an LF may follow.
  return {cr_, more ? 0u : 1u};
}

void LineBreakFinder::drop(std::size_t n) {
  // Call after discarding the first n bytes of the buffer; offsets inside the dropped part clamp
  // to 0 and are searched again by find.
  lf_ = lf_ > n ? lf_ - n : 0;
  cr_ = cr_ > n ? cr_ - n : 0;
}

std::size_t length(std::string_view s) {
  std::size_t count = 0;
  // Counts every byte that is not a continuation byte, which equals the number of code points in
  // valid UTF-8.
  for (const char c : s) count += !is_continuation(static_cast<unsigned char>(c));
  return count;
}

// start and count are in code points and clamped to the text; a start past the end gives an empty
// view. Example: slice("aé b", 1, 2) gives "é ", three bytes.
std::string_view slice(std::string_view s, std::size_t start, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < start && i < s.size(); ++k) i = next_boundary(s, i);
  std::size_t j = i;
  for (std::size_t k = 0; k < count && j < s.size(); ++k) j = next_boundary(s, j);
  return s.substr(i, j - i);
}

char32_t decode_at(std::string_view s, std::size_t offset, std::size_t* len) {
  const unsigned char* p = bytes_of(s) + offset;
  const int n = offset < s.size() ? sequence_length(p, s.size() - offset) : 0;
  // An offset at or past the end, or an ill-formed or truncated sequence, gives U+FFFD with length
  // 1, so callers always advance.
  if (len != nullptr) *len = n == 0 ? 1 : static_cast<std::size_t>(n);
  switch (n) {
    case 1:
      return p[0];
    case 2:
      // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
      return (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    case 3:
      return (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    case 4:
      return (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
             (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    default:
      return 0xFFFD;
  }
}

void append_utf8(std::string& out, char32_t cp) {
  // A surrogate or a value past U+10FFFF has no UTF-8 form; write U+FFFD so the text stays valid.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  // Example: 0xE9 is below 0x800, so it becomes 0xC0 | 3 = C3 and 0x80 | 0x29 = A9.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string ascii_lower(std::string_view s) {
  // Only A-Z change; all other bytes, UTF-8 sequences included, are copied as they are.
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

// Maps a text a code point at a time: ASCII bytes through `ascii`; every other code point (U+FFFD
// for a byte that is not UTF-8) through `other`, which appends what it becomes, given also the
// bytes it was read from.
template <class Ascii, class Other>
std::string map_code_points(std::string_view s, Ascii ascii, Other other) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // ASCII skips decoding; a bad byte reaches `other` as U+FFFD with its single original byte in
    // the view.
    if (c < 0x80) {
      out.push_back(ascii(static_cast<char>(c)));
      ++i;
      continue;
    }
    std::size_t len = 0;
    const char32_t cp = decode_at(s, i, &len);
    other(out, cp, s.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace

std::string lower(std::string_view s) {
  const locale_t utf8 = utf8_locale();
  return map_code_points(
      s, [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; },
      [utf8](std::string& out, char32_t cp, std::string_view) {
        // U+0130 is written as a fixed string before the locale is asked.
        if (cp == 0x130) {
          out += "i\xcc\x87";
          return;
        }
        if (utf8 != static_cast<locale_t>(0)) {
          cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
        }
        // A bad byte arrives as U+FFFD and is written as U+FFFD, unlike in upper, which keeps the
        // original byte.
        append_utf8(out, cp);
      });
}

std::string upper(std::string_view s) {
  const locale_t utf8 = utf8_locale();
  return map_code_points(
      s, [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; },
      [utf8](std::string& out, char32_t cp, std::string_view bytes) {
        // Expansions are checked before the locale, because its tables map one code point to one.
        const auto* expansion =
            std::lower_bound(std::begin(kUpperExpansions), std::end(kUpperExpansions), cp,
                             [](const Expansion& e, char32_t v) { return e.cp < v; });
        if (expansion != std::end(kUpperExpansions) && expansion->cp == cp) {
          out += expansion->upper;
        } else if (cp == 0xFFFD || utf8 == static_cast<locale_t>(0)) {
          out.append(bytes);  // a byte that is not UTF-8 stays as it is
        } else {
          append_utf8(out, static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), utf8)));
        }
      });
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// The separator goes only between parts: no parts give "" and one part gives it unchanged.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) {
    // An empty pattern matches before every character and at the end ("ab" -> "-a-b-").
    std::size_t i = 0;
    out.append(to);
    while (i < s.size()) {
      // Steps by code point, so `to` is never put inside a UTF-8 sequence.
      const std::size_t next = next_boundary(s, i);
      out.append(s.substr(i, next - i));
      out.append(to);
      i = next;
    }
    return out;
  }
  std::size_t start = 0;
  while (true) {
    // Matches do not overlap; the search resumes after each one, so "aaa" with "aa" -> "b" gives
    // "ba".
    const std::size_t hit = s.find(from, start);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(start, hit - start));
    out.append(to);
    start = hit + from.size();
  }
  out.append(s.substr(start));
  return out;
}

// Each control character becomes one space: ASCII below 0x20, DEL, U+0080-U+009F, U+2028 and
// U+2029; a multi-byte control shrinks to one byte, so offsets change. Bad bytes decode as U+FFFD,
// are no control and are copied through unchanged.
std::string single_line(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char byte = static_cast<unsigned char>(s[i]);
    if (byte < 0x80) {
      out.push_back(byte < 0x20 || byte == 0x7f ? ' ' : static_cast<char>(byte));
      ++i;
      continue;
    }
    std::size_t len = 0;
    const char32_t cp = decode_at(s, i, &len);
    const bool control = (cp >= 0x80 && cp <= 0x9f && len > 1) || cp == 0x2028 || cp == 0x2029;
    if (control) {
      out.push_back(' ');
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace veltrane::text
