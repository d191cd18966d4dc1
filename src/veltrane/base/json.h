#pragma once
// The one JSON dialect the system writes, and a strict reader for it.
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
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

// A quick look at the top-level text members of many JSON texts, without building them: for
// readers of large line files that need two members of every line and the whole of a few.
// It answers only where it is sure loads() would accept the text as an object and agree on the
// members; anything else (not an object, malformed, reals, NaN words, \uD800-\uDFFF escapes,
// deep nesting) is left to loads().
class MemberScanner {
 public:
  // Bytes past the end of a text that scan() may read when told the text is padded.
  static constexpr std::size_t kPadding = 64;
  static constexpr std::size_t kKeys = 2;
  // A member's text, or nullopt when the object lacks it or holds something else under it.
  // Views stay valid until the next scan.
  using Members = std::array<std::optional<std::string_view>, kKeys>;

  explicit MemberScanner(std::array<std::string_view, kKeys> keys);
  ~MemberScanner();
  MemberScanner(const MemberScanner&) = delete;
  MemberScanner& operator=(const MemberScanner&) = delete;

  // nullopt: undecided, ask loads(). `padded`: kPadding readable bytes follow the text.
  // With a repeated key the last member counts, as in loads().
  std::optional<Members> scan(std::string_view text, bool padded);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrane::json
