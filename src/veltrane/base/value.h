#pragma once
// The dynamic record type: every record that passes between modules, and everything read from
// or written to JSON, is a Value (null, bool, int64, double, UTF-8 string, list, ordered map).
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace veltrane {

using Value = nlohmann::ordered_json;

// Truth of a value: false for null, false, 0, 0.0 (and -0.0), "", [] and {}; true otherwise
// (NaN is true).
bool truthy(const Value& v);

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

}  // namespace veltrane
