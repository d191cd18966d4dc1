#pragma once
// The one JSON dialect the system writes, and a strict reader for it.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "veltrane/base/value.h"

namespace veltrane::json {

struct DumpOptions {
  // Negative: one line with ", " and ": ". Zero or more: that many spaces per level, "," at line
  // ends and ": " between key and value (an empty list or map stays "[]" / "{}").
  int indent = -1;
  bool sort_keys = false;  // sorted by code point of the UTF-8 key
  // true: ASCII-only output, every other character as lower-case \uXXXX (surrogate pairs above
  // U+FFFF), DEL escaped. false: UTF-8 passes through.
  bool ensure_ascii = true;
};

// Reals in the shortest form that reads back the same, always with a fraction or exponent;
// NaN, Infinity, -Infinity as bare words. Bytes in strings that are not UTF-8 are written as
// U+FFFD. Binary values raise TypeError.
std::string dumps(const Value& v, const DumpOptions& options = {});

// Strict reader: exactly one value with optional surrounding white space; NaN/Infinity/-Infinity
// accepted; integers stay integers (beyond int64: read as uint64 when it fits, else a real),
// reals read at full precision; a duplicate key keeps the last value at the first position.
// Numbers beyond the largest double read as infinities, except that one whose exponent alone
// passes 308 ("1e309") is refused.
// Invalid UTF-8, an escaped lone surrogate, a NUL byte, trailing data or nesting deeper than
// 1000 levels raise JSONDecodeError.
Value loads(std::string_view text);

// What pick_members keeps of one JSON text.
struct Picked {
  bool is_object = false;     // the text is an object (else nothing is picked)
  std::vector<Value> values;  // one per name; meaningful where `found`
  std::vector<char> found;
  const Value* get(std::size_t i) const { return found[i] ? &values[i] : nullptr; }
};

// For large JSON-lines files: reads `text` as loads() does and accepts exactly what it accepts,
// but keeps only the members of a top-level object whose (decoded) names are in `names`; a
// repeated name keeps its last value. Returns false when the text is not valid JSON. `out` is
// reset on every call, so one Picked serves a whole file without reallocating.
bool pick_members(std::string_view text, std::span<const std::string_view> names, Picked& out);

}  // namespace veltrane::json
