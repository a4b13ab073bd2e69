/*
 * Tests publishing values into the slave image: holding registers by format, coils and inputs from
 * on and off texts, publish modes, addresses off the image, and numbers a format cannot hold. It
 * also tests the round trip of each register format through words and back to text. Each
 * SlavePublish test gets its own SlaveFixture, so the table and image start empty. The image is
 * read back through Register, Coil and Input.
 */
#include "modbus_slave/slave_publish.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/value_bus.h"
#include "modbus_slave/register_format.h"
#include "modbus_slave/slave_image.h"
#include "platform/errors.h"
#include "tests/modbus_slave/slave_fixture.h"

using core::pmIec;
using core::pmModbus;
using core::pmNone;
using core::PublishToSlaveAndIec;
using core::rfFloat32;
using core::rfFloat32Swapped;
using core::rfInt16;
using core::rfInt32;
using core::rfOffset16;
using core::rfUInt16;
using core::rfUInt32;
using core::stCoils;
using core::stInputs;
using core::stRegisters;
using modbus_slave::PublishToSlaveImage;

namespace {

using modbus_slave::Coil;
using modbus_slave::Input;
using modbus_slave::Register;

class SlavePublish : public ::testing::Test {
 protected:
  slave_test::SlaveFixture f;
};

TEST_F(SlavePublish, HoldingRegistersByFormat) {
  // Worked cases. Int32 -2 is 0xFFFFFFFE, stored low word first as 65534 then 65535. Float32 1 is
  // 0x3F800000, stored as 0 then 0x3F80 (16256). Float32Swapped puts the high word first with its
  // bytes exchanged, giving 0x803F (32831) then 0. UInt16 2.5 gives 2 and 3.5 gives 4, so halves
  // round to even. Offset16 5 is stored as 5 + 32768 = 32773.
  const struct {
    int32_t format;
    const char* value;
    int32_t low;
    int32_t high;
  } cases[] = {
      {rfInt32, "-2", 65534, 65535},     {rfUInt32, "-70000", 4464, 1}, {rfFloat32, "1", 0, 16256},
      {rfFloat32Swapped, "1", 32831, 0}, {rfUInt16, "2.5", 2, -1},      {rfUInt16, "3.5", 4, -1},
      {rfInt16, "-2.5", -2, -1},         {rfInt16, "-5", -5, -1},    // stored unmasked
      {rfUInt16, "70000", 70000, -1},                                // likewise
      {rfOffset16, "5", 32773, -1},      {rfUInt16, "True", 0, -1},  // a valid text that is no
                                                                     // number gives 0
  };
  for (const auto& c : cases) {
    modbus_slave::ClearSlaveImage();
    // Preset so that a 16-bit case, which writes only register 40, shows register 41 left alone;
    // -1 in the high column marks those cases.
    Register(41) = -1;
    // Every case adds another variable at address 40, and only the one just published writes it.
    const int32_t v = f.AddVariable(std::string("V") + c.value, stRegisters, 40, c.format);
    PublishToSlaveAndIec(v, c.value);
    EXPECT_EQ(Register(40), c.low) << c.format << " " << c.value;
    EXPECT_EQ(Register(41), c.high) << c.format << " " << c.value;
  }
}

TEST_F(SlavePublish, CoilsAndInputsFollowOnAndOff) {
  const int32_t coil = f.AddVariable("K", stCoils, 1);
  const int32_t input = f.AddVariable("I", stInputs, 1);
  const struct {
    const char* value;
    int expected;  // -1: unchanged
  } cases[] = {{"True", 1}, {"2", -1}, {"text", 0}, {"-1", 1},    {"??", -1},
               {"0", 0},    {"1", 1},  {"", -1},    {"False", 0}, {"0.5", -1}};
  // Starts at 0 because the fixture cleared the image, and carries the last state a case set.
  int coil_state = 0;
  for (const auto& c : cases) {
    PublishToSlaveImage(coil, c.value);
    PublishToSlaveImage(input, c.value);
    if (c.expected >= 0) coil_state = c.expected;
    EXPECT_EQ(Coil(1), coil_state) << c.value;
    EXPECT_EQ(Input(1), coil_state) << c.value;
  }
}

TEST_F(SlavePublish, InvalidValuesAndOtherPublishModesLeaveTheImage) {
  const int32_t reg = f.AddVariable("R", stRegisters, 3, rfUInt16);
  PublishToSlaveImage(reg, "12");
  // Invalid texts leave the 12 already in register 3.
  for (const char* invalid : {"", "??", "???"}) PublishToSlaveImage(reg, invalid);
  EXPECT_EQ(Register(3), 12);
  // Each pass adds new variables at address 4; neither mode writes the image, so both register 4
  // and coil 4 stay 0.
  for (const int32_t mode : {pmIec, pmNone}) {
    const int32_t other = f.AddVariable("M", stRegisters, 4, rfUInt16, mode);
    const int32_t coil = f.AddVariable("C", stCoils, 4, rfUInt16, mode);
    PublishToSlaveImage(other, "9");
    PublishToSlaveImage(coil, "1");
    EXPECT_EQ(Register(4), 0);
    EXPECT_EQ(Coil(4), 0);
  }
  const int32_t modbus_only = f.AddVariable("B", stRegisters, 5, rfUInt16, pmModbus);
  PublishToSlaveImage(modbus_only, "9");
  EXPECT_EQ(Register(5), 9);
}

TEST_F(SlavePublish, NothingLeavesTheImage) {
  // A Float32 at 65535 needs a second word past the image, so nothing is written; a 16-bit format
  // at the same address is written.
  const int32_t last32 = f.AddVariable("L32", stRegisters, 65535, rfFloat32);
  const int32_t last16 = f.AddVariable("L16", stRegisters, 65535, rfUInt16);
  const int32_t outside = f.AddVariable("Out", stRegisters, 65536, rfUInt16);
  const int32_t negative = f.AddVariable("Neg", stCoils, -1);
  PublishToSlaveImage(last32, "1");
  EXPECT_EQ(Register(65535), 0);
  PublishToSlaveImage(last16, "3");
  EXPECT_EQ(Register(65535), 3);
  PublishToSlaveImage(outside, "4");
  PublishToSlaveImage(negative, "1");
  // Index 0 and index 99 are not among the four variables added here, so publishing to them
  // changes nothing.
  PublishToSlaveImage(0, "1");
  PublishToSlaveImage(99, "1");
  EXPECT_EQ(Register(65535), 3);
  EXPECT_EQ(Coil(0), 0);
}

TEST_F(SlavePublish, AValueThatCannotBeRoundedFails) {
  const int32_t v = f.AddVariable("Big", stRegisters, 6, rfInt32);
  // 1e300 cannot be rounded to Int32; the call throws and register 6 keeps 0.
  EXPECT_THROW(PublishToSlaveImage(v, "1e300"), platform::MathError);
  EXPECT_EQ(Register(6), 0);
  // Mended: a number beyond the single range went out as an infinity.
  const int32_t flt = f.AddVariable("BigF", stRegisters, 8, rfFloat32);
  EXPECT_THROW(PublishToSlaveImage(flt, "1e300"), platform::MathError);
  // Register 9 is the high word of the pair at 8.
  EXPECT_EQ(Register(9), 0);
}

// Mended: FLT_MAX's 15-digit text lies above FLT_MAX and became an infinity;
// its nearest single is FLT_MAX.
TEST_F(SlavePublish, FloatRegistersTakeTheNearestSingle) {
  const struct {
    const char* text;
    int32_t low, high;
  } cases[] = {
      {"3.40282346638529E38", 0xFFFF, 0x7F7F},
      {"-3.40282346638529E38", 0xFFFF, 0xFF7F},
      {"3.4028235E38", 0xFFFF, 0x7F7F},
      {"1.4E-45", 0x0001, 0x0000},  // the smallest denormal
      {"1E-50", 0x0000, 0x0000},
  };
  const int32_t v = f.AddVariable("F", stRegisters, 20, rfFloat32);
  for (const auto& c : cases) {
    PublishToSlaveImage(v, c.text);
    EXPECT_EQ(Register(20), c.low) << c.text;
    EXPECT_EQ(Register(21), c.high) << c.text;
  }
  // FLT_MAX is about 3.4028234664e38 and the next step up would be 2^128, about 3.4028236692e38.
  // The halfway point, about 3.4028235678e38, decides the result: 3.40282356e38 lies below it and
  // rounds to FLT_MAX, so it is carried, while 3.4028236e38 lies above it and is not carried.
  EXPECT_FALSE(modbus_slave::RegistersCarry(rfFloat32, 3.4028236e38));
  EXPECT_TRUE(modbus_slave::RegistersCarry(rfFloat32, 3.40282356e38));
  // For Int16 the bound lies far beyond 16 bits: 1e18 is carried, 1e20 is not.
  EXPECT_FALSE(modbus_slave::RegistersCarry(rfInt16, 1e20));
  EXPECT_TRUE(modbus_slave::RegistersCarry(rfInt16, 1e18));
}

// Mended: a variable whose registers are never written (a pair at the image's
// last address) went "??" for a number its register format cannot hold, as
// one publishing to IEC-104 only does not.
TEST_F(SlavePublish, OnlyRegistersThatAreWrittenRefuseANumber) {
  const int32_t written = f.AddVariable("W", stRegisters, 30, rfFloat32);
  const int32_t last = f.AddVariable("L", stRegisters, modbus_slave::kLastSlaveAddress, rfFloat32);
  const int32_t iec_only = f.AddVariable("I", stRegisters, 32, rfFloat32, pmIec);
  EXPECT_FALSE(core::SlaveAndIecCarry(written, 1e300));
  EXPECT_TRUE(core::SlaveAndIecCarry(last, 1e300));
  EXPECT_TRUE(core::SlaveAndIecCarry(iec_only, 1e300));
}

// Every format gives back the value it published, through a master's write.
TEST(RegisterFormat, RoundTrips) {
  const struct {
    int32_t format;
    double value;
    const char* text;
  } cases[] = {
      {rfUInt16, 65535, "65535"},
      {rfInt16, -32768, "-32768"},
      {rfUInt32, 4294967295.0, "4294967295"},
      {rfInt32, -2147483648.0, "-2147483648"},
      {rfOffset16, -32768, "-32768"},
      {rfOffset16, 32767, "32767"},
      {rfFloat32, -1.5, "-1.5"},
      {rfFloat32Swapped, 1234.5, "1234.5"},
      {rfFloat32, 0.1, "0.100000001490116"},
  };
  for (const auto& c : cases) {
    // A 16-bit format gives no second word, so the call below passes 0 in its place.
    const auto words = modbus_slave::WordsFromNumber(c.format, c.value);
    ASSERT_TRUE(words);
    const auto text =
        modbus_slave::TextFromWords(c.format, words->first, words->second.value_or(0));
    // Float32 0.1 comes back as the single nearest to it, written with 15 significant digits.
    EXPECT_EQ(text.value_or("none"), c.text) << c.format;
  }
  // High words 0x7FC0 and 0x7F80 with a zero low word give no text.
  EXPECT_FALSE(modbus_slave::TextFromWords(rfFloat32, 0, 0x7FC0));  // NaN
  EXPECT_FALSE(modbus_slave::TextFromWords(rfFloat32, 0, 0x7F80));  // infinity
  // Format 7 yields no words.
  EXPECT_FALSE(modbus_slave::WordsFromNumber(7, 1));
}

}  // namespace
