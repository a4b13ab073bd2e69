/*
 * Checks the Modbus CRC-16 routines: Crc16 on byte vectors and string views, also at compile time,
 * CheckCrc on whole frames whose last two bytes carry the CRC low byte first, and the slave-side
 * pair MBSlaveCrc and MBSlaveCheckCrc.
 */
#include "modbus/crc.h"

#include <gtest/gtest.h>

#include "tests/peers/hex.h"

namespace {

using modbus::MBSlaveCheckCrc;
using modbus::MBSlaveCrc;
using test_peers::Bytes;
using test_peers::FromHex;
using test_peers::Hex;

TEST(Crc, KnownFrames) {
  // 0x0A84 travels as 84 0A, which is why the frame ending 84 0A passes the checks below.
  EXPECT_EQ(modbus::Crc16(FromHex("01 03 00 00 00 01")), 0x0A84);
  EXPECT_EQ(modbus::Crc16(FromHex("11 03 00 00 00 0A")), 0x5DC7);
  EXPECT_EQ(modbus::Crc16(std::string_view("123456789")), 0x4B37);  // CRC-16/MODBUS check
  // Crc16 is constexpr, so the check value also holds at compile time.
  static_assert(modbus::Crc16(std::string_view("123456789")) == 0x4B37);
}

TEST(Crc, CheckOnBothByteViews) {
  const std::pair<const char*, bool> cases[] = {
      {"11 03 00 00 00 0A C7 5D", true},
      {"11 03 00 00 00 0A 5D C7", false},  // high byte first
      {"01 03 00 00 00 01 84 0A", true},
      {"01 03 00 00 00 01 84 0B", false},
      {"FF FF", false},  // too short to hold a CRC of anything
      {"", false},
  };
  for (const auto& [hex, valid] : cases) {
    EXPECT_EQ(modbus::CheckCrc(FromHex(hex)), valid) << hex;
    EXPECT_EQ(modbus::CheckCrc(std::string_view(Bytes(hex))), valid) << hex;
  }
}

TEST(SlaveCrc, MatchesTheModbusCheckValue) {
  // MBSlaveCrc returns the two CRC bytes low first, 0x0A84 as 84 0A.
  EXPECT_EQ(Hex(MBSlaveCrc(Bytes("01 03 00 00 00 01"))), "84 0A");
  EXPECT_EQ(Hex(MBSlaveCrc("123456789")), "37 4B");  // CRC-16/MODBUS check 0x4B37
  EXPECT_TRUE(MBSlaveCheckCrc(Bytes("01 03 00 00 00 01 84 0A")));
  EXPECT_FALSE(MBSlaveCheckCrc(Bytes("01 03 00 00 00 01 84 0B")));
  EXPECT_FALSE(MBSlaveCheckCrc(Bytes("FF FF")));
}

}  // namespace
