#pragma once
// The dynamic record type: every record that passes between modules, and everything read from
// or written to JSON, is a Value (null, bool, int64, double, UTF-8 string, list, ordered map).
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace veltrane {

using Value = nlohmann::ordered_json;

// Truth of a value: false for null, false, 0, 0.0 (and -0.0), "", [] and {}; true otherwise
// (NaN is true).
bool truthy(const Value& v);

// Null, "", [] or {}: what the rules that let "null and empty values" stand for an empty map or
// list accept in its place. Unlike !truthy(v), 0 and false are not empty.
bool null_or_empty(const Value& v);

// The member `key` of a map, or nullptr when `m` is not a map or lacks it.
const Value* find_member(const Value& m, std::string_view key);

// Plain text form, as "%s" prints it: "None", "True", "False", decimal integers, shortest
// round-trip reals ("1.0", "1e-05", "1e+16", "nan", "inf", "-inf"), strings unchanged, lists and
// maps in the quoted form ("[1, 'a']", "{'k': None}").
std::string to_text(const Value& v);

// Quoted form, as "%r" prints it. Strings: single quotes, or double quotes when the text holds
// a single quote and no double quote; backslash escapes for the chosen quote, backslash, \t \n
// \r; \xNN, \uNNNN or \UNNNNNNNN for non-printable characters (a byte that is not UTF-8 shows
// as \udcNN). Other kinds as to_text.
std::string repr(const Value& v);
std::string quote(std::string_view text);

// Kind of a value in messages: "null", "list", "map", "string", "number", "boolean".
std::string kind_name(const Value& v);

// Integer of a value: true/false as 1/0, an integer unchanged, a real truncated toward zero, a
// text that spells a whole decimal number (surrounding white space allowed). Throws ValueError
// for other text or a NaN, OverflowError beyond int64 or for an infinity, TypeError for other
// kinds (null included).
std::int64_t to_int(const Value& v);
// Real of a value: true/false as 1.0/0.0, any number, a text that spells a real number. Throws
// ValueError for other text, TypeError for other kinds.
double to_float(const Value& v);
// The same, with a value that does not convert (ValueError, TypeError) given as nullopt; an
// out-of-range number still throws OverflowError.
std::optional<std::int64_t> try_int(const Value& v);
std::optional<double> try_float(const Value& v);
// A counter: 0 for a value that counts as false, else to_int.
std::int64_t counter_value(const Value& v);

// A map Value finds and sets keys by a linear scan. For maps with thousands of keys (one per
// tracked file) these two give constant-time lookups and insertions instead.

// Lookups in a map that outlives the index and does not change while it is used. A value that
// is not a map indexes nothing.
class ObjectIndex {
 public:
  explicit ObjectIndex(const Value& object);
  // The value under `key`, or nullptr.
  const Value* find(std::string_view key) const;

 private:
  std::unordered_map<std::string_view, const Value*> index_;
};

// Builds up a map: a new key goes at the end, an existing one keeps its place and takes the new
// value, as with operator[]. `object` becomes a map if it is null.
class ObjectWriter {
 public:
  explicit ObjectWriter(Value& object);
  void set(const std::string& key, Value value);

 private:
  Value& object_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace veltrane
