/*
 * Classifies value texts: the invalid markers, on and off states, whether a written text suits a
 * variable's kind, and the number a text stands for. Non-number texts fall back to 0 through
 * NumberOfValue, which the on, off and state tests share.
 */
#include "core/value_text.h"

#include "platform/number_text.h"

namespace core {

bool IsInvalidValue(std::string_view text) {
  return text.empty() || text == "??" || text == "???";
}

double NumberOfValue(std::string_view text) {
  return platform::NumberOr(text, 0);
}

bool IsOnValue(std::string_view text) {
  if (text == "True") return true;
  const double n = NumberOfValue(text);
  return n == 1 || n == -1;
}

bool IsOffValue(std::string_view text) {
  return !IsInvalidValue(text) && !IsOnValue(text) && NumberOfValue(text) == 0;
}

bool IsValueOfKind(std::string_view text, bool discrete) {
  if (text == "True" || text == "False") return true;
  // Only the exact digits pass, so "1.0" is refused for a discrete variable even though it would
  // parse to 1.
  if (discrete) return text == "1" || text == "0";
  return platform::ParseNumber(text).has_value();
}

double NumberOfState(std::string_view text) {
  if (text == "True") return 1;
  return NumberOfValue(text);
}

}  // namespace core
