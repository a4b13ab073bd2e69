// The framing table, and the master side of the MBAP framing: requests
// wrapped and answers unwrapped in the line's buffers.
#include "modbus/framing.h"

#include <gtest/gtest.h>

#include <vector>

#include "modbus/crc.h"
#include "tests/peers/hex.h"

namespace {

using test_peers::Bytes;
using test_peers::FromHex;
using test_peers::Hex;
using test_peers::ToHex;
using test_peers::WithCrc;

// The size of a master line's frame buffers.
constexpr size_t kLineBuffer = 600;

TEST(MasterMbap, WrapsWithoutTheCrc) {
  const auto rtu = FromHex("11 03 00 6B 00 03 76 87");
  std::vector<uint8_t> wire(kLineBuffer);
  const size_t n = modbus::WrapMbap(rtu, 0x2A, wire);
  EXPECT_EQ(ToHex(std::span(wire).first(n)), "00 2A 00 00 00 06 11 03 00 6B 00 03");
}

TEST(MasterMbap, RefusesWhatOneLengthByteCannotCarry) {
  std::vector<uint8_t> rtu(255 + modbus::kCrcSize, 0x11);
  std::vector<uint8_t> wire(kLineBuffer);
  EXPECT_EQ(modbus::WrapMbap(rtu, 1, wire), 6u + 255u);
  rtu.push_back(0x11);
  EXPECT_EQ(modbus::WrapMbap(rtu, 1, wire), 0u);
  EXPECT_EQ(modbus::WrapMbap(FromHex("11"), 1, wire), 0u);
  EXPECT_EQ(modbus::WrapMbap(FromHex("11 03 00 6B 00 03 76 87"), 1, std::span(wire).first(11)),
            0u);  // no room
}

TEST(MasterMbap, UnwrapChecksIdAndLength) {
  std::vector<uint8_t> rtu(kLineBuffer);
  const auto answer = FromHex("00 2A 00 00 00 09 11 03 06 AE 41 56 52 43 40");
  const size_t n = modbus::UnwrapMbap(answer, 0x2A, rtu);
  EXPECT_EQ(ToHex(std::span(rtu).first(n)), "11 03 06 AE 41 56 52 43 40 49 AD");
  EXPECT_EQ(modbus::UnwrapMbap(answer, 0x2B, rtu), 0u);  // another transaction
  EXPECT_EQ(modbus::UnwrapMbap(FromHex("00 2A 00 00 00 0A 11 03 06 AE 41 56 52 43 40"), 0x2A, rtu),
            0u);  // a length that does not match
  EXPECT_EQ(modbus::UnwrapMbap(FromHex("00 2A 00 00 00 00"), 0x2A, rtu), 0u);
  // An answer of another protocol than Modbus is no answer.
  EXPECT_EQ(modbus::UnwrapMbap(FromHex("00 2A 00 01 00 02 11 83"), 0x2A, rtu), 0u);
  EXPECT_EQ(modbus::UnwrapMbap(FromHex("00 2A 01 00 00 02 11 83"), 0x2A, rtu), 0u);
  // The first and fifth bytes are not examined.
  EXPECT_EQ(modbus::UnwrapMbap(FromHex("FF 2A 00 00 FF 02 11 83"), 0x2A, rtu), 4u);
}

TEST(FramingTable, MasterSide) {
  const auto rtu = FromHex("11 03 00 6B 00 03 76 87");
  std::vector<uint8_t> wire(kLineBuffer);
  for (const modbus::Framing* f : {&modbus::kRtuFraming, &modbus::kRtuOverTcpFraming}) {
    const size_t n = f->wrap(rtu, 0x2A, wire);
    EXPECT_EQ(ToHex(std::span(wire).first(n)), ToHex(rtu)) << f->name;
    std::vector<uint8_t> back(kLineBuffer);
    EXPECT_EQ(ToHex(std::span(back).first(f->unwrap(rtu, 0x2A, back))), ToHex(rtu)) << f->name;
  }
  const size_t n = modbus::kMbapFraming.wrap(rtu, 0x2A, wire);
  EXPECT_EQ(ToHex(std::span(wire).first(n)), "00 2A 00 00 00 06 11 03 00 6B 00 03");
  EXPECT_TRUE(modbus::kRtuOverTcpFraming.waits_for_rest_of_answer);
  EXPECT_FALSE(modbus::kMbapFraming.waits_for_rest_of_answer);
  EXPECT_FALSE(modbus::kRtuFraming.waits_for_rest_of_answer);
}

// One request through each framing as a slave server sees it: assembled,
// turned into the RTU frame the request code reads, and the RTU answer
// wrapped for the wire.
struct SlaveCase {
  const modbus::Framing* framing;
  std::string received;
  uint16_t trans_id;
  std::string rtu_request;
  std::string wire_answer;
};

TEST(FramingTable, SlaveSide) {
  const std::string rtu = WithCrc("01 03 00 00 00 01");
  const std::string answer = WithCrc("01 03 02 00 05");
  const SlaveCase cases[] = {
      {&modbus::kMbapFraming, Bytes("00 07 00 00 00 06 01 03 00 00 00 01"), 7, rtu,
       Bytes("00 07 00 00 00 05 01 03 02 00 05")},
      {&modbus::kRtuOverTcpFraming, Bytes("55") + rtu, 0, rtu, answer},
      {&modbus::kRtuFraming, Bytes("55") + rtu, 0, rtu, answer},
  };
  for (const auto& c : cases) {
    std::string buffer = c.received;
    const auto request = c.framing->assemble(buffer, 1);
    ASSERT_TRUE(request) << c.framing->name;
    EXPECT_TRUE(buffer.empty()) << c.framing->name;
    EXPECT_EQ(request->trans_id, c.trans_id) << c.framing->name;
    std::vector<uint8_t> out(kLineBuffer);
    const size_t rtu_size = c.framing->request_to_rtu(modbus::AsBytes(request->frame), out);
    EXPECT_EQ(ToHex(std::span(out).first(rtu_size)), Hex(c.rtu_request)) << c.framing->name;
    const size_t wire_size =
        c.framing->wrap_answer(request->trans_id, modbus::AsBytes(answer), out);
    EXPECT_EQ(ToHex(std::span(out).first(wire_size)), Hex(c.wire_answer)) << c.framing->name;
  }
}

TEST(FramingTable, SlaveRtuFramingsKeepTheirOwnAssemblyRules) {
  // A write of 6 registers: dropped over TCP, taken on a serial line.
  const std::string write6 = WithCrc("01 10 00 00 00 06 0C 00 01 00 02 00 03 00 04 00 05 00 06");
  std::string tcp = write6;
  const auto over_tcp = modbus::kRtuOverTcpFraming.assemble(tcp, 1);
  ASSERT_TRUE(over_tcp);
  EXPECT_TRUE(over_tcp->frame.empty());
  std::string serial = write6;
  const auto on_serial = modbus::kRtuFraming.assemble(serial, 1);
  ASSERT_TRUE(on_serial);
  EXPECT_EQ(Hex(on_serial->frame), Hex(write6));
  // An unserved function is dropped at once on a serial line only.
  std::string unserved_serial = Bytes("01 07 00");
  EXPECT_FALSE(modbus::kRtuFraming.assemble(unserved_serial, 1));
  EXPECT_TRUE(unserved_serial.empty());
  std::string unserved_tcp = Bytes("01 07 00");
  EXPECT_FALSE(modbus::kRtuOverTcpFraming.assemble(unserved_tcp, 1));
  EXPECT_EQ(unserved_tcp.size(), 3u);
}

}  // namespace
