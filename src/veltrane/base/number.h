#pragma once
// Number rules shared by every module: rounding, fixed and general text, shortest reals and
// parsing numbers from text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane::number {

// Rounds to `places` decimals: the multiple of 10^-places nearest to the exact stored binary
// value, an exact tie to the even multiple (2.675 -> 2.67, 0.125 -> 0.12, 0.375 -> 0.38).
// NaN and infinities come back unchanged. Negative places round to tens, hundreds, ...
double round_half_even(double x, int places);

// "%.*f": fixed point with exactly `places` decimals (same rounding as above); "nan", "inf",
// "-inf" for non-finite values.
std::string format_fixed(double x, int places);

// "%.*g" with the given precision (default 6, as "%g").
std::string format_general(double x, int precision = 6);

// Shortest round-trip text of a real, always showing it is a real: "1.0", "0.1", "1e-05",
// "1e+16", "123456789012345.0", "-0.0". Plain notation for decimal exponents -4..15.
// Non-finite: "nan", "inf", "-inf".
std::string shortest_real(double x);

// Whole number in decimal: optional surrounding white space (the Unicode set less U+001C..U+001F,
// which int() and float() do not trim), optional
// sign, ASCII digits with optional single underscores between digits. Anything else, including
// a fraction ("5.0") or hex, gives nullopt. Out of int64 range gives nullopt.
// When `overflow_sign` is given it receives +1 or -1 for a text that spells a whole number
// beyond int64 (the result is then nullopt), else 0.
std::optional<std::int64_t> parse_whole_number(std::string_view text, int* overflow_sign = nullptr);

// Real number: optional surrounding white space (as above), optional sign, decimal digits (single
// underscores between digits allowed) with an optional fraction and exponent, or the words "inf",
// "infinity", "nan" in any letter case. No hex, no "nan(...)", no trailing garbage. Beyond the
// largest double gives an infinity, below the smallest a zero.
std::optional<double> parse_real(std::string_view text);

}  // namespace veltrane::number
