// The slave side of the framings: requests cut out of what a connection or a
// serial line delivers, and answers wrapped for the wire.
#include <gtest/gtest.h>

#include "modbus/mbap.h"
#include "modbus/rtu_framing.h"
#include "tests/peers/hex.h"

namespace {

using modbus::AssembleMbap;
using modbus::AssembleRtuOverTcp;
using modbus::AssembleSerialRtu;
using test_peers::Bytes;
using test_peers::Hex;
using test_peers::WithCrc;

constexpr int32_t kStation = 1;

TEST(Mbap, ConvertsToRtuAndWrapsTheAnswer) {
  EXPECT_EQ(Hex(MBAPToRtu(Bytes("00 07 00 00 00 06 01 03 00 00 00 01"))),
            "01 03 00 00 00 01 84 0A");
  EXPECT_EQ(MBAPToRtu(Bytes("00 07 00 00 00 06")), "");
  EXPECT_EQ(Hex(modbus::WrapMbapAnswer(0x0007, WithCrc("01 03 02 00 05"))),
            "00 07 00 00 00 05 01 03 02 00 05");
}

TEST(Mbap, TakesAnExactFrame) {
  std::string buffer = Bytes("00 07 00 00 00 06 01 03 00 00 00 01");
  const auto request = AssembleMbap(buffer, kStation);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->trans_id, 7);
  EXPECT_EQ(Hex(request->frame), "00 07 00 00 00 06 01 03 00 00 00 01");
  EXPECT_TRUE(buffer.empty());
}

TEST(Mbap, WaitsForTheSecondPiece) {
  std::string buffer = Bytes("00 07 00 00 00 06");
  EXPECT_FALSE(AssembleMbap(buffer, kStation));
  EXPECT_EQ(buffer.size(), 6U);
  buffer += Bytes("01 03 00 00 00 01");
  EXPECT_TRUE(AssembleMbap(buffer, kStation));
}

// Buffers that are dropped whole, with no request.
TEST(Mbap, DropsOtherUnitsAndRunTogetherFrames) {
  const char* cases[] = {
      "00 07 00 00 00 06 02 03 00 00 00 01",                                      // unit 2
      "00 07 00 00 00 06 01 03 00 00 00 01 00 08 00 00 00 06 01 03 00 00 00 01",  // two at once
      "00 07 00 00 00 02 01 03 00 00 00 01",  // longer than its length
  };
  for (const char* c : cases) {
    std::string buffer = Bytes(c);
    EXPECT_FALSE(AssembleMbap(buffer, kStation)) << c;
    EXPECT_TRUE(buffer.empty()) << c;
  }
}

TEST(Mbap, ProtocolIdentifierIsNotExamined) {
  std::string buffer = Bytes("12 34 AB CD 00 06 01 03 00 00 00 01");
  EXPECT_TRUE(AssembleMbap(buffer, kStation));
}

TEST(RtuOverTcp, SkipsBytesBeforeTheStation) {
  std::string buffer = Bytes("55 66") + WithCrc("01 03 00 00 00 01");
  const auto request = AssembleRtuOverTcp(buffer, kStation);
  ASSERT_TRUE(request);
  EXPECT_EQ(Hex(*request), Hex(WithCrc("01 03 00 00 00 01")));
  EXPECT_TRUE(buffer.empty());
}

TEST(RtuOverTcp, DropsLongRequestsAndGarbage) {
  // A write of 6 registers is 21 bytes: taken out, then dropped.
  std::string write6 = WithCrc("01 10 00 00 00 06 0C 00 01 00 02 00 03 00 04 00 05 00 06");
  ASSERT_EQ(write6.size(), 21U);
  const auto dropped = AssembleRtuOverTcp(write6, kStation);
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(dropped->empty());
  std::string garbage(25, '\x01');
  EXPECT_FALSE(AssembleRtuOverTcp(garbage, kStation));
  EXPECT_TRUE(garbage.empty());
  // A valid frame for another unit is taken when no station byte is there.
  std::string other = WithCrc("02 03 00 00 00 02");
  ASSERT_EQ(other.find('\x09'), std::string::npos);
  EXPECT_TRUE(AssembleRtuOverTcp(other, 9));
}

TEST(SerialRtu, ResynchronisesOnTheStation) {
  constexpr int32_t kStation17 = 17;
  std::string buffer = Bytes("05") + WithCrc("11 03 00 00 00 01");
  const auto request = AssembleSerialRtu(buffer, kStation17);
  ASSERT_TRUE(request);
  EXPECT_EQ(Hex(*request), Hex(WithCrc("11 03 00 00 00 01")));

  std::string unserved = Bytes("11 07 00");
  EXPECT_FALSE(AssembleSerialRtu(unserved, kStation17));
  EXPECT_TRUE(unserved.empty());

  std::string other_unit = WithCrc("12 03 00 00 00 01");
  EXPECT_FALSE(AssembleSerialRtu(other_unit, kStation17));
  EXPECT_TRUE(other_unit.empty());
}

TEST(SerialRtu, AssemblesPiecesAndDropsLongGarbage) {
  const std::string frame = WithCrc("01 10 00 00 00 02 04 00 01 00 02");
  std::string buffer;
  for (size_t i = 0; i + 1 < frame.size(); ++i) {
    buffer += frame[i];
    EXPECT_FALSE(AssembleSerialRtu(buffer, kStation)) << i;
  }
  buffer += frame.back();
  EXPECT_TRUE(AssembleSerialRtu(buffer, kStation));

  std::string garbage = Bytes("01 03") + std::string(39, '\x55');
  ASSERT_EQ(garbage.size(), 41U);
  EXPECT_FALSE(AssembleSerialRtu(garbage, kStation));
  EXPECT_TRUE(garbage.empty());
  std::string forty = Bytes("01 03") + std::string(38, '\x55');
  EXPECT_FALSE(AssembleSerialRtu(forty, kStation));
  EXPECT_EQ(forty.size(), 40U);
}

}  // namespace
