// Formula texts come from the project file and, through the values of named
// variables, from operators. Any text parses and evaluates to a finite number
// or a platform::Error; never a crash, a hang or an infinity.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/formula.h"
#include "core/perem.h"
#include "core/values.h"
#include "platform/errors.h"

using core::CutStoredFraction;
using core::evalobj;
using core::FindFirstListedOperator;
using core::FindTopLevelOperator;
using core::kListedOperatorCount;
using core::ListedOperator;
using core::ListedOperatorText;
using core::Perem;
using core::PeremCount;
using core::RebuildPeremNameIndex;
using core::Tx2;

namespace {

// Variables the formulas can name: plain values, a value that names itself,
// a ring of two, a value that is a formula, a decimal comma, a huge number.
void FillVariables() {
  const std::pair<const char*, const char*> kVariables[] = {
      {"a", "1"},   {"b", "b"},     {"c", "x+d"},  {"d", "c*2"}, {"f", "a+1"},
      {"g", "3,5"}, {"h", "1E300"}, {"t", "True"}, {"n", "??"},  {"w", "sin(a)+f"},
  };
  for (const auto& [name, value] : kVariables) {
    Tx2& p = Perem[++PeremCount];
    p.Name = name;
    p.Value.Set(value);
  }
  RebuildPeremNameIndex();
}

// The one-scan operator search must agree with trying each operator in turn.
void CheckOperatorSearch(std::string_view text) {
  std::optional<ListedOperator> expected;
  for (size_t k = 0; k < kListedOperatorCount && !expected; ++k) {
    if (const auto at = FindTopLevelOperator(text, ListedOperatorText(k)))
      expected = ListedOperator{k, *at, ListedOperatorText(k).size()};
  }
  const auto found = FindFirstListedOperator(text);
  if (found.has_value() != expected.has_value()) std::abort();
  if (found && (found->index != expected->index || found->position != expected->position))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool filled = (FillVariables(), true);
  (void)filled;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckOperatorSearch(text);
  try {
    const auto tree = evalobj::Init(text);
    const double result = tree->EvalX(1.5);
    if (!std::isfinite(result)) std::abort();
  } catch (const platform::Error&) {
    // A failing formula: the caller spreads nothing.
  }
  CutStoredFraction(std::string(text));
  return 0;
}
