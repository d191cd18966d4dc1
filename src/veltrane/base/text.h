#pragma once
// Text is UTF-8 in std::string. Decoding, white space, line splitting and slicing by code point
// live here and nowhere else.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::text {

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Strict decoding: the text itself when valid; throws UnicodeDecodeError otherwise.
std::string decode_strict(std::string_view bytes);
// As decode_strict, without the copy: throws the same error, or returns when `bytes` is valid.
void require_utf8(std::string_view bytes);

// Replacing decoding: each maximal invalid subsequence becomes U+FFFD, as common decoders do.
std::string decode_replace(std::string_view bytes);
// The same, in the caller's string: valid text stays where it is, so a large file is not held
// twice (replaced text is longer, so it is built anew, and the bytes are dropped).
void decode_replace_in_place(std::string& bytes);

// Checks UTF-8 that arrives piece by piece, as is_valid_utf8 checks the pieces joined: a
// sequence may be split across pieces.
class Utf8Validator {
 public:
  // False once the bytes fed so far cannot begin valid UTF-8.
  bool feed(std::string_view piece);
  // True when everything fed is valid UTF-8, with no sequence cut short at the end.
  bool finish() const { return ok_ && pending_size_ == 0; }

 private:
  unsigned char pending_[4] = {};  // the start of a sequence that the next piece completes
  std::size_t pending_size_ = 0;
  bool ok_ = true;
};

// Overwrites, byte for byte, each maximal invalid subsequence of [data, data + size) with the
// ASCII byte `fill`, leaving valid UTF-8 with the same line structure as decode_replace gives;
// true when anything was overwritten. For readers that match patterns to which U+FFFD and `fill`
// are alike, without allocating a decoded copy. `ascii`, when given, tells whether the result is
// all ASCII.
bool mask_invalid_utf8(char* data, std::size_t size, char fill, bool* ascii = nullptr);

// The system's white-space set: \t \n \v \f \r, U+001C-U+001F, space, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000 (not U+FEFF, not U+180E).
bool is_space(char32_t cp);

std::string_view strip(std::string_view s);
std::string_view lstrip(std::string_view s);
std::string_view rstrip(std::string_view s);

// Splits at runs of white space, dropping empty pieces ("a  b " -> {"a", "b"}).
std::vector<std::string_view> split_whitespace(std::string_view s);

// Line splitting for files: a line ends at LF, CR LF or a lone CR. A final line break does not
// start another line; the breaks are not kept.
std::vector<std::string_view> split_lines(std::string_view s);

// CR LF and lone CR as LF, as a text file is read.
std::string normalize_newlines(std::string_view s);
void normalize_newlines_in_place(std::string& s);

// Line splitting at every Unicode line break: LF, CR LF, CR, VT, FF, U+001C, U+001D, U+001E,
// U+0085, U+2028, U+2029. A final line break does not start another line.
std::vector<std::string_view> split_lines_unicode(std::string_view s);

// The two sets of line breaks: split_lines's and split_lines_unicode's.
enum class LineBreaks { kText, kUnicode };

// Where a line break starts and its length in bytes; a length of 0 means none before `pos`.
struct LineBreak {
  std::size_t pos;
  std::size_t len;
};

// The first line break in `s`, as the matching split function finds it. When `more` bytes may
// follow `s`, a break that they could still lengthen or complete (a CR at the end, the start of
// U+0085, U+2028 or U+2029) is not reported: the answer is {start of that tail, 0}, and the
// search resumes there once more bytes are in. Without a break the answer is {s.size(), 0}.
LineBreak find_line_break(std::string_view s, LineBreaks breaks, bool more);

// find_line_break for a text searched front to back in many calls, as a reader finds one line
// after another in its buffer. It remembers how far on the next LF and the next CR lie, or that
// there is none up to the end: without that, lines ending in CR alone would each cost a search
// for LF to the end of the text. Between calls the text may grow at its end and lose bytes at its
// front (see drop); the bytes it keeps do not change.
class LineBreakFinder {
 public:
  explicit LineBreakFinder(LineBreaks breaks) : breaks_(breaks) {}
  // find_line_break(s.substr(from), breaks, more), with the position counted from the start of
  // `s`. `from` is never less than in the call before.
  LineBreak find(std::string_view s, std::size_t from, bool more);
  // The text's first `n` bytes are gone: every later offset is `n` less.
  void drop(std::size_t n);

 private:
  LineBreaks breaks_;
  std::size_t lf_ = 0;  // no LF in [from, lf_)
  std::size_t cr_ = 0;  // no CR in [from, cr_)
};

// Number of code points (valid UTF-8 expected).
std::size_t length(std::string_view s);

// The code points [start, start + count) of `s`, clamped to its length.
std::string_view slice(std::string_view s, std::size_t start,
                       std::size_t count = std::string_view::npos);

// Code point at a byte offset; `len` receives its byte length. Invalid bytes decode as U+FFFD
// with length 1.
char32_t decode_at(std::string_view s, std::size_t offset, std::size_t* len);
void append_utf8(std::string& out, char32_t cp);

// ASCII-only lower-casing (A-Z to a-z); other bytes unchanged. For protocol tokens (schemes,
// host names).
std::string ascii_lower(std::string_view s);
// Unicode upper-case mapping of every code point, the full one that may lengthen a text: "ß"
// gives "SS", "ﬁ" "FI", the dotless "ı" "I" and the long "ſ" "S". Every rule that upper-cases
// text goes through this one. Independent of the process locale; bytes that are not UTF-8 stay
// as they are.
std::string upper(std::string_view s);
// Unicode lower-case mapping of every code point (the simple one-to-one mapping, plus U+0130,
// which lowers to "i" and a combining dot above). Independent of the process locale.
std::string lower(std::string_view s);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// The text on one line: every control character (U+0000-U+001F, U+007F-U+009F) and the line and
// paragraph separators U+2028, U+2029 become a blank. Bytes that are not UTF-8 stay as they are.
std::string single_line(std::string_view s);

}  // namespace veltrane::text
