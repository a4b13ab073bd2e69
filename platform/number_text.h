#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Number texts of the service: "." is the only decimal separator, an optional
// sign and exponent, no thousands separator, never the system locale.
std::optional<double> ParseNumber(std::string_view text);
std::optional<int64_t> ParseInteger(std::string_view text);

// Like ParseNumber, but a text that is not a number gives the fallback.
double NumberOr(std::string_view text, double fallback);

// Shortest general form with up to 15 significant digits, no trailing zeros
// (1.0 gives "1"); exponent form "1.2345E-5" / "1E20" for very small or large
// magnitudes. Throws MathError for an infinity or NaN. A value whose 15-digit
// text would round beyond DBL_MAX gives the largest 15-digit text below it,
// so every text made here reads back as a number.
std::string FormatNumber(double value);

// Nearest integer, a half going to the even neighbour (2.5 -> 2, 3.5 -> 4).
// Throws MathError when the value is not finite or beyond the 64-bit range.
int64_t RoundHalfEven(double value);

// Truncation towards zero with the same range check.
int64_t TruncChecked(double value);

// The IEEE 754 single nearest to a finite value: a value within half a unit
// in the last place above FLT_MAX is FLT_MAX. nullopt when the nearest single
// is an infinity or the value is not finite.
std::optional<float> NearestSingle(double value);

// Returns the value when finite; throws MathError with the given words otherwise.
double CheckFinite(double value, const char* what = "Floating point overflow");

}  // namespace platform
