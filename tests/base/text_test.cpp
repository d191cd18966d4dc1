/*
 * Tests for the text helpers. They cover UTF-8 decoding with replacement or strict errors, an
 * incremental validator, and the white-space set with the strip and split functions built on it.
 * They also cover splitting into file lines and Unicode lines, code point length and slicing,
 * single code point encode and decode, and case mapping. Several tables drive more than one
 * function, so those functions must agree. decode_replace must match its in-place form, and
 * is_valid_utf8 must match decode_strict and require_utf8. The validator fed in pieces must give
 * the same verdict as is_valid_utf8 on the whole input.
 */
#include "veltrane/base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "veltrane/base/error.h"

namespace veltrane::text {
namespace {

using Views = std::vector<std::string_view>;

// The three bytes written for each bad sequence by decode_replace, and for unencodable code points
// by append_utf8.
const std::string kFffd = "\xEF\xBF\xBD";

// n copies of kFffd, for cases where one bad run turns into several replacements.
std::string fffd(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += kFffd;
  return out;
}

struct DecodeCase {
  std::string_view bytes;
  std::string replaced;
  const char* strict_error;  // nullptr when the bytes are valid
};

// Outputs and messages as Python's bytes.decode("utf-8", "replace" / "strict") gives them.
const DecodeCase kDecodeCases[] = {
    {"", "", nullptr},
    {"abc", "abc", nullptr},
    {"a\xE2\x82\xAC" "b", "a\xE2\x82\xAC" "b", nullptr},
    {"ok\xF0\x9F\x98\x80!", "ok\xF0\x9F\x98\x80!", nullptr},
    {"\xED\x9F\xBF", "\xED\x9F\xBF", nullptr},  // U+D7FF, just below the surrogates
    {"\xEE\x80\x80\xEF\xBF\xBF", "\xEE\x80\x80\xEF\xBF\xBF", nullptr},
    {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", nullptr},  // U+10FFFF
    {"\xE2\x82", fffd(1),
     "'utf-8' codec can't decode bytes in position 0-1: unexpected end of data"},
    {"\xFF\xFE", fffd(2), "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"},
    {"\xED\xA0\x80", fffd(3),
     "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte"},
    {"\xC0\xAF", fffd(2), "'utf-8' codec can't decode byte 0xc0 in position 0: invalid start byte"},
    {"\xE2\x82(", fffd(1) + "(",
     "'utf-8' codec can't decode bytes in position 0-1: invalid continuation byte"},
    {"\xF0\x90\x80", fffd(1),
     "'utf-8' codec can't decode bytes in position 0-2: unexpected end of data"},
    {"\xF0\x90\x80" "a", fffd(1) + "a",
     "'utf-8' codec can't decode bytes in position 0-2: invalid continuation byte"},
    {"\xF4\x90\x80\x80", fffd(4),
     "'utf-8' codec can't decode byte 0xf4 in position 0: invalid continuation byte"},
    {"\xE0\x80\x80", fffd(3),
     "'utf-8' codec can't decode byte 0xe0 in position 0: invalid continuation byte"},
    {"\xED\xA0", fffd(2),
     "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte"},
    {"\x80\x80", fffd(2), "'utf-8' codec can't decode byte 0x80 in position 0: invalid start byte"},
    {"\xF8\x88\x80\x80\x80", fffd(5),
     "'utf-8' codec can't decode byte 0xf8 in position 0: invalid start byte"},
    {"\xC2", fffd(1), "'utf-8' codec can't decode byte 0xc2 in position 0: unexpected end of data"},
    {"\xC2\xA0\xC2", "\xC2\xA0" + fffd(1),
     "'utf-8' codec can't decode byte 0xc2 in position 2: unexpected end of data"},
    {"abc\xFF", "abc" + fffd(1),
     "'utf-8' codec can't decode byte 0xff in position 3: invalid start byte"},
    {"0123456789abcdef\xE2\x82\xAC\xE2\x82x", "0123456789abcdef\xE2\x82\xAC" + fffd(1) + "x",
     "'utf-8' codec can't decode bytes in position 19-20: invalid continuation byte"},
    {"a\xFF" "b\xFE\xFD" "c", "a" + fffd(1) + "b" + fffd(2) + "c",
     "'utf-8' codec can't decode byte 0xff in position 1: invalid start byte"},
};

// A sequence that starts well but is cut short becomes one replacement. Each byte that can neither
// start nor continue a sequence becomes its own. For example, the first two bytes of a three-byte
// character give one replacement, while \xFF\xFE gives two. The strict message names the first bad
// byte, or byte range, by its byte position.
TEST(TextDecode, ReplaceStrictAndValidityAgreeWithPython) {
  for (const auto& c : kDecodeCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(decode_replace(c.bytes), c.replaced);
    // The in-place form must produce the same bytes even when the output grows. \xFF\xFE is two
    // bytes in and six bytes out.
    std::string in_place(c.bytes);
    decode_replace_in_place(in_place);
    EXPECT_EQ(in_place, c.replaced);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.strict_error == nullptr);
    if (c.strict_error == nullptr) {
      EXPECT_EQ(decode_strict(c.bytes), c.bytes);
      EXPECT_NO_THROW(require_utf8(c.bytes));
      continue;
    }
    // The unary plus turns each captureless lambda into a plain function pointer, so both fit one
    // initializer list. Both must throw UnicodeDecodeError with the identical message.
    for (const auto& decode : {+[](std::string_view b) { decode_strict(b); },
                               +[](std::string_view b) { require_utf8(b); }}) {
      try {
        decode(c.bytes);
        ADD_FAILURE() << "no error";
      } catch (const UnicodeDecodeError& e) {
        EXPECT_STREQ(e.what(), c.strict_error);
        EXPECT_STREQ(e.type_name(), "UnicodeDecodeError");
      }
    }
  }
}

// Fed in pieces, the bytes are judged as they are whole, wherever the pieces split a sequence.
TEST(TextDecode, ValidatorAgreesWhateverThePieces) {
  std::vector<std::string> inputs;
  for (const auto& c : kDecodeCases) inputs.emplace_back(c.bytes);
  // A sequence completed across three pieces, and one broken by the third.
  inputs.push_back("a\xF0\x9F\x98\x80");
  inputs.push_back("\xF0\x9F\x98" "a");
  inputs.push_back("\xE2\x82\xAC\xE2\x82\xAC");
  for (const std::string& bytes : inputs) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    const bool valid = is_valid_utf8(bytes);
    // Every first-piece length from zero to the whole input, followed by pieces of one, two or
    // three bytes, so every split point inside a multi-byte sequence gets tried.
    for (std::size_t piece = 1; piece <= 3; ++piece) {
      for (std::size_t first = 0; first <= bytes.size(); ++first) {
        Utf8Validator v;
        bool fed = v.feed(std::string_view(bytes).substr(0, first));
        for (std::size_t at = first; at < bytes.size(); at += piece) {
          // fed is placed after the call, so short-circuiting never skips feeding a piece once an
          // earlier one returned false.
          fed = v.feed(std::string_view(bytes).substr(at, piece)) && fed;
        }
        // For invalid input only finish is checked, and it must give the whole-input verdict
        // whatever feed returned along the way.
        EXPECT_EQ(v.finish(), valid) << "first piece " << first << ", then " << piece;
        if (valid) EXPECT_TRUE(fed);
      }
    }
  }
}

// The ASCII fast path steps eight bytes at a time: a bad byte at any offset, next to ASCII or
// multi-byte runs, must still be caught and replaced in place.
TEST(TextDecode, FaultAtEveryOffsetAcrossTheFastPath) {
  // The bad byte goes at each of 40 character positions, covering every offset relative to
  // eight-byte blocks. It is tried with both one-byte and two-byte filler.
  for (const std::string filler : {"x", "\xC3\xA9"}) {
    for (int at = 0; at < 40; ++at) {
      std::string clean;
      for (int i = 0; i < 40; ++i) clean += filler;
      std::string bad = clean;
      // The insert offset is in bytes, so with two-byte filler position at lands at byte 2*at and
      // never splits a character.
      bad.insert(static_cast<std::size_t>(at) * filler.size(), "\xFF");
      std::string expected = clean;
      expected.insert(static_cast<std::size_t>(at) * filler.size(), kFffd);
      SCOPED_TRACE(at);
      EXPECT_TRUE(is_valid_utf8(clean));
      EXPECT_FALSE(is_valid_utf8(bad));
      EXPECT_EQ(decode_replace(bad), expected);
    }
  }
}

// Exactly the listed code points count as space. The others sit just outside each range or single
// value in the set, for example 0x1FFF and 0x200B around 0x2000..0x200A. This checks every
// boundary from both sides.
TEST(TextSpace, SetIsExact) {
  const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,   0x1E,
                             0x1F,   0x20,   0x85,   0xA0,   0x1680, 0x2000, 0x2005, 0x200A,
                             0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  const char32_t others[] = {0x00,   0x08,   0x0E,   0x1B,   0x21,   0x84,   0x86,
                             0x9F,   0xA1,   0x180E, 0x1FFF, 0x200B, 0x2027, 0x202A,
                             0x2030, 0x2060, 0x2FFF, 0x3001, 0xFEFF, 0xFFFD};
  // std::hex prints the failing code point in hexadecimal, matching how the tables write them.
  for (char32_t cp : spaces) EXPECT_TRUE(is_space(cp)) << std::hex << unsigned(cp);
  for (char32_t cp : others) EXPECT_FALSE(is_space(cp)) << std::hex << unsigned(cp);
}

// Trimming reads whole code points from each end and stops at the first one outside the space set.
// strip gives the same result as lstrip followed by rstrip in every row.
TEST(TextSpace, StripFamily) {
  struct Case {
    std::string_view in, strip, lstrip, rstrip;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"   ", "", "", ""},
      {"a", "a", "a", "a"},
      {" \ta b\n", "a b", "a b\n", " \ta b"},
      // U+3000 and U+001C strip; U+FEFF and U+180E do not.
      {"\xE3\x80\x80\xEF\xBB\xBF a \x1C\xE1\xA0\x8E", "\xEF\xBB\xBF a \x1C\xE1\xA0\x8E",
       "\xEF\xBB\xBF a \x1C\xE1\xA0\x8E", "\xE3\x80\x80\xEF\xBB\xBF a \x1C\xE1\xA0\x8E"},
      {"\x1F\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80x\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80"
       "\xAF\xE2\x81\x9F\xE3\x80\x80",
       "x", "x\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80",
       "\x1F\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80x"},
      // A lone continuation byte or a non-space multi-byte character stops the trimming.
      {" \x80 ", "\x80", "\x80 ", " \x80"},
      {"\xC3\xA9 ", "\xC3\xA9", "\xC3\xA9 ", "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(strip(c.in), c.strip);
    EXPECT_EQ(lstrip(c.in), c.lstrip);
    EXPECT_EQ(rstrip(c.in), c.rstrip);
  }
}

// Runs of space separate fields. Leading or trailing runs add no empty fields, so all-space input
// gives an empty vector. A character outside the set, as in the third field, stays inside its
// word.
TEST(TextSpace, SplitWhitespace) {
  struct Case {
    std::string_view in;
    Views out;
  };
  const Case cases[] = {
      {"", {}},
      {" \t\n", {}},
      {"a  b ", {"a", "b"}},
      {"a\xE3\x80\x80" "b\x1C" "c\xE2\x80\x8B" "d  e ", {"a", "b", "c\xE2\x80\x8B" "d", "e"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_whitespace(c.in), c.out) << c.in;
}

// A final break adds no empty line, but a break right after another does. x\n\n gives x and one
// empty line. \r\r\n gives two empty lines: the first CR ends a line alone, and CR LF then ends
// the next.
TEST(TextLines, FileLinesEndAtLfCrLfAndLoneCr) {
  struct Case {
    std::string_view in;
    Views out;
  };
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"\n", {""}},
      {"x\n\n", {"x", ""}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\nb\rc\n\r", {"a", "b", "c", ""}},
      {"\r\r\n", {"", ""}},
      {"a\r", {"a"}},
      {"a\nb\nc\rd\n\re\r", {"a", "b", "c", "d", "", "e"}},
      {"\n\r\n\n", {"", "", ""}},
      {"a\nb\nc\rd\r\ne\n\r\n", {"a", "b", "c", "d", "e", ""}},
      // Only LF and CR break a file line.
      {"a\x0B" "b\x1C" "c\xC2\x85" "d\xE2\x80\xA8" "e", {"a\x0B" "b\x1C" "c\xC2\x85" "d\xE2\x80\xA8" "e"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_lines(c.in), c.out) << testing::PrintToString(std::string(c.in));
  }
}

// Besides LF and CR, this breaks at VT, FF, 0x1C to 0x1E and the multi-byte breaks, but not at
// 0x1F, which stays inside f\x1Fg. A final break still adds no empty line.
TEST(TextLines, UnicodeLinesBreakAtEveryLineBreak) {
  struct Case {
    std::string_view in;
    Views out;
  };
  const Case cases[] = {
      {"", {}},
      {"a\n", {"a"}},
      {"a\r\nb\rc\n\r", {"a", "b", "c", ""}},
      {"\r\r\n", {"", ""}},
      {"a\x0B" "b\x0C" "c\x1C" "d\x1D" "e\x1E" "f\x1Fg", {"a", "b", "c", "d", "e", "f\x1Fg"}},
      {"x\xC2\x85y\xE2\x80\xA8z\xE2\x80\xA9w", {"x", "y", "z", "w"}},
      // Neighbours of the multi-byte breaks are ordinary characters.
      {"\xC2\xA0\xE2\x80\xAF\xE2\x80\xA7", {"\xC2\xA0\xE2\x80\xAF\xE2\x80\xA7"}},
      {"end\xE2\x80\xA9", {"end"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_lines_unicode(c.in), c.out) << testing::PrintToString(std::string(c.in));
  }
}

// Millions of lines ending in CR alone: each line costs its own length, not a search of the rest
// of the text for an LF (which made a text of this size take many minutes).
TEST(TextLines, MillionsOfLinesEndingInCrAlone) {
  // Each line is 1 to 7 copies of one letter, cycling through the alphabet.
  constexpr std::size_t kLines = 6'000'000;
  auto line_at = [](std::size_t i) {
    return std::string(1 + i % 7, static_cast<char>('a' + i % 26));
  };
  std::string bytes;
  // Lines average four bytes plus the CR, so five bytes per line is reserved.
  bytes.reserve(kLines * 5);
  for (std::size_t i = 0; i < kLines; ++i) bytes.append(line_at(i)).push_back('\r');
  const Views lines = split_lines(bytes);
  ASSERT_EQ(lines.size(), kLines);
  std::size_t wrong = 0;
  while (wrong < kLines && lines[wrong] == line_at(wrong)) ++wrong;
  EXPECT_EQ(wrong, kLines) << "first wrong line " << wrong;
  // The last index is 5999999. 5999999 % 7 is 5, giving length 6, and 5999999 % 26 is 5, giving f.
  EXPECT_EQ(lines.back(), "ffffff");
}

// length counts code points. slice takes a start and count in code points and returns whole
// characters' bytes. A start at or past the end gives empty, and a count running past the end
// stops there, so start 3 with npos gives the four-byte character and z.
TEST(TextCodePoints, LengthAndSlice) {
  const std::string_view s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  EXPECT_EQ(length(""), 0u);
  EXPECT_EQ(length(s), 5u);
  struct Case {
    std::size_t start, count;
    std::string_view out;
  };
  const Case cases[] = {
      {0, 0, ""},
      {0, 1, "a"},
      {0, 2, "a\xC3\xA9"},
      {1, 2, "\xC3\xA9\xE2\x82\xAC"},
      {3, 1, "\xF0\x9F\x98\x80"},
      {3, std::string_view::npos, "\xF0\x9F\x98\x80z"},
      {0, 100, s},
      {5, 1, ""},
      {9, 3, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(slice(s, c.start, c.count), c.out) << c.start << "+" << c.count;
  }
}

// Code points on each side of every UTF-8 length boundary, and around the surrogate range, must
// encode and decode back. decode_at reports the encoded length through len. The leading # makes
// decode_at read from a nonzero offset.
TEST(TextCodePoints, DecodeAtAndAppendRoundTrip) {
  for (char32_t cp : {0x00u, 0x41u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFDu,
                      0xFFFFu, 0x10000u, 0x1F600u, 0x10FFFFu}) {
    std::string out = "#";
    append_utf8(out, cp);
    std::size_t len = 0;
    EXPECT_EQ(decode_at(out, 1, &len), cp);
    EXPECT_EQ(len, out.size() - 1);
    EXPECT_TRUE(is_valid_utf8(out));
  }
  // Surrogates and values above 0x10FFFF cannot be encoded, so append_utf8 writes kFffd for them.
  for (char32_t cp : {0xD800u, 0xDFFFu, 0x110000u}) {
    std::string out;
    append_utf8(out, cp);
    EXPECT_EQ(out, kFffd);
  }
  // Ill-formed or cut-short sequences read as U+FFFD of length one.
  for (std::string_view bad : {"\xFF", "\x80", "\xC0\xAF", "\xED\xA0\x80", "\xE2\x82", "\xF4\x90\x80\x80"}) {
    std::size_t len = 0;
    // A length of one lets a caller stepping by len move past a single bad byte and try again at
    // the next.
    EXPECT_EQ(decode_at(bad, 0, &len), 0xFFFDu);
    EXPECT_EQ(len, 1u);
  }
}

// ascii_lower changes only A to Z and leaves multi-byte letters alone. In replace_all, matches do
// not overlap, so aaaa with aa to a gives aa. An empty from inserts to between code points and at
// both ends, and once into empty text.
TEST(TextHelpers, CaseJoinAndReplace) {
  EXPECT_EQ(ascii_lower("AbC-\xC3\x89Z"), "abc-\xC3\x89z");
  EXPECT_TRUE(starts_with("abc", "ab"));
  EXPECT_FALSE(starts_with("a", "ab"));
  EXPECT_TRUE(ends_with("abc", ""));
  EXPECT_FALSE(ends_with("abc", "b"));
  EXPECT_EQ(join({}, ", "), "");
  EXPECT_EQ(join({"a"}, ", "), "a");
  EXPECT_EQ(join({"a", "", "b"}, ", "), "a, , b");

  struct Case {
    std::string_view s, from, to, out;
  };
  const Case cases[] = {
      {"aaa", "a", "b", "bbb"},
      {"aaaa", "aa", "a", "aa"},
      {"abc", "x", "y", "abc"},
      {"a.b.c", ".", "", "abc"},
      {"", "", "-", "-"},
      {"ab\xE2\x82\xAC", "", "-", "-a-b-\xE2\x82\xAC-"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_all(c.s, c.from, c.to), c.out) << c.s;
}

// Each control byte in the cases, DEL and the Unicode line breaks become one space, so CR LF
// becomes two spaces. After ESC the rest of the escape sequence stays. Bytes that are not valid
// UTF-8 pass through unchanged.
TEST(TextHelpers, SingleLineBlanksControlsAndLineBreaks) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"a\nb\r\nc\td", "a b  c d"},
      {std::string("nul\0x", 5), "nul x"},
      {"\x1b[31mred\x7f", " [31mred "},
      {"nel\xC2\x85ls\xE2\x80\xA8ps\xE2\x80\xA9", "nel ls ps "},
      {"keep \xC2\xA0\xC3\xA9\xE2\x82\xAC", "keep \xC2\xA0\xC3\xA9\xE2\x82\xAC"},
      {"bad \x85\xff byte", "bad \x85\xff byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(single_line(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace veltrane::text

// lower applies full Unicode lowercasing, not just ASCII. One capital expands into two code
// points, so the output can be longer than the input.
TEST(TextLower, MapsEveryScriptNotJustAscii) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"Fix DIAG-3 Feed", "fix diag-3 feed"},
      {"\xc3\x89TAT \xc3\x84LTER", "\xc3\xa9tat \xc3\xa4lter"},          // Latin-1 letters
      {"\xce\x94\xce\x9f\xce\x9c", "\xce\xb4\xce\xbf\xce\xbc"},          // Greek
      {"\xd0\x9f\xd0\xa0\xd0\x98", "\xd0\xbf\xd1\x80\xd0\xb8"},          // Cyrillic
      {"\xc4\xb0", "i\xcc\x87"},                                          // dotted capital I
      {"\xe2\x85\xa0 \xef\xbc\xa1", "\xe2\x85\xb0 \xef\xbd\x81"},         // Roman numeral, fullwidth
      {"\xf0\x9f\x98\x80 already lower", "\xf0\x9f\x98\x80 already lower"},
  };
  for (const auto& c : cases) EXPECT_EQ(veltrane::text::lower(c.in), c.out) << c.in;
}

// The full mapping, expansions included, as Python's str.upper gives it.
TEST(TextUpper, MapsEveryScriptAndExpands) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"resolve p1 [x]", "RESOLVE P1 [X]"},
      {"re\xc5\xbfolve", "RESOLVE"},                     // long s
      {"accept_r\xc4\xb1sk", "ACCEPT_RISK"},             // dotless i
      {"pa\xc3\x9f \xef\xac\x81x", "PASS FIX"},          // sharp s, fi ligature
      {"\xc3\xa9tat \xc3\xbf", "\xc3\x89TAT \xc5\xb8"},  // Latin-1 letters
      {"\xce\xb4\xcf\x82 \xe1\xbe\xb3",
       "\xce\x94\xce\xa3 \xce\x91\xce\x99"},                       // Greek, ypogegrammeni
      {"\xd0\xbf\xd1\x80\xd0\xb8", "\xd0\x9f\xd0\xa0\xd0\x98"},    // Cyrillic
      {"\xc7\x85 \xc5\x89", "\xc7\x84 \xca\xbcN"},                 // title case, n with apostrophe
      {"\xe2\x85\xb0 \xef\xbd\x81", "\xe2\x85\xa0 \xef\xbc\xa1"},  // Roman numeral, fullwidth
      {"\xf0\x90\x90\xa8", "\xf0\x90\x90\x80"},                    // Deseret, above U+FFFF
      {"\xf0\x9f\x98\x80 \xe4\xb8\xad", "\xf0\x9f\x98\x80 \xe4\xb8\xad"},  // no case
      {"bad \xff\xc3 byte \xef\xbf\xbd", "BAD \xff\xc3 BYTE \xef\xbf\xbd"},
      {"", ""},
  };
  // upper leaves invalid bytes and the replacement character as they are while still uppercasing
  // the ASCII around them. Expansions such as sharp s to SS lengthen the text.
  for (const auto& c : cases) EXPECT_EQ(veltrane::text::upper(c.in), c.out) << c.in;
}

// Each CR LF pair and each lone CR become one LF, so \r\r\n gives two LFs. VT and FF are left
// alone.
TEST(TextNormalizeNewlines, CrLfAndLoneCrBecomeLf) {
  EXPECT_EQ(veltrane::text::normalize_newlines("a\r\nb\rc\n\r\n\r"), "a\nb\nc\n\n\n");
  EXPECT_EQ(veltrane::text::normalize_newlines("\r\r\n"), "\n\n");
  EXPECT_EQ(veltrane::text::normalize_newlines("no breaks \v\f"), "no breaks \v\f");
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"a\r\nb\rc\n\r\n\r", "a\nb\nc\n\n\n"}, {"\r", "\n"}, {"", ""}, {"x\n", "x\n"}}) {
    std::string s = in;
    // The in-place form must give the same result as the returning one, including on empty input
    // and input with no CR.
    veltrane::text::normalize_newlines_in_place(s);
    EXPECT_EQ(s, out);
  }
}
