#include "platform/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/errors.h"

namespace platform {

namespace {

// 2^63 as a double: every finite double below it in magnitude converts to int64.
constexpr double kInt64Limit = 9223372036854775808.0;
constexpr int kSignificantDigits = 15;
// Decimal exponents below this one switch the general form to the exponent form.
constexpr int kSmallestFixedExponent = -4;
// The largest text of 15 significant digits that does not exceed DBL_MAX;
// the 15-digit rounding of anything above it lies beyond DBL_MAX.
constexpr double kLargestFifteenDigits = 1.79769313486231e308;
constexpr std::string_view kLargestFifteenDigitsText = "1.79769313486231E308";
// FLT_MAX plus half a unit in its last place (2^104 / 2): from here on the
// nearest single is an infinity (the tie goes to the even neighbour, infinity).
constexpr double kSingleOverflow = 0x1.ffffffp127;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::optional<double> ParseNumber(std::string_view text) {
  // Strict grammar: [sign] digits [. digits] [e|E [sign] digits]; at least one
  // mantissa digit. from_chars would accept "inf"/"nan" forms, so check first.
  size_t i = 0;
  const size_t n = text.size();
  if (n == 0) return std::nullopt;
  if (text[i] == '+' || text[i] == '-') ++i;
  size_t digits = 0;
  while (i < n && IsDigit(text[i])) ++i, ++digits;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && IsDigit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < n && IsDigit(text[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != n) return std::nullopt;

  std::string_view body = text;
  if (body.front() == '+') body.remove_prefix(1);
  double value = 0;
  const auto result = std::from_chars(body.data(), body.data() + body.size(), value);
  if (result.ec == std::errc::result_out_of_range) {
    // Underflow reads as 0; overflow is not a number we can hold.
    const bool overflow = std::abs(std::strtod(std::string(body).c_str(), nullptr)) > 1.0;
    if (overflow) return std::nullopt;
    return 0.0;
  }
  if (result.ec != std::errc() || result.ptr != body.data() + body.size()) return std::nullopt;
  return value;
}

std::optional<int64_t> ParseInteger(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view body = text;
  if (body.front() == '+') body.remove_prefix(1);
  if (body.empty() || body.front() == '+') return std::nullopt;
  int64_t value = 0;
  const auto result = std::from_chars(body.data(), body.data() + body.size(), value);
  if (result.ec != std::errc() || result.ptr != body.data() + body.size()) return std::nullopt;
  return value;
}

double NumberOr(std::string_view text, double fallback) {
  const auto value = ParseNumber(text);
  return value ? *value : fallback;
}

std::string FormatNumber(double value) {
  CheckFinite(value, "Invalid floating point operation");
  if (value == 0) return "0";
  if (std::fabs(value) > kLargestFifteenDigits)
    return (value < 0 ? "-" : "") + std::string(kLargestFifteenDigitsText);
  // The scientific form with 15 significant digits, correctly rounded (as
  // printf's %.14e, at a fraction of the cost: every changed formula value is
  // formatted); rebuild the general form from its digits and exponent.
  char buf[40];
  const auto written = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific,
                                     kSignificantDigits - 1);
  std::string_view s(buf, static_cast<size_t>(written.ptr - buf));
  const bool negative = s.front() == '-';
  if (negative) s.remove_prefix(1);
  const size_t e_pos = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e_pos))
    if (IsDigit(c)) digits.push_back(c);
  std::string_view exponent_text = s.substr(e_pos + 1);
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string out = negative ? "-" : "";
  if (exponent >= kSignificantDigits || exponent < kSmallestFixedExponent) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'E';
    out += std::to_string(exponent);
    return out;
  }
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
    return out;
  }
  const auto int_len = static_cast<size_t>(exponent + 1);
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
  } else {
    out.append(digits, 0, int_len);
    out += '.';
    out.append(digits, int_len);
  }
  return out;
}

int64_t RoundHalfEven(double value) {
  CheckFinite(value, "Invalid floating point operation");
  const double r = std::nearbyint(value);  // default rounding mode: to nearest, ties to even
  if (!(r > -kInt64Limit - 1 && r < kInt64Limit)) throw MathError("Floating point overflow");
  return static_cast<int64_t>(r);
}

int64_t TruncChecked(double value) {
  CheckFinite(value, "Invalid floating point operation");
  const double t = std::trunc(value);
  if (!(t > -kInt64Limit - 1 && t < kInt64Limit)) throw MathError("Floating point overflow");
  return static_cast<int64_t>(t);
}

std::optional<float> NearestSingle(double value) {
  if (!std::isfinite(value) || std::fabs(value) >= kSingleOverflow) return std::nullopt;
  // Round to nearest: within the range above, never an infinity.
  return static_cast<float>(value);
}

double CheckFinite(double value, const char* what) {
  if (!std::isfinite(value)) throw MathError(what);
  return value;
}

}  // namespace platform
