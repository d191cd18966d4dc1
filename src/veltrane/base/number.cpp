/*
 * Implements rounding, number text and number parsing on top of printf and <charconv>. Rounding to
 * decimal places prints the value with "%.*f" and reads the text back, while rounding to tens
 * works on the printed integer digits. The parsers first trim white space with strip_number_space
 * and take a sign with take_sign. They then check each digit run through digits_with_underscores
 * and pass a cleaned string to from_chars. When from_chars reports out of range, parse_real itself
 * decides between infinity and zero.
 */
#include "veltrane/base/number.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "veltrane/base/error.h"
#include "veltrane/base/text.h"

namespace veltrane::number {

namespace {

// Beyond these, rounding cannot change a double (or leaves only a signed zero).
constexpr int kMaxPlaces = 323;
// 10^309 is more than twice the largest double (about 1.8e308), so rounding to -309 places or
// fewer sends every finite value to a signed zero.
constexpr int kMinPlaces = -308;

// printf into a string of whatever size the output needs.
template <typename... Args>
std::string print(const char* format, Args... args) {
  // snprintf returns the full length it needs. When that length reaches 64, a second call writes
  // into a string with n + 1 bytes for the terminator, and resize then drops the terminator.
  char small[64];
  int n = std::snprintf(small, sizeof small, format, args...);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, n);
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), format, args...);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

const char* non_finite_text(double x) {
  if (std::isnan(x)) return "nan";
  return x < 0 ? "-inf" : "inf";
}

double read_back(std::string_view digits) {
  double value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // An out-of-range result is returned as +infinity; round_half_even turns an infinity into
  // OverflowError.
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<double>::infinity();
  return value;
}

// Adds one to a string of decimal digits, growing it on carry ("99" -> "100").
void increment(std::string& digits) {
  // Each trailing '9' becomes '0' and the first other digit is raised: "129" becomes "130". If
  // every digit is a '9', the loop ends and the insert below adds the new leading '1'.
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (*it != '9') {
      ++*it;
      return;
    }
    *it = '0';
  }
  digits.insert(digits.begin(), '1');
}

// Rounds |x| to a multiple of 10^k (k >= 1) on its exact value. The integer part of a double
// prints exactly; the fraction only matters to break what would otherwise be a tie.
double round_to_tens(double x, int k) {
  double whole = std::trunc(std::fabs(x));
  bool has_fraction = whole != std::fabs(x);
  // For an integral double, "%.0f" prints its exact integer digits.
  std::string digits = print("%.0f", whole);
  // Zero-padding leaves head with at least one digit: x = 42 and k = 2 give "042", so head is "0"
  // and tail is "42".
  if (digits.size() < static_cast<std::size_t>(k) + 1) {
    digits.insert(0, static_cast<std::size_t>(k) + 1 - digits.size(), '0');
  }
  std::string head = digits.substr(0, digits.size() - k);
  std::string tail = digits.substr(digits.size() - k);
  std::string half = "5" + std::string(k - 1, '0');
  int cmp = tail.compare(half);
  // With k = 2, 250 gives tail "50", an exact tie with an even head "2", so it stays 200. For
  // 250.5 the fraction breaks the tie upward to 300, and 350 with its odd head "3" also goes up,
  // to 400.
  bool up = cmp > 0 || (cmp == 0 && (has_fraction || (head.back() - '0') % 2 == 1));
  if (up) increment(head);
  // Adding k zeros restores the scale. The result can be infinity (1.7e308 with k = 308 gives
  // 2e308), which the caller reports.
  double rounded = read_back(head + std::string(k, '0'));
  return std::copysign(rounded, x);
}

// Digits with single underscores allowed between two digits. Returns the digits, or nullopt
// when `s` holds anything else or is empty.
std::optional<std::string> digits_with_underscores(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      out.push_back(c);
    } else if (c == '_' && i > 0 && i + 1 < s.size() && s[i - 1] >= '0' && s[i - 1] <= '9' &&
               s[i + 1] >= '0' && s[i + 1] <= '9') {
      continue;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// int() and float() trim the Unicode white-space set except U+001C..U+001F, which they treat as
// part of the number (and so reject).
std::string_view strip_number_space(std::string_view s) {
  // begin == s.size() marks that nothing has been kept yet, and end points just past the last kept
  // code point. Only leading and trailing spaces are cut, so "1 2" stays whole and fails later.
  std::size_t begin = s.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    char32_t cp = veltrane::text::decode_at(s, i, &len);
    if (!veltrane::text::is_space(cp) || (cp >= 0x1c && cp <= 0x1f)) {
      if (begin == s.size()) begin = i;
      end = i + len;
    }
    i += len;
  }
  // Empty or all-space input gives an empty view, which digits_with_underscores refuses.
  return begin < end ? s.substr(begin, end - begin) : std::string_view();
}

// Removes one leading '+' or '-'; true when it was '-'.
bool take_sign(std::string_view& s) {
  if (s.empty() || (s.front() != '+' && s.front() != '-')) return false;
  const bool negative = s.front() == '-';
  s.remove_prefix(1);
  return negative;
}

bool equals_ignoring_case(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Only ASCII capitals are folded, so `lower` must already be lower case.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

double round_half_even(double x, int places) {
  if (!std::isfinite(x)) return x;
  if (places > kMaxPlaces) return x;
  if (places < kMinPlaces) return std::copysign(0.0, x);
  // The magnitude is printed and read back, and copysign then restores the sign, so -0.4 at zero
  // places gives -0.0. The double 2.675 is stored just below that value, so it prints as "2.67".
  double rounded = places >= 0 ? std::copysign(read_back(print("%.*f", places, std::fabs(x))), x)
                               : round_to_tens(x, -places);
  if (std::isinf(rounded)) throw OverflowError("rounded value too large to represent");
  return rounded;
}

std::string format_fixed(double x, int places) {
  if (!std::isfinite(x)) return non_finite_text(x);
  // Negative places are treated as zero.
  return print("%.*f", places < 0 ? 0 : places, x);
}

std::string format_general(double x, int precision) {
  if (!std::isfinite(x)) return non_finite_text(x);
  // A negative precision falls back to 6.
  return print("%.*g", precision < 0 ? 6 : precision, x);
}

std::string shortest_real(double x) {
  if (!std::isfinite(x)) return non_finite_text(x);
  if (x == 0) return std::signbit(x) ? "-0.0" : "0.0";

  char buf[64];
  // Scientific to_chars without a precision gives the shortest digits that read back to the same
  // double; the sign is added separately.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);  // "d.ddde+XX"
  std::size_t e_pos = sci.find('e');
  // The point is dropped from the mantissa: "1.2345e+02" gives the digits "12345" and the exponent
  // 2.
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // from_chars does not accept a leading '+', so it is removed first.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  std::string out = std::signbit(x) ? "-" : "";
  const int n = static_cast<int>(digits.size());
  if (exponent >= -4 && exponent < 16) {
    // For 0.00012 the exponent is -4 and point is -3, giving "0.000" + "12". For 1e15, point is 16
    // with one digit, giving "1" + 15 zeros + ".0". For 123.45, point is 3, giving "123.45".
    int point = exponent + 1;  // digits before the decimal point
    if (point <= 0) {
      out += "0." + std::string(-point, '0') + digits;
    } else if (point >= n) {
      out += digits + std::string(point - n, '0') + ".0";
    } else {
      out += digits.substr(0, point) + "." + digits.substr(point);
    }
  } else {
    out += digits.substr(0, 1);
    if (n > 1) out += "." + digits.substr(1);
    out += exponent < 0 ? "e-" : "e+";
    int mag = exponent < 0 ? -exponent : exponent;
    // The exponent always has at least two digits: "1e-05", "1.5e+16".
    if (mag < 10) out += '0';
    out += std::to_string(mag);
  }
  return out;
}

std::optional<std::int64_t> parse_whole_number(std::string_view text, int* overflow_sign) {
  if (overflow_sign != nullptr) *overflow_sign = 0;
  std::string_view s = strip_number_space(text);
  const bool negative = take_sign(s);
  auto digits = digits_with_underscores(s);
  if (!digits) return std::nullopt;
  std::uint64_t magnitude = 0;
  // A negative number may reach 2^63, so that INT64_MIN fits.
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63 : static_cast<std::uint64_t>(INT64_MAX);
  for (char c : *digits) {
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Testing before multiplying keeps the unsigned value from wrapping. Take
    // "9223372036854775808": at the last digit the magnitude is 922337203685477580, which exceeds
    // (INT64_MAX - 8) / 10 = 922337203685477579, so the text overflows with sign +1. With a minus
    // sign the bound is 922337203685477580, so the text is accepted.
    if (magnitude > (limit - d) / 10) {
      if (overflow_sign != nullptr) *overflow_sign = negative ? -1 : 1;
      return std::nullopt;
    }
    magnitude = magnitude * 10 + d;
  }
  // Negating in unsigned arithmetic lets a magnitude of 2^63 come out as INT64_MIN.
  if (negative) return static_cast<std::int64_t>(0 - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

std::optional<double> parse_real(std::string_view text) {
  std::string_view s = strip_number_space(text);
  const bool negative = take_sign(s);
  const double sign = negative ? -1.0 : 1.0;
  if (equals_ignoring_case(s, "inf") || equals_ignoring_case(s, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_case(s, "nan")) {
    // copysign keeps the sign, so "-nan" gives a NaN with its sign bit set.
    return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
  }

  std::string_view mantissa = s;
  std::string_view exponent_text;
  bool has_exponent = false;
  // The text is split at the first 'e' or 'E', so in "1e5e3" the exponent text "5e3" fails the
  // digit check.
  if (std::size_t e = s.find_first_of("eE"); e != std::string_view::npos) {
    mantissa = s.substr(0, e);
    exponent_text = s.substr(e + 1);
    has_exponent = true;
  }
  std::string_view int_text = mantissa;
  std::string_view frac_text;
  bool has_point = false;
  if (std::size_t p = mantissa.find('.'); p != std::string_view::npos) {
    int_text = mantissa.substr(0, p);
    frac_text = mantissa.substr(p + 1);
    has_point = true;
  }
  // Missing parts start as empty strings, so "5." and ".5" are accepted, while "." and "" are
  // refused just below.
  std::optional<std::string> int_digits = std::string();
  std::optional<std::string> frac_digits = std::string();
  if (!int_text.empty()) int_digits = digits_with_underscores(int_text);
  if (!frac_text.empty()) frac_digits = digits_with_underscores(frac_text);
  if (!int_digits || !frac_digits) return std::nullopt;
  if (int_digits->empty() && frac_digits->empty()) return std::nullopt;

  std::string clean = *int_digits;
  // Rebuilds a text that from_chars can read, without underscores: "1_0.5e1_0" becomes "10.5e10".
  if (has_point) clean += "." + *frac_digits;
  long long exponent = 0;
  if (has_exponent) {
    const bool exp_negative = take_sign(exponent_text);
    auto exp_digits = digits_with_underscores(exponent_text);
    if (!exp_digits) return std::nullopt;
    for (char c : *exp_digits) {
      // Accumulation stops once the exponent reaches 1e9. That is far beyond the double range
      // either way, and it keeps the long long from overflowing.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (c - '0');
    }
    if (exp_negative) exponent = -exponent;
    clean += "e" + std::to_string(exponent);
  }

  double value = 0;
  auto [ptr, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Overflow or underflow: the position of the leading digit tells which.
    std::size_t first = int_digits->find_first_not_of('0');
    long long lead;
    if (first != std::string::npos) {
      lead = static_cast<long long>(int_digits->size() - first) - 1;
    } else {
      std::size_t f = frac_digits->find_first_not_of('0');
      lead = f == std::string::npos ? -1 : -static_cast<long long>(f) - 1;
    }
    value = lead + exponent >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || ptr != clean.data() + clean.size()) {
    return std::nullopt;
  }
  // The sign is applied last, so "-1e400" gives -inf and "-1e-400" gives -0.0.
  return sign * value;
}

}  // namespace veltrane::number
