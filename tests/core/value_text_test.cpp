#include "core/value_text.h"

#include <gtest/gtest.h>

using core::IsInvalidValue;
using core::IsOffValue;
using core::IsOnValue;
using core::NumberOfValue;

namespace {

struct TextCase {
  const char* text;
  bool invalid;
  bool on;
  bool off;
  double number;
};

TEST(ValueText, Tests) {
  const TextCase cases[] = {
      {"", true, false, false, 0},      {"??", true, false, false, 0},
      {"???", true, false, false, 0},   {"1", false, true, false, 1},
      {"-1", false, true, false, -1},   {"1.0", false, true, false, 1},
      {"True", false, true, false, 0},  {"0", false, false, true, 0},
      {"False", false, false, true, 0}, {"abc", false, false, true, 0},
      {"2", false, false, false, 2},    {"2.5", false, false, false, 2.5},
      {"3,5", false, false, true, 0},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(IsInvalidValue(c.text), c.invalid) << c.text;
    EXPECT_EQ(IsOnValue(c.text), c.on) << c.text;
    EXPECT_EQ(IsOffValue(c.text), c.off) << c.text;
    EXPECT_EQ(NumberOfValue(c.text), c.number) << c.text;
  }
}

}  // namespace
