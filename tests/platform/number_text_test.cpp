/*
 * Tests the conversions between numbers and text. FormatNumber writes a double in a short general
 * form of at most 15 significant digits, switches to an E exponent for very large or small
 * magnitudes, and throws MathError for infinities and NaN. ParseNumber accepts only a plain
 * decimal form with an optional exponent. NearestSingle rounds a double to a float and gives
 * nothing where that float would not be finite. RoundHalfEven rounds ties to the even integer. The
 * read-back test checks FormatNumber's output against ParseNumber.
 */
#include "platform/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <string>

#include "platform/errors.h"

namespace {

struct FormatCase {
  double value;
  const char* text;
};

// Lets gtest name a failing parameter by its expected text instead of dumping the struct's bytes.
void PrintTo(const FormatCase& c, std::ostream* os) {
  *os << c.text;
}

class FormatNumberTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatNumberTest, ShortestGeneralForm) {
  EXPECT_EQ(platform::FormatNumber(GetParam().value), GetParam().text);
}

// -0.0 prints with no sign. 0.1 + 0.2 is 0.30000000000000004, and 15 digits round it to "0.3".
// 1234567890123456 has 16 digits, so it is rounded to 15 and written with an exponent.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatNumberTest,
    ::testing::Values(FormatCase{1.0, "1"}, FormatCase{0.0, "0"}, FormatCase{-0.0, "0"},
                      FormatCase{2.5, "2.5"}, FormatCase{-3.25, "-3.25"},
                      FormatCase{0.1 + 0.2, "0.3"}, FormatCase{3.14159, "3.14159"},
                      FormatCase{100.0, "100"}, FormatCase{0.0001, "0.0001"},
                      FormatCase{0.000012345, "1.2345E-5"}, FormatCase{1e20, "1E20"},
                      FormatCase{123456789012345.0, "123456789012345"},
                      FormatCase{1234567890123456.0, "1.23456789012346E15"},
                      FormatCase{1.0 / 3.0, "0.333333333333333"}, FormatCase{-1e-300, "-1E-300"},
                      FormatCase{65535.0, "65535"}));

TEST(FormatNumber, NonFiniteIsAFailure) {
  EXPECT_THROW(platform::FormatNumber(std::numeric_limits<double>::infinity()),
               platform::MathError);
  EXPECT_THROW(platform::FormatNumber(std::nan("")), platform::MathError);
}

// Mended: DBL_MAX's 15-digit text lies above DBL_MAX, so the text of a value
// the service held read back as no number (and then as 0).
TEST(FormatNumber, EveryFiniteValueReadsBack) {
  const double max = std::numeric_limits<double>::max();
  const double values[] = {max,
                           -max,
                           std::nextafter(max, 0.0),
                           1.797693134862315e308,
                           1.79769313486231e308,
                           std::numeric_limits<double>::denorm_min(),
                           -std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<float>::max()};
  for (const double v : values) {
    const std::string text = platform::FormatNumber(v);
    const auto back = platform::ParseNumber(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(std::signbit(*back), std::signbit(v)) << text;
    // A 15-digit text can be off by a relative 5e-15, so the ratio is allowed 1e-14.
    EXPECT_NEAR(*back / v, 1.0, 1e-14) << text;
  }
  // The last digit is 1, not the 2 that correctly rounding 1.7976931348623157 would give.
  EXPECT_EQ(platform::FormatNumber(max), "1.79769313486231E308");
  EXPECT_EQ(platform::FormatNumber(-max), "-1.79769313486231E308");
  EXPECT_EQ(platform::FormatNumber(4.9e-324), "4.94065645841247E-324");
}

// Round to nearest: a value within half a unit in the last place above
// FLT_MAX is FLT_MAX; from there on the nearest single is an infinity.
TEST(NearestSingle, RoundsToNearestWithoutInfinities) {
  const float fmax = std::numeric_limits<float>::max();
  // FLT_MAX is 0x1.fffffep127 and its last-place unit is 2^104, so this constant is FLT_MAX plus
  // 2^103, half a unit.
  const double half_ulp_above = 0x1.ffffffp127;
  const struct {
    double value;
    std::optional<float> single;
  } cases[] = {
      {3.40282346638529e38, fmax},
      {-3.40282346638529e38, -fmax},
      {std::nextafter(half_ulp_above, 0.0), fmax},
      {half_ulp_above, std::nullopt},  // the tie goes to the even neighbour
      {-half_ulp_above, std::nullopt},
      {1e300, std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
      {std::nan(""), std::nullopt},
      {1e-50, 0.0f},
      {1.0, 1.0f},
      {0.1, 0.1f},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::NearestSingle(c.value), c.single) << c.value;
  }
}

// Accepted forms are a sign, digits with a leading or trailing point, and an e or E exponent.
// Rejected are spaces, commas, hex, the words inf and nan, and an exponent without digits. 1e999
// overflows and fails, while 1e-999 underflows to 0.
TEST(ParseNumber, AcceptsOnlyTheServiceForm) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  };
  const Case cases[] = {
      {"1", true, 1},      {"-2.5", true, -2.5}, {"+3", true, 3},     {"1.2E-7", true, 1.2e-7},
      {"1e3", true, 1000}, {".5", true, 0.5},    {"5.", true, 5},     {"", false, 0},
      {"1,5", false, 0},   {" 1", false, 0},     {"1 ", false, 0},    {"inf", false, 0},
      {"nan", false, 0},   {"0x10", false, 0},   {"1e", false, 0},    {"--1", false, 0},
      {"True", false, 0},  {"??", false, 0},     {"1e999", false, 0}, {"1e-999", true, 0},
      {"1 000", false, 0},
  };
  for (const auto& c : cases) {
    const auto v = platform::ParseNumber(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    // The value is compared only when success was expected and parsing succeeded; a mismatch in
    // success is already reported by the line above.
    if (v && c.ok) {
      EXPECT_DOUBLE_EQ(*v, c.value) << c.text;
    }
  }
}

// Ties round away from odd neighbours: -2.5 gives -2 and -0.5 gives 0. 1e19 is out of range and
// throws, as NaN does.
TEST(RoundHalfEven, HalvesGoToTheEvenNeighbour) {
  EXPECT_EQ(platform::RoundHalfEven(2.5), 2);
  EXPECT_EQ(platform::RoundHalfEven(3.5), 4);
  EXPECT_EQ(platform::RoundHalfEven(-2.5), -2);
  EXPECT_EQ(platform::RoundHalfEven(2.4999), 2);
  EXPECT_EQ(platform::RoundHalfEven(-0.5), 0);
  EXPECT_THROW(platform::RoundHalfEven(1e19), platform::MathError);
  EXPECT_THROW(platform::RoundHalfEven(std::nan("")), platform::MathError);
}

}  // namespace
