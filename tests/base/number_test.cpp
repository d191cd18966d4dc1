/*
 * Table-driven tests for the number helpers. They cover shortest_real's text form,
 * round_half_even's decimal rounding and its overflow error, the printf-style format_fixed and
 * format_general, and the strict parsers parse_whole_number and parse_real. Most tests loop over
 * an array of input and expected pairs and label each failure with the input. Floating results go
 * through expect_same, so NaN matches NaN and negative zero is told apart from positive zero. The
 * parsers return std::optional, and nullopt stands for rejected text.
 */
#include "veltrane/base/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "veltrane/base/error.h"

namespace veltrane::number {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// A quiet NaN. The tables also negate it, and expect_same accepts any NaN whatever its sign bit.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Same value and same sign of zero.
void expect_same(double expected, double actual, const std::string& label) {
  // NaN never compares equal, even to itself, so EXPECT_EQ would fail on a correct NaN result. Any
  // NaN is therefore taken as a match.
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << label;
    return;
  }
  EXPECT_EQ(expected, actual) << label;
  // 0.0 == -0.0 is true, so the sign bit is compared on its own. This is what separates the
  // expected -0.0 from 0.0 in the rounding table.
  EXPECT_EQ(std::signbit(expected), std::signbit(actual)) << label;
}

// The table traces both boundaries. 0.0001 (exponent -4) stays plain, while 1e-05 switches to
// scientific with a two-digit exponent. 9999999999999998.0 (exponent 15) stays plain, while 1e16
// does not. Plain output always keeps a fractional part such as .0, and NaN prints without its
// sign.
TEST(ShortestReal, PlainBetweenExponentsMinus4And15ScientificOutside) {
  struct Case {
    double x;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {100.0, "100.0"},
      {-1234.5678, "-1234.5678"},
      {0.30000000000000004, "0.30000000000000004"},
      {0.0001, "0.0001"},
      {1e-05, "1e-05"},
      {-2.5e-7, "-2.5e-07"},
      {123456789012345.0, "123456789012345.0"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {1e22, "1e+22"},
      {1.5e300, "1.5e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      {kNaN, "nan"},
      {-kNaN, "nan"},
  };
  // The expected text doubles as the failure label, so a failure names the case that broke.
  for (const auto& c : cases) EXPECT_EQ(shortest_real(c.x), c.text) << c.text;
}

// The input is rounded as the stored double, not as its decimal literal, so 2.675 becomes 2.67.
// 0.125 is exact, and that true tie goes to the even digit 2. Negative places round to tens,
// hundreds and so on. A result that rounds to zero keeps the input's sign, so -4.0 to -1 gives
// -0.0 while 5.0 gives 0.0. Places far past a double's precision (20, 400) leave the value
// unchanged, and places far above its magnitude (-310) give zero.
TEST(RoundHalfEven, RoundsTheExactBinaryValue) {
  struct Case {
    double x;
    int places;
    double expected;
  } cases[] = {
      {2.675, 2, 2.67},  // stored just below 2.675
      {0.125, 2, 0.12},  // exact tie goes to even
      {0.375, 2, 0.38},
      {2.5, 0, 2.0},
      {1.5, 0, 2.0},
      {-0.5, 0, -0.0},
      {-0.001, 2, -0.0},
      {1.0000000000000002, 20, 1.0000000000000002},
      {2.5, 400, 2.5},
      {25.0, -1, 20.0},
      {35.0, -1, 40.0},
      {25.4, -1, 30.0},  // the fraction breaks what the integer part alone calls a tie
      {-25.0, -1, -20.0},
      {-4.0, -1, -0.0},
      {1234.5, -2, 1200.0},
      {1250.0, -2, 1200.0},
      {1350.0, -2, 1400.0},
      {5.0, -1, 0.0},
      {0.5, -1, 0.0},
      {123.456, -3, 0.0},
      {1e20 + 5e4, -5, 1e20},
      {1e300, -310, 0.0},
      {kInf, 2, kInf},
      {-kInf, -3, -kInf},
      {kNaN, 1, kNaN},
  };
  // The failure label is built with shortest_real, which the previous test checks.
  for (const auto& c : cases) {
    expect_same(c.expected, round_half_even(c.x, c.places),
                shortest_real(c.x) + " to " + std::to_string(c.places));
  }
}

// The largest double is about 1.7977e308. Rounding to -308 places turns it into a whole multiple
// of 1e308, and 1.7977 rounds up to 2. Since 2e308 is beyond the double range, the call must throw
// OverflowError with exactly this message.
TEST(RoundHalfEven, OverflowWhenRoundingUpPastTheLargestReal) {
  try {
    round_half_even(1.7976931348623157e308, -308);
    // Only reached when no exception was thrown. FAIL() then ends the test.
    FAIL() << "expected OverflowError";
  } catch (const OverflowError& e) {
    EXPECT_STREQ(e.what(), "rounded value too large to represent");
  }
}

// format_fixed rounds the stored binary value. 1.005 is stored below 1.005, so it gives 1.00, and
// 0.5 at zero places ties to the even 0. format_general without a precision uses six significant
// digits. 100000 stays plain, 1000000 becomes 1e+06, and 123456789 becomes 1.23457e+08. Trailing
// zeros are dropped, as 0.1 at ten digits shows. Precision 0 acts as one digit, so 2.5 ties to 2.
TEST(FormatText, FixedAndGeneralFollowPrintf) {
  struct Case {
    std::string actual;
    const char* expected;
  } cases[] = {
      {format_fixed(2.675, 2), "2.67"},
      {format_fixed(1.005, 2), "1.00"},
      {format_fixed(-0.001, 2), "-0.00"},
      {format_fixed(0.5, 0), "0"},
      {format_fixed(1.5, 0), "2"},
      {format_fixed(1e20, 3), "100000000000000000000.000"},
      {format_fixed(kNaN, 2), "nan"},
      {format_fixed(-kNaN, 2), "nan"},
      {format_fixed(-kInf, 2), "-inf"},
      {format_general(100000.0), "100000"},
      {format_general(1000000.0), "1e+06"},
      {format_general(1e-05), "1e-05"},
      {format_general(0.0001), "0.0001"},
      {format_general(-0.0), "-0"},
      {format_general(123456789.0), "1.23457e+08"},
      {format_general(3.14159, 3), "3.14"},
      {format_general(2.5, 0), "2"},
      {format_general(0.1, 10), "0.1"},
      {format_general(1e16), "1e+16"},
      {format_general(-kNaN), "nan"},
      {format_general(kInf), "inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

// Surrounding white space comes from the wider Unicode set, not only ASCII. Underscores are
// allowed only singly and between two digits. Values outside int64 give nullopt.
// 9223372036854775808 is rejected although it is only one past INT64_MAX, while
// -9223372036854775808 is accepted as INT64_MIN.
TEST(ParseWholeNumber, AcceptsSignDigitsUnderscoresAndSurroundingSpace) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"5", 5},
      {"-5", -5},
      {"+5", 5},
      {" 42 ", 42},
      {"\t42\n", 42},
      {"\xc2\xa0 7\xe3\x80\x80", 7},  // NO-BREAK SPACE, IDEOGRAPHIC SPACE
      {"\xc2\x85\x0b" "3\x0c", 3},
      {"1_000", 1000},
      {"0_0", 0},
      {"007", 7},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"1__0", std::nullopt},
      {"5.0", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"- 5", std::nullopt},
      {"+-5", std::nullopt},
      {"12a", std::nullopt},
      {"\xef\xbb\xbf" "1", std::nullopt},  // BOM is not white space
      {"\x1c" "3", std::nullopt},         // nor, for numbers, are U+001C..U+001F
      {"3\x1f", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_whole_number(c.text), c.expected) << c.text;
  // A string_view with a NUL byte inside. The parser must read the view's full length and reject
  // the NUL rather than stop there as it would on a C string.
  EXPECT_EQ(parse_whole_number(std::string_view("1\0", 2)), std::nullopt);
}

// The optional out-parameter tells why parsing failed. It is 1 or -1 for a value too large in that
// direction, and 0 both for success and for text that is not a whole number at all. The last case
// has too many digits but also a decimal point, so it counts as bad text, not overflow.
TEST(ParseWholeNumber, ToldOutOfRangeApartFromBadText) {
  struct Case {
    std::string_view text;
    int overflow_sign;
  } cases[] = {
      {"9223372036854775808", 1}, {" -9223372036854775809 ", -1}, {"1_000_000_000_000_000_000_000", 1},
      {"42", 0},                  {"12a", 0},                     {"99999999999999999999.5", 0},
  };
  for (const auto& c : cases) {
    // Starts at a value the function never reports, so a call that left sign untouched would fail
    // every case.
    int sign = 7;
    parse_whole_number(c.text, &sign);
    EXPECT_EQ(sign, c.overflow_sign) << c.text;
  }
}

// The non-finite words ignore case and may carry a sign. Exponents out of range give a value
// instead of failing. 1e400 gives infinity, and so does 0.0001e400, which is 1e396. 10000e-330 is
// 1e-326, below the smallest subnormal 5e-324, so it gives zero. A zero mantissa with a huge
// exponent is still zero.
TEST(ParseReal, AcceptsDecimalTextAndTheWordsForNonFiniteValues) {
  struct Case {
    const char* text;
    double expected;
  } cases[] = {
      {"1.5", 1.5},
      {" -2.25 ", -2.25},
      {"\xe2\x80\x83" "1.5\xe2\x80\xa9", 1.5},
      {".5", 0.5},
      {"5.", 5.0},
      {"-0", -0.0},
      {"1e5", 100000.0},
      {"1E-3", 0.001},
      {"+1e+3", 1000.0},
      {"1_000.5", 1000.5},
      {"1e1_0", 1e10},
      {"0.1", 0.1},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"5e-324", 5e-324},
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"0.0001e400", kInf},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"10000e-330", 0.0},  // leading digits before the point, still an underflow
      {"0e99999999999999", 0.0},
      {"inf", kInf},
      {"+infinity", kInf},
      {"-Infinity", -kInf},
      {"iNf", kInf},
      {"NaN", kNaN},
      {"-nan", kNaN},
  };
  for (const auto& c : cases) {
    auto parsed = parse_real(c.text);
    // ASSERT ends the test at the first rejected text, before the empty optional would be
    // dereferenced.
    ASSERT_TRUE(parsed.has_value()) << c.text;
    expect_same(c.expected, *parsed, c.text);
  }
}

// Rejected forms include doubled signs, a bare point or exponent marker, hex, nan with a payload,
// partial spellings of infinity, and underscores at either end or beside a point or exponent
// marker. Also rejected are two points, a fractional exponent, inner space and a comma as the
// decimal mark.
TEST(ParseReal, RejectsEverythingElse) {
  const char* texts[] = {"",      " ",     ".",      "e5",       "1e",      "1e+",   "0x10",
                         "nan(1)", "infin", "infinit", "1_.5",    "1._5",    "_1.5",  "1.5_",
                         "1e_5",  "+-1",   "--1",    "1.5.2",    "1e5.0",   "1 5",   "1,5",
                         "\x1c" "1.5", "1.5\x1f", "\xef\xbb\xbf" "1.5"};
  for (const char* text : texts) EXPECT_EQ(parse_real(text), std::nullopt) << text;
  // As with whole numbers, a NUL inside the view must be rejected rather than end the text.
  EXPECT_EQ(parse_real(std::string_view("1.5\0", 4)), std::nullopt);
}

}  // namespace
}  // namespace veltrane::number
