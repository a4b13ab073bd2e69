/*
 * Checks the register helpers: cutting a value to a 16-bit wire word, splitting a 32-bit value
 * into two words and joining them in either word order, swapping the bytes of a word, taking a
 * 32-bit magnitude, and carrying a float as two words. Float cases go both ways, from the float to
 * its words and back.
 */
#include "modbus/registers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

using modbus::WordOrder;
using modbus::WordPair;

TEST(Registers, WireWordIsTheLow16Bits) {
  // 70000 is 0x11170, so only its low 16 bits, 0x1170, are kept; -1 gives all sixteen bits set.
  EXPECT_EQ(modbus::WireWord(70000), 0x1170);
  EXPECT_EQ(modbus::WireWord(-1), 0xFFFF);
  EXPECT_EQ(modbus::WireWord(0x12345), 0x2345);
}

TEST(Registers, SplitAndJoinInBothWordOrders) {
  EXPECT_EQ(modbus::SplitWords(0x12345678, WordOrder::kLowFirst), (WordPair{0x5678, 0x1234}));
  EXPECT_EQ(modbus::SplitWords(0x12345678, WordOrder::kHighFirst), (WordPair{0x1234, 0x5678}));
  EXPECT_EQ(modbus::JoinWords(0x5678, 0x1234, WordOrder::kLowFirst), 0x12345678u);
  EXPECT_EQ(modbus::JoinWords(0x1234, 0x5678, WordOrder::kHighFirst), 0x12345678u);
  for (const WordOrder order : {WordOrder::kLowFirst, WordOrder::kHighFirst}) {
    const WordPair w = modbus::SplitWords(0xDEADBEEF, order);
    EXPECT_EQ(modbus::JoinWords(w.first, w.second, order), 0xDEADBEEFu);
  }
}

TEST(Registers, SwapBytes) {
  EXPECT_EQ(modbus::SwapBytes(0x3FC0), 0xC03F);
  EXPECT_EQ(modbus::SwapBytes(0x00FF), 0xFF00);
}

TEST(Registers, MagnitudeOfNegativeNumbers) {
  EXPECT_EQ(modbus::Magnitude32(-70000), 70000u);
  EXPECT_EQ(modbus::Magnitude32(4294967295), 0xFFFFFFFFu);
  EXPECT_EQ(modbus::Magnitude32(-4294967296), 0u);  // the low 32 bits
  EXPECT_EQ(modbus::Magnitude32(std::numeric_limits<int64_t>::min()), 0u);
}

struct FloatCase {
  float value;
  WordOrder order;
  WordPair words;
};

TEST(Registers, FloatsAsTwoWords) {
  const FloatCase cases[] = {
      {1.5F, WordOrder::kLowFirst, {0x0000, 0x3FC0}},
      {1.5F, WordOrder::kHighFirst, {0x3FC0, 0x0000}},
      {-2.25F, WordOrder::kHighFirst, {0xC010, 0x0000}},
      {0.1F, WordOrder::kLowFirst, {0xCCCD, 0x3DCC}},
  };
  for (const auto& c : cases) {
    // The words must come back to exactly the same float, not just a close one.
    EXPECT_EQ(modbus::FloatToWords(c.value, c.order), c.words) << c.value;
    EXPECT_EQ(modbus::FloatFromWords(c.words.first, c.words.second, c.order), c.value) << c.value;
  }
  // NaN never compares equal to itself, so the result is checked with isnan instead of EXPECT_EQ.
  EXPECT_TRUE(std::isnan(modbus::FloatFromWords(0x7FC0, 0x0000, WordOrder::kHighFirst)));
}

}  // namespace
