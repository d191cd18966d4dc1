/*
 * Tests the JSON module against exact expected bytes, values and error messages. dumps is checked
 * for its output dialect: non-finite numbers, escapes, indent, key sorting and the handling of
 * invalid UTF-8. loads is checked for strict parsing, exact number kinds and bits, duplicate keys
 * and the offset in each error. pick_members and MemberScanner are each compared with the result
 * of loads through the helpers pick_by_loads and expect_same_as_loads, using hand-written, nested,
 * random and damaged texts. Within each pick test, one Picked is reused across all texts, so state
 * left by one text must not affect the next.
 */
#include "veltrane/base/json.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "veltrane/base/error.h"
#include "veltrane/base/text.h"

namespace veltrane::json {
namespace {

// Named so the non-finite literals that the dialect writes as NaN, Infinity and -Infinity read
// clearly in the tables below.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The keys are deliberately out of order (b, a, s, n), so the sorted case differs from insertion
// order. The string covers every short escape, control bytes, byte 0x7f and multibyte sequences,
// including a four-byte one.
Value sample() {
  return Value::object({
      {"b", Value::array({1, 2.5, nullptr, true, false})},
      {"a", Value::object({{"x", Value::array()}, {"y", Value::object()}})},
      {"s", "q\"\\/\n\r\t\b\f\x01\x1f\x7f \xc3\xa9 \xf0\x9f\x98\x80"},
      {"n", Value::array({kNaN, kInf, -kInf, 1e16, 1e-05, -0.0, 1.0})},
  });
}

TEST(Dumps, WritesTheDialectByteForByte) {
  struct Case {
    const char* label;
    Value v;
    DumpOptions options;
    const char* expected;
  } cases[] = {
      {"one line",
       sample(),
       {},
       R"({"b": [1, 2.5, null, true, false], "a": {"x": [], "y": {}}, )"
       R"("s": "q\"\\/\n\r\t\b\f\u0001\u001f\u007f \u00e9 \ud83d\ude00", )"
       R"("n": [NaN, Infinity, -Infinity, 1e+16, 1e-05, -0.0, 1.0]})"},
      {"indent 2, sorted",
       sample(),
       {.indent = 2, .sort_keys = true},
       "{\n  \"a\": {\n    \"x\": [],\n    \"y\": {}\n  },\n  \"b\": [\n    1,\n    2.5,\n"
       "    null,\n    true,\n    false\n  ],\n  \"n\": [\n    NaN,\n    Infinity,\n"
       "    -Infinity,\n    1e+16,\n    1e-05,\n    -0.0,\n    1.0\n  ],\n"
       R"(  "s": "q\"\\/\n\r\t\b\f\u0001\u001f\u007f \u00e9 \ud83d\ude00")"
       "\n}"},
      {"UTF-8 kept",
       sample(),
       {.ensure_ascii = false},
       R"({"b": [1, 2.5, null, true, false], "a": {"x": [], "y": {}}, )"
       "\"s\": \"q\\\"\\\\/\\n\\r\\t\\b\\f\\u0001\\u001f\x7f \xc3\xa9 \xf0\x9f\x98\x80\", "
       R"("n": [NaN, Infinity, -Infinity, 1e+16, 1e-05, -0.0, 1.0]})"},
      {"indent 0",
       Value::object({{"x", Value::array()}, {"y", Value::object()}}),
       {.indent = 0},
       "{\n\"x\": [],\n\"y\": {}\n}"},
      {"nested",
       Value::array({Value::array({Value::array()}),
                     Value::object({{"k", Value::array({1, Value::object({{"m", nullptr}})})}})}),
       {.indent = 2},
       "[\n  [\n    []\n  ],\n  {\n    \"k\": [\n      1,\n      {\n        \"m\": null\n"
       "      }\n    ]\n  }\n]"},
      {"sorted by code point",
       Value::object({{"\xc3\xa9", 1},
                      {"z", 2},
                      {"a", 3},
                      {"Z", 4},
                      {"\xf0\x9f\x98\x80", 5},
                      {"\xef\xbf\xbf", 6}}),
       {.sort_keys = true},
       R"({"Z": 4, "a": 3, "z": 2, "\u00e9": 1, "\uffff": 6, "\ud83d\ude00": 5})"},
      {"scalars",
       Value::array({INT64_MIN, UINT64_MAX, 123456789012345678.0, 0.1, ""}),
       {},
       R"([-9223372036854775808, 18446744073709551615, 1.2345678901234568e+17, 0.1, ""])"},
      {"separators", Value("\xe2\x80\xa8"), {}, R"("\u2028")"},
      {"separators raw", Value("\xe2\x80\xa8"), {.ensure_ascii = false}, "\"\xe2\x80\xa8\""},
      {"bad UTF-8", Value("a\xff"), {}, R"("a\ufffd")"},
      {"bad UTF-8 raw", Value("a\xff"), {.ensure_ascii = false}, "\"a\xef\xbf\xbd\""},
  };
  // The label is streamed into the failure message, so a failing row can be identified.
  for (const auto& c : cases) EXPECT_EQ(dumps(c.v, c.options), c.expected) << c.label;
  EXPECT_EQ(dumps(Value(std::string("\0", 1))), R"("\u0000")");
}

// Binary values have no form in this dialect, so dumps throws TypeError instead of writing
// anything.
TEST(Dumps, RefusesBinaryValues) { EXPECT_THROW(dumps(Value::binary({1, 2})), TypeError); }

// Same kind and same content, with NaN equal to itself and the sign of zero significant.
void expect_identical(const Value& expected, const Value& actual, const std::string& label) {
  // ASSERT returns on a kind mismatch, so get<double> below is only reached when both sides are
  // floats.
  ASSERT_EQ(expected.type(), actual.type()) << label << ": " << dumps(actual);
  if (expected.is_number_float()) {
    double e = expected.get<double>(), a = actual.get<double>();
    // NaN compares unequal to itself, so only its NaN-ness is checked.
    if (std::isnan(e)) {
      EXPECT_TRUE(std::isnan(a)) << label;
    } else {
      EXPECT_EQ(e, a) << label;
      // EXPECT_EQ treats 0.0 and -0.0 as equal, so the sign bit is compared separately.
      EXPECT_EQ(std::signbit(e), std::signbit(a)) << label;
    }
    return;
  }
  // Dumping compares the rest, key order included.
  EXPECT_EQ(dumps(expected), dumps(actual)) << label;
}

// Kinds matter here. "-0" reads as integer 0, while "-0.0" reads as float -0.0.
// 9223372036854775808 moves to uint64, and anything past UINT64_MAX or below INT64_MIN becomes a
// double. Out-of-range magnitudes go to infinity or to zero. A repeated key takes the last value
// but keeps the position of its first occurrence, as "z" does.
TEST(Loads, ReadsValuesKindsAndNumbersExactly) {
  struct Case {
    const char* text;
    Value expected;
  } cases[] = {
      {" [1, 2] \n", Value::array({1, 2})},
      {"\t\r\n{}", Value::object()},
      {"null", Value()},
      {"true", Value(true)},
      {"-0", Value(0)},
      {"-0.0", Value(-0.0)},
      {"1.0", Value(1.0)},
      {"1e2", Value(100.0)},
      {"9223372036854775807", Value(INT64_MAX)},
      {"-9223372036854775808", Value(INT64_MIN)},
      {"9223372036854775808", Value(std::uint64_t{9223372036854775808u})},
      {"18446744073709551615", Value(UINT64_MAX)},
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"0.30000000000000004", Value(0.30000000000000004)},
      {"2.2250738585072011e-308", Value(2.2250738585072011e-308)},
      {"1.7976931348623157e308", Value(1.7976931348623157e308)},
      {"5e-324", Value(5e-324)},
      {"123456789012345678901234567890", Value(1.2345678901234568e+29)},
      {"1.7976931348623158e308", Value(1.7976931348623157e308)},  // rounds down to the largest
      {"1.8e308", Value(kInf)},                                   // beyond it: infinity
      {"[-2e308, 767094690309119057086184e294]", Value::array({-kInf, kInf})},
      {"1e-400", Value(0.0)},
      {"-2.5e-324", Value(-5e-324)},
      {"NaN", Value(kNaN)},
      {"Infinity", Value(kInf)},
      {"[-Infinity]", Value::array({-kInf})},
      {R"("\u00e9\ud83d\ude00 \/ \" \\")", Value("\xc3\xa9\xf0\x9f\x98\x80 / \" \\")},
      {"\"\xe6\x97\xa5\"", Value("\xe6\x97\xa5")},
      {R"({"a": 1, "b": 2, "a": 3})", Value::object({{"a", 3}, {"b", 2}})},
      {R"({"z": {"k": 1}, "y": [], "z": null})",
       Value::object({{"z", nullptr}, {"y", Value::array()}})},
  };
  // The input text doubles as the failure label.
  for (const auto& c : cases) expect_identical(c.expected, loads(c.text), c.text);
  // The explicit length of 3 keeps the decoded NUL in the middle of the expected string.
  expect_identical(Value(std::string("a\0b", 3)), loads(R"("a\u0000b")"), "escaped NUL");
}

// digits320 is 1 followed by 319 zeros, that is 1e319. The value of the whole decimal decides the
// result, so with e-400 it is 1e319 × 1e-400 = 1e-81. With .5e-300 it is 1e19, the fraction being
// far below double precision. Alone it overflows to infinity.
TEST(Loads, NumbersBeyondTheDoubleRangeReadByValue) {
  const std::string digits320 = "1" + std::string(319, '0');
  struct Case {
    std::string text;
    Value expected;
  } cases[] = {
      {"0e400", Value(0.0)},
      {"-0e400", Value(-0.0)},
      {"1.5e-400", Value(0.0)},
      {"-1.5e-400", Value(-0.0)},
      {"1e400", Value(kInf)},
      {"-1E+400", Value(-kInf)},
      {"1e99999999999999999999", Value(kInf)},
      {digits320 + "e-400", Value(1e-81)},
      {digits320 + ".5e-300", Value(1e19)},
      {digits320, Value(kInf)},
      {"-" + digits320, Value(-kInf)},
      {R"({"pnl": 1e400, "n": 3, "s": "1e400", "x": [0.5, -2e-999]})",
       Value::object({{"pnl", kInf}, {"n", 3}, {"s", "1e400"}, {"x", Value::array({0.5, -0.0})}})},
      {R"(["\"1e400", 1e400])", Value::array({"\"1e400", kInf})},
  };
  // The labels are cut to 40 characters so that failures on the 320-digit texts stay readable.
  for (const auto& c : cases) expect_identical(c.expected, loads(c.text), c.text.substr(0, 40));
}

// Forty members are followed by repeats of k0, k39 and k20. The expected object is built by
// assignment, which keeps each key where it was first inserted. Comparing through dumps makes key
// order count, so k0 must end as "again" in first place.
TEST(Loads, RepeatedKeyInALargeObjectKeepsItsFirstPlace) {
  std::string text = "{";
  Value expected = Value::object();
  for (int i = 0; i < 40; ++i) {
    text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    expected["k" + std::to_string(i)] = i;
  }
  text += R"("k0": "first", "k39": "last", "k20": null, "k0": "again"})";
  expected["k0"] = "again";
  expected["k39"] = "last";
  expected["k20"] = nullptr;
  EXPECT_EQ(dumps(loads(text)), dumps(expected));
}

// Each message carries the byte offset at which loads stopped. "[1e400,]" still fails at the
// comma's successor, offset 7, so an overflowing number does not end parsing early. The 1001st
// opening bracket fails at offset 1000, and an unclosed run of 200000 fails at the same place, so
// depth is checked as brackets are read.
TEST(Loads, RejectsWhatIsNotOneStrictJsonValue) {
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {"", "The document is empty at offset 0"},
      {"  ", "The document is empty at offset 2"},
      {"1 2", "The document root must not be followed by other values at offset 2"},
      {"[1] x", "The document root must not be followed by other values at offset 4"},
      {"[1,]", "Invalid value at offset 3"},
      {"{'a': 1}", "Missing a name for object member at offset 1"},
      {"\xef\xbb\xbf"
       "1",
       "Invalid value at offset 0"},         // BOM
      {"\f1", "Invalid value at offset 0"},  // JSON white space only
      {"\xc2\xa0"
       "1",
       "Invalid value at offset 0"},
      {"Inf", "Invalid value at offset 3"},
      {"-Inf", "Invalid value at offset 4"},
      {"[-NaN]", "Invalid value at offset 5"},
      {"nan", "Invalid value at offset 1"},
      {"\"\xff\"", "Invalid encoding in string at offset 1"},
      {"\"\xed\xa0\x80\"", "Invalid encoding in string at offset 1"},  // raw surrogate
      {"\"a\x01\"", "Invalid escape character in string at offset 2"},
      {R"("\ud800")", "The surrogate pair in string is invalid at offset 1"},
      {R"("\udc00")", "The surrogate pair in string is invalid at offset 8"},
      {R"({"\udc00": 1})", "The surrogate pair in string is invalid at offset 9"},
      {R"("\x41")", "Invalid escape character in string at offset 1"},
      {"01", "The document root must not be followed by other values at offset 1"},
      // a number beyond the double range does not make an invalid text valid
      {"[1e400,]", "Invalid value at offset 7"},
      {"1e400e5", "Number too big to be stored in double at offset 0"},
      {"[01e400]", "Missing a comma or ']' after an array element at offset 2"},
      {"-1e400x", "The document root must not be followed by other values at offset 6"},
      {std::string("1\0", 2), "Unexpected NUL byte at offset 1"},
      {std::string("\"a\0\"", 4), "Unexpected NUL byte at offset 2"},
      {std::string(1001, '[') + std::string(1001, ']'),
       "Nesting deeper than 1000 levels at offset 1000"},
      {std::string(200000, '['), "Nesting deeper than 1000 levels at offset 1000"},
  };
  for (const auto& c : cases) {
    try {
      loads(c.text);
      // ADD_FAILURE is non-fatal, so the loop goes on to the remaining cases after a text is
      // wrongly accepted.
      ADD_FAILURE() << "accepted: " << c.text.substr(0, 20);
    } catch (const JSONDecodeError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.text.substr(0, 20);
      // The error reports its own type name as well as its message.
      EXPECT_STREQ(e.type_name(), "JSONDecodeError");
    }
  }
  // Exactly 1000 levels is the deepest accepted nesting, one less than the rejected case above.
  std::string deepest = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_NO_THROW(loads(deepest));
}

TEST(RoundTrip, RealsReadBackBitForBit) {
  // With a fixed seed the 20000 bit patterns are the same on every run. Reinterpreted through
  // memcpy, they cover NaNs, infinities, subnormals and both signs.
  std::mt19937_64 rng(20240601);
  Value reals = Value::array();
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = rng();
    double x;
    std::memcpy(&x, &bits, sizeof x);
    reals.push_back(x);
  }
  // The hand-picked values are added to the random ones: the decimal 0.1, 1e23, an odd integer
  // above 2^53, the smallest normal, a subnormal and negative zero.
  for (double x : {0.1, 1e23, 9007199254740993.0, 2.2250738585072014e-308, 4.9e-324, -0.0}) {
    reals.push_back(x);
  }
  const Value back = loads(dumps(reals));
  ASSERT_EQ(back.size(), reals.size());
  for (std::size_t i = 0; i < reals.size(); ++i) {
    // expect_identical accepts any NaN for a NaN, so NaN payload bits are not required to survive
    // the round trip.
    expect_identical(reals[i], back[i], dumps(reals[i]));
  }
}

// Texts already in the form dumps writes come back unchanged, with unsorted keys kept in place and
// indent 2 reproduced exactly.
TEST(RoundTrip, DumpsOfLoadsKeepsTextAndKeyOrder) {
  const std::string texts[] = {
      R"({"z": [1, 2.5, "\u00e9\ud83d\ude00"], "a": {"k": null, "b": false}, "n": -Infinity})",
      "{\n  \"x\": [\n    NaN,\n    1e-05\n  ],\n  \"b\": {}\n}",
  };
  EXPECT_EQ(dumps(loads(texts[0])), texts[0]);
  EXPECT_EQ(dumps(loads(texts[1]), {.indent = 2}), texts[1]);
}

// What loads() makes of a text, cut down to what pick_members keeps: nullopt when it is not
// JSON, else whether it is an object and the last value of each named member.
struct Reference {
  // Stays false for valid non-object texts, which then have no members.
  bool is_object = false;
  // Indexed like names, with nullopt where the object has no member of that name.
  std::vector<std::optional<Value>> members;
};

std::optional<Reference> pick_by_loads(std::string_view text,
                                       std::span<const std::string_view> names) {
  Value whole;
  try {
    whole = loads(text);
  } catch (const JSONDecodeError&) {
    return std::nullopt;
  }
  // members is sized to names up front, so a non-object result still has one empty slot per name.
  Reference ref{whole.is_object(), std::vector<std::optional<Value>>(names.size())};
  if (!ref.is_object) return ref;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // loads already keeps the last value of a repeated key, so find yields the value that
    // pick_members must also report.
    if (const auto it = whole.find(names[i]); it != whole.end()) ref.members[i] = *it;
  }
  return ref;
}

// Values compared by kind and bits: 0 is not 0.0, and NaN equals NaN.
std::string exact(const Value& v) { return std::string(v.type_name()) + ":" + dumps(v); }

// One Picked serves every text, as it does for a whole file.
void expect_same_as_loads(std::string_view text, std::span<const std::string_view> names,
                          Picked& picked) {
  // PrintToString escapes NUL and control bytes, so every failure in this scope shows the text
  // readably.
  SCOPED_TRACE(::testing::PrintToString(std::string(text)));
  const auto ref = pick_by_loads(text, names);
  // pick_members returns whether the text parsed. This must match whether loads accepted it.
  ASSERT_EQ(pick_members(text, names, picked), ref.has_value());
  if (!ref) return;
  ASSERT_EQ(picked.is_object, ref->is_object);
  for (std::size_t i = 0; i < names.size(); ++i) {
    // A null pointer means the member is absent. It must match an empty slot in the reference.
    const Value* got = picked.get(i);
    ASSERT_EQ(got != nullptr, ref->members[i].has_value()) << names[i];
    if (got != nullptr) EXPECT_EQ(exact(*got), exact(*ref->members[i])) << names[i];
  }
}

// Looked up by every pick test. Results are indexed in this order.
constexpr std::string_view kPickNames[] = {"event", "pnl", "timestamp", "x"};

TEST(PickMembers, AgreesWithLoadsOnHostileTexts) {
  const std::string cases[] = {
      R"({"event": "CLOSE", "pnl": 10.17, "timestamp": "2025-01-15T12:00:00Z"})",
      R"({"event":"CLOSE","pnl":-5,"x":null,"y":true,"z":false})",
      "{}",
      "  {\t\"pnl\" :\r 1 }  ",
      R"({"pnl": 1, "pnl": 2.5, "event": "OPEN", "event": "CLOSE"})",  // the last one wins
      R"({"pnl": {"a": [1, {"b": NaN}]}, "x": [1, "two", [3]]})",      // nested values kept whole
      R"({"y": {"pnl": 5, "event": "CLOSE"}, "x": 1})",  // nested names are not members
      R"([{"pnl": 1}])",
      R"("CLOSE")",
      "12",
      "null",
      "true",
      R"({"ev\u0065nt": "CL\u004fSE", "p\u006el": 1})",  // escapes in names and values
      R"({"x": "tab\there", "pnl": "\ud83d\ude00"})",
      R"({"x": "\ud800"})",
      R"({"x\udc00": 1})",  // escaped lone surrogates
      R"({"pnl": NaN, "x": -Infinity})",
      R"({"pnl": Infinity})",
      R"({"pnl": Inf})",
      R"({"pnl": -NaN})",
      R"({"pnl": nan})",
      R"({"pnl": 01})",
      R"({"pnl": 1.})",
      R"({"pnl": .5})",
      R"({"pnl": 1e})",
      R"({"pnl": +1})",
      R"({"pnl": -})",
      R"({"pnl": 1e5})",
      R"({"pnl": 1E+05})",
      R"({"pnl": -0})",
      R"({"pnl": -0.0})",
      R"({"pnl": 9223372036854775807})",
      R"({"pnl": 9223372036854775808})",
      R"({"pnl": 18446744073709551616})",
      R"({"pnl": 123456789012345678901234567890123})",
      R"({"pnl": 1e308})",
      R"({"pnl": 1e309})",
      R"({"pnl": 1e-400})",
      "{\"pnl\": 1" + std::string(400, '0') + "}",
      R"({"pnl": 0.1000000000000000055511151231257827})",
      R"({"event": "CLOSE", "pnl": 3)",
      R"({"event": "CLOSE", "pnl": 3}})",  // torn, trailing
      R"({"event": "CLOSE", "pnl": 3} {"pnl": 4})",
      R"({"pnl": 3,})",
      R"({,"pnl": 3})",
      R"({"pnl" 3})",
      R"({pnl: 3})",
      R"({'pnl': 3})",
      R"({"pnl": tru})",
      R"({"pnl": nulls})",
      R"({"pnl": 3 "x": 4})",
      "{\"pnl\": 3}\v",
      "\v{\"pnl\": 3}",
      "",
      " ",
      "{\"x\": \"a\nb\"}",
      "{\"x\": \"a\x01\"}",
      "{\"x\": \"caf\xc3\xa9\", \"pnl\": 2}",
      "{\"x\": \"\xe2\x82\", \"pnl\": 2}",
      "{\"x\": \"\xed\xa0\x80\"}",
      "{\"x\": \"\xc0\xaf\"}",
      "{\"x\": \"\xf4\x90\x80\x80\"}",
      "{\"x\": \"\xff\"}",
      "{\"x\": \"\x7f\"}",
      std::string("{\"x\": \"a\0b\", \"pnl\": 1}", 22),
      std::string("{\"pnl\": 1}\0", 11),
      "\xef\xbb\xbf{\"pnl\": 1}",
      std::string(1001, '[') + std::string(1001, ']'),
      "{\"x\": " + std::string(998, '[') + std::string(998, ']') + "}",
      "{\"x\": " + std::string(999, '[') + std::string(999, ']') + "}",
  };
  // Shared across all texts, so anything left in it from one text must not show up for the next.
  Picked picked;
  for (const std::string& text : cases) expect_same_as_loads(text, kPickNames, picked);
}

// A picked member keeps everything nested in it, of every kind, as loads() reads it; the same
// values nested in members that are not picked change nothing.
TEST(PickMembers, AgreesWithLoadsOnNestedValues) {
  // Each value is substituted for every @ in each shape below. Picked members then hold nested
  // values of every kind, and the same values also sit inside members that are not picked.
  const std::string values[] = {"null",
                                "true",
                                "false",
                                "0",
                                "-7",
                                "9223372036854775807",
                                "18446744073709551615",
                                "123456789012345678901234567890",
                                "2.5",
                                "-0.0",
                                "NaN",
                                "Infinity",
                                "-Infinity",
                                R"("")",
                                R"("x\u00e9\n")",
                                "\"caf\xc3\xa9\"",
                                "[]",
                                "{}",
                                "[null, true, false]",
                                R"({"k": null, "k2": false})"};
  const std::string shapes[] = {
      R"({"pnl": [@]})",
      R"({"pnl": {"a": @, "b": 1}})",
      R"({"pnl": [1, [@, @], {"a": [@]}, @]})",
      R"({"pnl": {"a": @, "a": [@]}, "x": @})",  // a repeated nested key keeps the last value
      R"({"y": [@, {"z": @}], "pnl": @, "event": [@]})",
  };
  Picked picked;
  for (const std::string& shape : shapes) {
    for (const std::string& value : values) {
      const std::string text = text::replace_all(shape, "@", value);
      expect_same_as_loads(text, kPickNames, picked);
      // Stops at the first fatal mismatch instead of repeating it for every remaining combination.
      if (HasFatalFailure()) return;
    }
  }
}

// Numbers of every length and form read to the same kind and bits as loads() reads them.
TEST(PickMembers, AgreesWithLoadsOnNumbers) {
  std::mt19937 rng(7);
  // With lead set the first digit is 1 to 9, so a generated integer part never has the leading
  // zero that JSON forbids.
  const auto digits = [&](std::size_t n, bool lead) {
    std::string d;
    for (std::size_t i = 0; i < n; ++i)
      d += static_cast<char>('0' + (lead && i == 0 ? 1 + rng() % 9 : rng() % 10));
    return d;
  };
  Picked picked;
  for (int round = 0; round < 20000; ++round) {
    std::string number = rng() % 2 ? "-" : "";
    // One integer part in five is a bare 0. Otherwise there are up to 24 digits, enough to cross
    // the int64, uint64 and exact-double limits.
    number += rng() % 5 == 0 ? "0" : digits(1 + rng() % 24, true);
    if (rng() % 2) number += "." + digits(1 + rng() % 20, false);
    if (rng() % 3 == 0) {
      number += rng() % 2 ? "e" : "E";
      if (rng() % 2) number += rng() % 2 ? "-" : "+";
      number += digits(1 + rng() % 3, false);
    }
    expect_same_as_loads("{\"pnl\": " + number + "}", kPickNames, picked);
    if (HasFatalFailure()) return;
  }
}

// Random damage to well-formed lines: every cut, byte flip and insertion reads as loads() reads it.
TEST(PickMembers, AgreesWithLoadsOnDamagedLines) {
  const std::string seeds[] = {
      R"({"event": "CLOSE", "trade_id": "t1", "pnl": -86.99, "exit_reason": "tp", "timestamp": "2026-10-28T12:27:02Z"})",
      R"({"event":"CLOSE","pnl":12,"x":[1,{"pnl":2}],"timestamp":null,"y":"\u00e9\n"})",
  };
  // Bytes that carry JSON syntax or start numbers, words and escapes, plus a few high bytes that
  // can form or break UTF-8.
  const char alphabet[] = "{}[]\":,.-+0123456789eEtfnNI \\u\t\xc3\xa9\xed\xff";
  std::mt19937 rng(12);
  Picked picked;
  for (const std::string& seed : seeds) {
    // Every prefix, from the empty text to the whole seed, is tried as a torn line.
    for (std::size_t cut = 0; cut <= seed.size(); ++cut) {
      expect_same_as_loads(seed.substr(0, cut), kPickNames, picked);
    }
    for (int round = 0; round < 4000; ++round) {
      std::string text = seed;
      // One to three edits per round, each chosen as a replacement, an insertion or an erasure.
      const int edits = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits; ++e) {
        // at may equal size, which allows an insertion at the end. Replacement and erasure skip
        // that position.
        const std::size_t at = rng() % (text.size() + 1);
        // Subtracting one keeps the literal's terminating NUL out of the choices.
        const char c = alphabet[rng() % (sizeof alphabet - 1)];
        switch (rng() % 3) {
          case 0:
            if (at < text.size()) text[at] = c;
            break;
          case 1:
            text.insert(at, 1, c);
            break;
          default:
            if (at < text.size()) text.erase(at, 1);
        }
      }
      expect_same_as_loads(text, kPickNames, picked);
      if (HasFatalFailure()) return;
    }
  }
}

// The scanner answers with string values only: a non-string member gives nullopt, and for "action"
// the last value, 2, wins over "c". It returns no answer at all for the texts it leaves to loads.
TEST(MemberScanner, AnswersOnlyWhereLoadsAgrees) {
  MemberScanner scanner({"slug", "action"});
  using Expected = std::array<std::optional<std::string>, MemberScanner::kKeys>;
  struct Case {
    std::string text;
    bool answers;
    Expected members;
  } cases[] = {
      {R"({"slug": "a", "action": "RESOLVE", "n": [1, -2, {"k": null}]})", true, {"a", "RESOLVE"}},
      {R"( {"action": "x"} )", true, {std::nullopt, "x"}},
      {R"({"slug": 1, "action": ["y"]})", true, {std::nullopt, std::nullopt}},
      {R"({"slug": "a", "slug": "b", "action": "c", "action": 2})", true, {"b", std::nullopt}},
      {R"({"slug": "caf\u00e9 \"q\""})", true, {"caf\xc3\xa9 \"q\"", std::nullopt}},
      {R"({"slug": "esc\u0000"})", true, {std::string("esc\0", 4), std::nullopt}},
      {"{}", true, {std::nullopt, std::nullopt}},
      // left to loads(): not objects, malformed, reals and words, \uDxxx escapes, deep nesting
      {"[1]", false, {}},
      {"\"slug\"", false, {}},
      {R"({"slug": "a",})", false, {}},
      {R"({"slug": "a"} {})", false, {}},
      {R"({"slug": "a", "x": 1.5})", false, {}},
      {R"({"slug": "a", "x": 0e400})", false, {}},
      {R"({"slug": "a", "x": NaN})", false, {}},
      {R"({"slug": "a\ud800"})", false, {}},
      {R"({"slug": "a\ud83d\ude00"})", false, {}},
      {"{\"slug\": \"a\xff\"}", false, {}},
      {R"({"x": )" + std::string(100, '[') + std::string(100, ']') + "}", false, {}},
  };
  for (const Case& c : cases) {
    for (bool padded : {false, true}) {
      // The buffer always has kPadding 'x' bytes after the text while the view covers only the
      // text, so both settings of padded are valid and must give the same answer.
      std::string buffer = c.text + std::string(MemberScanner::kPadding, 'x');
      const std::string_view text(buffer.data(), c.text.size());
      const std::optional<MemberScanner::Members> got = scanner.scan(text, padded);
      ASSERT_EQ(got.has_value(), c.answers) << c.text;
      if (!got) continue;
      for (std::size_t i = 0; i < MemberScanner::kKeys; ++i) {
        EXPECT_EQ((*got)[i], c.members[i]) << c.text;
      }
      // Every text the scanner answers is also an object to loads.
      EXPECT_TRUE(loads(c.text).is_object()) << c.text;
    }
  }
}

}  // namespace
}  // namespace veltrane::json
