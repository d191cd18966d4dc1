/*
 * Tests the helpers around the dynamic Value type: truthiness, member lookup, display text in the
 * style of Python's str and repr, string quoting with escapes, numeric conversions that throw
 * typed errors, naming of caught exceptions, and ObjectIndex/ObjectWriter for keyed reads and
 * writes. The expected texts copy Python forms such as None, True, 1.0, 1e-05 and 1e+16. Most
 * tests are case tables run in a loop, each failure printing the value or text that caused it.
 */
#include "veltrane/base/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <new>
#include <string>

#include "veltrane/base/error.h"
#include "veltrane/base/json.h"

namespace veltrane {
namespace {

// NaN and infinity are built through numeric_limits so the float-formatting and truthiness cases
// can use them as constants.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// null, false, numeric zero including -0.0, and empty text, arrays and objects are false. NaN is
// true, and so are "0" and a blank string, because only emptiness counts for text. A container is
// true once it holds any element, even a null.
TEST(Truthy, EmptyAndZeroValuesAreFalse) {
  struct Case {
    Value v;
    bool expected;
  } cases[] = {
      {Value(), false},
      {Value(false), false},
      {Value(true), true},
      {Value(0), false},
      {Value(-3), true},
      {Value(std::uint64_t{0}), false},
      {Value(0.0), false},
      {Value(-0.0), false},
      {Value(0.5), true},
      {Value(kNaN), true},
      {Value(""), false},
      {Value(" "), true},
      {Value("0"), true},
      {Value::array(), false},
      {Value::array({Value()}), true},
      {Value::object(), false},
      {Value::object({{"k", false}}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(truthy(c.v), c.expected) << c.v.dump();
}

// find_member returns a pointer to the stored member, non-null even when that member holds null.
// It returns nullptr for a missing key and for any value that is not an object, so callers can
// tell an absent member from a null one.
TEST(FindMember, OnlyMapsHaveMembers) {
  Value m = Value::parse(R"({"a": null, "b": 1})");
  ASSERT_NE(find_member(m, "a"), nullptr);
  EXPECT_TRUE(find_member(m, "a")->is_null());
  EXPECT_EQ(*find_member(m, "b"), 1);
  EXPECT_EQ(find_member(m, "c"), nullptr);
  EXPECT_EQ(find_member(Value::parse(R"(["a"])"), "a"), nullptr);
  EXPECT_EQ(find_member(Value("a"), "a"), nullptr);
}

// Floats always show a fraction or an exponent (1.0, 1e+16), and integers print exactly at both
// 64-bit extremes. A top-level string comes back unchanged, while strings nested in containers are
// quoted as repr would quote them, choosing double quotes around a single quote.
TEST(ToText, PlainFormOfEachKind) {
  struct Case {
    Value v;
    const char* text;
  } cases[] = {
      {Value(), "None"},
      {Value(true), "True"},
      {Value(false), "False"},
      {Value(5), "5"},
      {Value(INT64_MIN), "-9223372036854775808"},
      {Value(UINT64_MAX), "18446744073709551615"},
      {Value(1.0), "1.0"},
      {Value(1e-05), "1e-05"},
      {Value(1e16), "1e+16"},
      {Value(kNaN), "nan"},
      {Value(-kInf), "-inf"},
      {Value("it's\n"), "it's\n"},  // strings unchanged
      {Value::array({1, "a", nullptr}), "[1, 'a', None]"},
      {Value::array({1, "a", nullptr, true, 1.0, Value::array(), Value::object()}),
       "[1, 'a', None, True, 1.0, [], {}]"},
      {Value::object({{"a", 1}, {"b", Value::array({1e16, "x'y"})}}),
       R"({'a': 1, 'b': [1e+16, "x'y"]})"},
      {Value::object({{"z", 1}, {"a", 2}}), "{'z': 1, 'a': 2}"},  // insertion order kept
      {Value::array({Value::object({{"k", nullptr}})}), "[{'k': None}]"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_text(c.v), c.text);
}

// repr differs from to_text only for a top-level string, which it quotes.
TEST(Repr, QuotesStringsAndLeavesOtherKindsAsText) {
  EXPECT_EQ(repr(Value("abc")), "'abc'");
  EXPECT_EQ(repr(Value(nullptr)), "None");
  EXPECT_EQ(repr(Value(2.5)), "2.5");
  EXPECT_EQ(repr(Value::array({"a"})), "['a']");
}

TEST(Quote, PicksTheQuoteAndEscapesNonPrintableCharacters) {
  struct Case {
    const char* text;
    const char* quoted;
  } cases[] = {
      {"abc", R"('abc')"},
      {"", R"('')"},
      {" ", R"(' ')"},
      {"it's", R"("it's")"},
      {"both ' and \"", R"('both \' and "')"},
      {"say \"hi\"", R"('say "hi"')"},
      {"back\\slash", R"('back\\slash')"},
      {"a\tb\rc\n", R"('a\tb\rc\n')"},
      {"\x1b[0m", R"('\x1b[0m')"},
      {"\x7f", R"('\x7f')"},
      {"\xc2\x85", R"('\x85')"},        // NEXT LINE
      {"\xc2\xa0", R"('\xa0')"},        // NO-BREAK SPACE
      {"\xc2\xad", R"('\xad')"},        // SOFT HYPHEN
      {"\xe2\x80\x8b", R"('\u200b')"},  // ZERO WIDTH SPACE
      {"\xe2\x80\xa8", R"('\u2028')"},  // LINE SEPARATOR
      {"\xe3\x80\x80", R"('\u3000')"},  // IDEOGRAPHIC SPACE
      {"\xef\xbb\xbf", R"('\ufeff')"},  // BOM
      {"\xee\x80\x80", R"('\ue000')"},  // private use
      {"\xef\xb7\x90", R"('\ufdd0')"},  // non-character
      {"\xf3\xb0\x80\x80", R"('\U000f0000')"},
      {"\xf3\xa0\x80\x81", R"('\U000e0001')"},  // LANGUAGE TAG
      {"\xf0\xb2\x8e\xb0", R"('\U000323b0')"},  // unassigned
      {"\xc3\xa9", "'\xc3\xa9'"},
      {"\xe6\x97\xa5\xe6\x9c\xac", "'\xe6\x97\xa5\xe6\x9c\xac'"},
      {"\xf0\x9f\x98\x80", "'\xf0\x9f\x98\x80'"},
      {"\xf3\xa0\x84\x80", "'\xf3\xa0\x84\x80'"},  // VARIATION SELECTOR-17
      {"\xf0\xb0\x80\x80", "'\xf0\xb0\x80\x80'"},  // CJK extension G
      {"a\xffz", R"('a\udcffz')"},                 // invalid UTF-8 byte
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.text), c.quoted) << c.text;
  // The explicit length keeps the NUL byte, which a plain C string would stop at.
  EXPECT_EQ(quote(std::string_view("\0", 1)), R"('\x00')");
}

}  // namespace
}  // namespace veltrane

// to_int accepts bools, truncates floats toward zero (-9.9 gives -9) and trims blanks around
// numeric text. Each failure has its own type: text that is not an integer gives ValueError, null
// gives TypeError, and a float beyond int64 gives OverflowError. counter_value reads null and
// empty text as 0, while try_float gives nullopt instead of throwing.
TEST(Conversions, IntegersRealsAndCounters) {
  using veltrane::Value;
  EXPECT_EQ(veltrane::to_int(Value(true)), 1);
  EXPECT_EQ(veltrane::to_int(Value(-9.9)), -9);
  EXPECT_EQ(veltrane::to_int(Value(" 42 ")), 42);
  EXPECT_THROW(veltrane::to_int(Value("4.5")), veltrane::ValueError);
  EXPECT_THROW(veltrane::to_int(Value(nullptr)), veltrane::TypeError);
  EXPECT_THROW(veltrane::to_int(Value(1e300)), veltrane::OverflowError);
  EXPECT_EQ(veltrane::to_float(Value("2.5")), 2.5);
  EXPECT_THROW(veltrane::to_float(Value("INSUFFICIENT_SAMPLE")), veltrane::ValueError);
  EXPECT_THROW(veltrane::to_float(Value::array()), veltrane::TypeError);
  EXPECT_EQ(veltrane::try_float(Value::object()), std::nullopt);
  EXPECT_EQ(veltrane::counter_value(Value(nullptr)), 0);
  EXPECT_EQ(veltrane::counter_value(Value("")), 0);
  EXPECT_EQ(veltrane::counter_value(Value("7")), 7);
  EXPECT_THROW(veltrane::counter_value(Value("seven")), veltrane::ValueError);
}

TEST(ErrorTypeName, NamesEachKindOfFailure) {
  // Runs the thrower and maps whatever it throws through error_type_name; std::current_exception
  // is only valid inside the catch block.
  auto name_of = [](auto thrower) {
    try {
      thrower();
    } catch (...) {
      return veltrane::error_type_name(std::current_exception());
    }
    // Reached only when the thrower throws nothing.
    return std::string("none");
  };
  EXPECT_EQ(name_of([] { throw veltrane::KeyError("x"); }), "KeyError");
  EXPECT_EQ(name_of([] { throw veltrane::FileNotFoundError("x", 2); }), "FileNotFoundError");
  // std::bad_alloc maps to MemoryError. A failed get<> on the wrong kind maps to TypeError, and
  // anything not recognised, such as an int or a null exception pointer, maps to Exception.
  EXPECT_EQ(name_of([] { throw std::bad_alloc(); }), "MemoryError");
  EXPECT_EQ(name_of([] { (void)veltrane::Value(1).get<std::string>(); }), "TypeError");
  EXPECT_EQ(name_of([] { throw 7; }), "Exception");
  EXPECT_EQ(veltrane::error_type_name(nullptr), "Exception");
}

namespace veltrane {
namespace {

// ObjectIndex gives keyed lookup like find_member and finds nothing in a non-object.
// ObjectWriter::set replaces an existing key where it stands and appends a new key at the end, so
// "b" keeps its first position and "c" ends up last with its second value.
TEST(ObjectIndexAndWriter, BehaveLikeFindAndSubscript) {
  Value map = json::loads(R"({"b": 1, "a": 2})");
  // Every lookup through index happens before writer changes map.
  const ObjectIndex index(map);
  ASSERT_NE(index.find("a"), nullptr);
  EXPECT_EQ(*index.find("a"), 2);
  EXPECT_EQ(index.find("c"), nullptr);
  EXPECT_EQ(ObjectIndex(Value::array({1})).find("0"), nullptr);

  ObjectWriter writer(map);
  writer.set("c", 3);
  writer.set("b", "new");  // keeps its place
  writer.set("c", 4);
  EXPECT_EQ(json::dumps(map), R"({"b": "new", "a": 2, "c": 4})");
  Value fresh;
  // A writer on a null Value turns it into an object.
  ObjectWriter(fresh).set("k", nullptr);
  EXPECT_EQ(json::dumps(fresh), R"({"k": null})");
}

}  // namespace
}  // namespace veltrane
