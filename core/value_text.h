#pragma once

#include <string_view>

// The tests every output applies to a value text. Values are texts: "1"/"0"
// for discrete values, decimal numbers for analog ones, "??" or "???" (or the
// empty text) when there is no valid value.

namespace core {

// The empty text, "??" or "???".
bool IsInvalidValue(std::string_view text);

// The decimal value of a number text, or 0 when the text is not a number.
double NumberOfValue(std::string_view text);

// Number 1 or -1, or the text "True".
bool IsOnValue(std::string_view text);

// Valid, not on, and its number is 0: every valid text that is not a number
// ("False" among them) is off.
bool IsOffValue(std::string_view text);

}  // namespace core
