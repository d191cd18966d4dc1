/*
 * Turns a dynamic Value into text, truth values and numbers, and gives large maps hashed lookups
 * and appends. Both text forms go through append_text, which calls append_items for lists and
 * maps; append_items calls back into append_text with the quoted form for every item, so nesting
 * recurses through the pair. Strings are quoted one decoded code point at a time, with
 * is_printable searching the sorted kNonPrintable spans. to_int and to_float sort their failures
 * into ValueError, TypeError and OverflowError, and try_int and try_float catch only the first
 * two.
 */
#include "veltrane/base/value.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <string>

#include "veltrane/base/error.h"
#include "veltrane/base/number.h"
#include "veltrane/base/text.h"

namespace veltrane {

namespace {

// An inclusive span of code points. is_printable's binary search needs the spans in kNonPrintable
// sorted by `first` and not overlapping.
struct Range {
  char32_t first;
  char32_t last;
};

// Characters shown as escapes in the quoted form: control characters, separators other than
// the ASCII space, format characters, surrogates, private use, non-characters and the large
// unassigned areas. Smaller unassigned gaps inside assigned blocks print as they are.
constexpr Range kNonPrintable[] = {
    {0x0000, 0x001f},   {0x007f, 0x00a0},   {0x00ad, 0x00ad},    {0x0600, 0x0605},
    {0x061c, 0x061c},   {0x06dd, 0x06dd},   {0x070f, 0x070f},    {0x0890, 0x0891},
    {0x08e2, 0x08e2},   {0x1680, 0x1680},   {0x180e, 0x180e},    {0x2000, 0x200f},
    {0x2028, 0x202f},   {0x205f, 0x2064},   {0x2066, 0x206f},    {0x3000, 0x3000},
    {0xd800, 0xf8ff},   {0xfdd0, 0xfdef},   {0xfeff, 0xfeff},    {0xfff9, 0xfffb},
    {0xfffe, 0xffff},   {0x110bd, 0x110bd}, {0x110cd, 0x110cd},  {0x13430, 0x1343f},
    {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0x1fc00, 0x1ffff},  {0x2a6e0, 0x2a6ff},
    {0x2fa1e, 0x2ffff}, {0x323b0, 0xe00ff}, {0xe01f0, 0x10ffff},
};

// upper_bound finds the first span that starts after cp, so the span just before it is the only
// one that can hold cp. cp is printable when no span starts at or before it, or when it lies past
// that span's end. Example: 0x41 falls after the span ending at 0x1f and is printable; 0xad falls
// in the one-point span at 0xad and is not.
bool is_printable(char32_t cp) {
  auto it = std::upper_bound(std::begin(kNonPrintable), std::end(kNonPrintable), cp,
                             [](char32_t c, const Range& r) { return c < r.first; });
  if (it == std::begin(kNonPrintable)) return true;
  --it;
  return cp > it->last;
}

void append_hex(std::string& out, char prefix, std::uint32_t value, int width) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '\\';
  out += prefix;
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xf];
}

// Declared ahead because append_items and append_text call each other.
void append_text(std::string& out, const Value& v, bool quoted);

// Items are always written in the quoted form, and map keys go through quote, so nested strings
// show their quotes even when the outer value goes through to_text. Items are separated by ", "
// with no trailing separator.
void append_items(std::string& out, const Value& v) {
  if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ", ";
      first = false;
      append_text(out, item, true);
    }
    out += ']';
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& [key, item] : v.items()) {
    if (!first) out += ", ";
    first = false;
    out += quote(key);
    out += ": ";
    append_text(out, item, true);
  }
  out += '}';
}

// `quoted` only decides how a top-level string is written; every nested value reaches here again
// through append_items with quoted set.
void append_text(std::string& out, const Value& v, bool quoted) {
  switch (v.type()) {
    case Value::value_t::null:
      out += "None";
      break;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "True" : "False";
      break;
    case Value::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      break;
    case Value::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      break;
    case Value::value_t::number_float:
      out += number::shortest_real(v.get<double>());
      break;
    case Value::value_t::string:
      if (quoted) {
        out += quote(v.get_ref<const std::string&>());
      } else {
        out += v.get_ref<const std::string&>();
      }
      break;
    case Value::value_t::array:
    case Value::value_t::object:
      append_items(out, v);
      break;
    // Bytes are written like a byte literal. Backslash and single quote are escaped, printable
    // ASCII passes as is, tab, line feed and carriage return are named, and every other byte
    // becomes \xNN, so byte 0 gives \x00.
    case Value::value_t::binary:
      out += "b'";
      for (std::uint8_t byte : v.get_binary()) {
        if (byte == '\\' || byte == '\'') {
          out += '\\';
          out += static_cast<char>(byte);
        } else if (byte >= 0x20 && byte < 0x7f) {
          out += static_cast<char>(byte);
        } else if (byte == '\t' || byte == '\n' || byte == '\r') {
          out += byte == '\t' ? "\\t" : byte == '\n' ? "\\n" : "\\r";
        } else {
          append_hex(out, 'x', byte, 2);
        }
      }
      out += '\'';
      break;
    // A discarded value writes nothing, so to_text and repr give the empty text for it.
    case Value::value_t::discarded:
      break;
  }
}

}  // namespace

// Uses the map's own find, which scans the keys; many lookups on a large map go through
// ObjectIndex instead.
const Value* find_member(const Value& m, std::string_view key) {
  if (!m.is_object()) return nullptr;
  auto it = m.find(key);
  return it == m.end() ? nullptr : &*it;
}

// A string is tested first so that only its length counts. Numbers, booleans and binary values are
// never empty here.
bool null_or_empty(const Value& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  return v.is_null() || ((v.is_array() || v.is_object()) && v.empty());
}

bool truthy(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      return false;
    case Value::value_t::boolean:
      return v.get<bool>();
    case Value::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case Value::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case Value::value_t::number_float:
      return v.get<double>() != 0.0;  // NaN compares unequal, so it is true
    case Value::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case Value::value_t::array:
    case Value::value_t::object:
      return !v.empty();
    case Value::value_t::binary:
      return !v.get_binary().empty();
  }
  return false;
}

// to_text and repr differ only for a top-level string, which to_text writes bare.
std::string to_text(const Value& v) {
  std::string out;
  append_text(out, v, false);
  return out;
}

std::string repr(const Value& v) {
  std::string out;
  append_text(out, v, true);
  return out;
}

// The quote character is chosen once before the scan: double quotes only when the text has a
// single quote and no double quote, so text with both uses single quotes and escapes them. Each
// step decodes one code point of `len` bytes and advances by `len`, so a multi-byte character is
// copied whole or escaped whole.
std::string quote(std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  const char q = has_single && !has_double ? '"' : '\'';

  std::string out;
  out.reserve(s.size() + 2);
  out += q;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    char32_t cp = text::decode_at(s, i, &len);
    // U+FFFD with length one marks a single invalid byte. A real U+FFFD in the text takes three
    // bytes and falls through to the printable branch.
    if (cp == 0xfffd && len == 1) {
      // A byte that is not valid UTF-8 shows as the lone surrogate a lenient decoder keeps it
      // as ("\udcff"), so the quoted form never hides it.
      append_hex(out, 'u', 0xdc00 + static_cast<unsigned char>(s[i]), 4);
    } else if (cp == static_cast<char32_t>(q) || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp < 0x7f && cp >= 0x20) {
      out += static_cast<char>(cp);
    } else if (is_printable(cp)) {
      out.append(s.substr(i, len));
    } else if (cp <= 0xff) {
      append_hex(out, 'x', cp, 2);
    } else if (cp <= 0xffff) {
      append_hex(out, 'u', cp, 4);
    } else {
      append_hex(out, 'U', cp, 8);
    }
    i += len;
  }
  out += q;
  return out;
}

// Other kinds take the library's own type name.
std::string kind_name(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::array:
      return "list";
    case Value::value_t::object:
      return "map";
    default:
      return v.type_name();
  }
}

// Kinds are tried in a fixed order, with booleans first so that true is never read as a number.
std::int64_t to_int(const Value& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // An unsigned value above the int64 maximum, such as 2^63, throws instead of wrapping.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw OverflowError("integer too large to convert: " + to_text(v));
    }
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double x = v.get<double>();
    if (std::isnan(x)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(x)) throw OverflowError("cannot convert float infinity to integer");
    // Truncation comes before the range test: 2.9 gives 2 and -2.9 gives -2. The bounds allow
    // exactly -2^63 but not 2^63, matching int64's uneven range.
    const double t = std::trunc(x);
    // 2^63 is the first real beyond int64.
    if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) {
      throw OverflowError("real too large to convert to integer: " + to_text(v));
    }
    return static_cast<std::int64_t>(t);
  }
  if (v.is_string()) {
    const auto& text = v.get_ref<const std::string&>();
    // parse_whole_number sets `overflow` when the text is a whole number too large for int64. Only
    // then is OverflowError raised; any other failed text is a ValueError.
    int overflow = 0;
    if (auto n = number::parse_whole_number(text, &overflow)) return *n;
    if (overflow != 0) {
      throw OverflowError("integer too large to convert: " + repr(v));
    }
    throw ValueError("invalid literal for int() with base 10: " + repr(v));
  }
  throw TypeError("cannot convert " + kind_name(v) + " to an integer");
}

double to_float(const Value& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  // An integer is converted to double, so a magnitude beyond 2^53 can come back rounded.
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    if (auto x = number::parse_real(v.get_ref<const std::string&>())) return *x;
    throw ValueError("could not convert string to float: " + repr(v));
  }
  throw TypeError("cannot convert " + kind_name(v) + " to a float");
}

std::optional<std::int64_t> try_int(const Value& v) {
  try {
    return to_int(v);
  } catch (const ValueError&) {
    return std::nullopt;
  } catch (const TypeError&) {
    return std::nullopt;
  }
}

std::optional<double> try_float(const Value& v) {
  try {
    return to_float(v);
  } catch (const ValueError&) {
    return std::nullopt;
  } catch (const TypeError&) {
    return std::nullopt;
  }
}

// truthy is checked first, so null, "", [], {} and false give 0 instead of throwing. The text "0"
// is truthy and reaches to_int, which also gives 0, while "x" still throws ValueError.
std::int64_t counter_value(const Value& v) { return truthy(v) ? to_int(v) : 0; }

// Keys are views into the map's own key strings and values are pointers into the map, which is why
// the map must outlive the index and stay unchanged. For a repeated key, emplace keeps the first.
ObjectIndex::ObjectIndex(const Value& object) {
  if (!object.is_object()) return;
  index_.reserve(object.size());
  for (auto it = object.begin(); it != object.end(); ++it) index_.emplace(it.key(), &it.value());
}

const Value* ObjectIndex::find(std::string_view key) const {
  const auto it = index_.find(key);
  return it == index_.end() ? nullptr : it->second;
}

// Each existing key is recorded with its position in the map's entry vector; set relies on these
// positions to replace a value in place.
ObjectWriter::ObjectWriter(Value& object) : object_(object) {
  if (object_.is_null()) object_ = Value::object();
  std::size_t i = 0;
  for (auto it = object_.begin(); it != object_.end(); ++it) index_.emplace(it.key(), i++);
}

void ObjectWriter::set(const std::string& key, Value value) {
  // The ordered map is reached as its underlying vector of pairs, so a new key is appended without
  // the map's linear search. The positions in index_ stay right only while the map is changed
  // through this writer. Example: keys a and b are indexed 0 and 1; set("b", 5) replaces entry 1,
  // and set("c", 1) appends at 2.
  auto& entries = static_cast<Value::object_t::Container&>(object_.get_ref<Value::object_t&>());
  const auto [it, added] = index_.emplace(key, entries.size());
  if (added) {
    entries.emplace_back(key, std::move(value));
  } else {
    entries[it->second].second = std::move(value);
  }
}

}  // namespace veltrane
