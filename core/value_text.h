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

// Whether a written text is a value a variable takes: for a discrete variable
// "True", "False", "1" or "0"; for any other a number by the number rules
// (finite, "." only, no blanks) or "True"/"False". Anything else (a typo, "nan",
// "inf", "1e999", "1,5", the empty text, the invalid texts) is no value: a
// writer's text that is none must change nothing rather than become 0.
bool IsValueOfKind(std::string_view text, bool discrete);

// The number a value stands for: "True" 1, "False" 0, a number text its
// number; 0 for anything else (the invalid texts among them).
double NumberOfState(std::string_view text);

}  // namespace core
