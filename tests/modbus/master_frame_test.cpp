/*
 * Checks the master's Modbus RTU frames byte for byte: read and write requests with their CRC, the
 * encoding of one value into a function 16 write by data type and word order, the check of an
 * answer against the request that caused it, and the unpacking of bits and registers from answers.
 * The last tests send a request through the MBAP framing, check that the unwrapped answer passes
 * the same answer check, and check which framing each transport mode selects.
 */
#include "modbus/master_frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "modbus/framing.h"
#include "modbus/registers.h"
#include "platform/errors.h"
#include "tests/peers/hex.h"

namespace {

using modbus::FrameBuffer;
using modbus::kWordOrderHighFirst;
using enum modbus::ModbusDataType;
using enum modbus::ModbusTcpMode;
using test_peers::FromHex;
using test_peers::ToHex;

// Hex of only the first count bytes of the frame.
std::string Hex(const FrameBuffer& f) {
  return ToHex(f.View());
}

struct RequestCase {
  const char* what;
  // Each capture-free lambda in the table converts to this plain function pointer.
  FrameBuffer (*build)();
  const char* hex;
};

TEST(ModbusFrame, RequestsMatchGoldenBytes) {
  // Addresses go out one less than the number given, so 1 becomes 00 00 and 108 becomes 00 6B; a
  // count of 300 (0x012C) keeps only 2C; a coil is written FF 00 for on and 00 00 for off; a raw
  // frame gets the unit in front and the CRC behind.
  const RequestCase cases[] = {
      {"read holding, group 1..10 of unit 17",
       [] { return modbus::BuildReadRequest(17, 3, 1, 10); }, "11 03 00 00 00 0A C7 5D"},
      {"read holding 108..110", [] { return modbus::BuildReadRequest(17, 3, 108, 3); },
       "11 03 00 6B 00 03 76 87"},
      {"read coils 20..56", [] { return modbus::BuildReadRequest(17, 1, 20, 37); },
       "11 01 00 13 00 25 0E 84"},
      {"read inputs 197..218", [] { return modbus::BuildReadRequest(17, 2, 197, 22); },
       "11 02 00 C4 00 16 BA A9"},
      {"read input register 9", [] { return modbus::BuildReadRequest(17, 4, 9, 1); },
       "11 04 00 08 00 01 B2 98"},
      {"count 300 travels as its low byte", [] { return modbus::BuildReadRequest(1, 3, 1, 300); },
       "01 03 00 00 00 2C 44 17"},
      {"coil 173 on", [] { return modbus::BuildWriteCoil(17, 173, 1); }, "11 05 00 AC FF 00 4E 8B"},
      {"coil 173 off", [] { return modbus::BuildWriteCoil(17, 173, 0); },
       "11 05 00 AC 00 00 0F 7B"},
      {"register 2 := 3", [] { return modbus::BuildWriteRegister(17, 2, 3); },
       "11 06 00 01 00 03 9A 9B"},
      {"raw frame", [] { return modbus::BuildRawFrame(1, FromHex("03 00 00 00 01")); },
       "01 03 00 00 00 01 84 0A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(c.build()), c.hex) << c.what;
  }
}

struct WriteCase {
  double value;
  int32_t data_type;
  int32_t word_order;
  const char* registers;  // data words of the function 16 request
};

TEST(ModbusFrame, WriteRegistersEncodesByDataTypeAndWordOrder) {
  // 1234.5 rounds to even 1234 = 04 D2 and 1235.5 to 1236 = 04 D4; 70000 = 0x11170 keeps 1170;
  // offset16 adds 32768, so -2 becomes 32766 = 7F FE; 1.5 as float32 is 0x3FC00000, low word first
  // unless kWordOrderHighFirst; -70000 as uint32 becomes 0x00011170, low word 11 70 then 00 01.
  const WriteCase cases[] = {
      {-1, dtInt16, 0, "FF FF"},
      {1234.5, dtUInt16, 0, "04 D2"},  // half to even
      {1235.5, dtUInt16, 0, "04 D4"},
      {70000, dtUInt16, 0, "11 70"},  // outside 0..65535: the low 16 bits
      {-2, dtOffset16, 0, "7F FE"},
      {1.5, dtFloat32, 0, "00 00 3F C0"},
      {1.5, dtFloat32, kWordOrderHighFirst, "3F C0 00 00"},
      {0x12345678, dtInt32, 0, "56 78 12 34"},
      {0x12345678, dtInt32, kWordOrderHighFirst, "12 34 56 78"},
      {-1, dtInt32, 1, "FF FF FF FF"},
      {-70000, dtUInt32, 0, "11 70 00 01"},  // the absolute value
      {4294967295.0, dtUInt32, kWordOrderHighFirst, "FF FF FF FF"},
  };
  for (const auto& c : cases) {
    const FrameBuffer f = modbus::BuildWriteRegisters(17, 2, c.value, c.data_type, c.word_order);
    ASSERT_GT(f.count, 0);
    const std::string hex = Hex(f);
    // The hex text has three characters per byte minus the last blank: "FF FF" is 5 characters, 5
    // / 3 + 1 = 2 bytes, one register; "00 00 3F C0" is 11, giving 4 bytes, two registers.
    const size_t words = std::string(c.registers).size() / 3 + 1;  // bytes
    // After unit 17 and function 16 come address 00 01 for register 2, the register count and the
    // byte count.
    const std::string head = words == 2 ? "11 10 00 01 00 01 02 " : "11 10 00 01 00 02 04 ";
    EXPECT_EQ(hex.substr(0, head.size()), head) << c.value << " type " << c.data_type;
    EXPECT_EQ(hex.substr(head.size(), std::string(c.registers).size()), c.registers)
        << c.value << " type " << c.data_type;
    EXPECT_TRUE(modbus::CheckCrc(f.View()));
  }
  // The example of the Modbus documentation.
  EXPECT_EQ(Hex(modbus::BuildWriteRegisters(17, 2, 0x0102000A, modbus::dtInt32, 0)),
            "11 10 00 01 00 02 04 00 0A 01 02 C6 F0");
}

TEST(ModbusFrame, WriteRegistersRefusesWhatItCannotEncode) {
  // Data types 6 and -1 are not encoded; the frame comes back with count 0 instead of throwing.
  EXPECT_EQ(modbus::BuildWriteRegisters(1, 1, 5, 6, 0).count, 0);
  EXPECT_EQ(modbus::BuildWriteRegisters(1, 1, 5, -1, 0).count, 0);
  // A value the type cannot hold, 1e300 for a float32 or NaN for an int16, throws MathError
  // instead.
  EXPECT_THROW(modbus::BuildWriteRegisters(1, 1, 1e300, modbus::dtFloat32, 0), platform::MathError);
  EXPECT_THROW(modbus::BuildWriteRegisters(1, 1, std::nan(""), modbus::dtInt16, 0),
               platform::MathError);
}

TEST(ModbusFrame, AnswerCheck) {
  // Requests: unit 17 reads three registers or sixteen coils from 108, and
  // writes two registers at 2.
  const std::string read3 = "11 03 00 6B 00 03 76 87";
  const std::string coils16 = "11 01 00 13 00 10 CE 93";
  const std::string write2 = "11 10 00 01 00 02 04 00 0A 01 02 C6 F0";
  struct Case {
    std::string request;
    const char* answer;
    bool failed;
  };
  // A good answer to read3 carries byte count 06 for three registers, one to coils16 two data
  // bytes for sixteen coils, and a write answer echoes unit, function, address and count.
  const Case cases[] = {
      {read3, "", true},
      {read3, "11", true},
      {read3, "11 03 06 AE 41 56 52 43 40 49 AD", false},
      {read3, "11 03 06 AE 41 56 52 43 40 49 AE", true},  // CRC
      {read3, "11 83 02 C1 34", true},                    // exception answer
      {read3, "11 11 00 2D 95", true},  // function 17 is above the last answered code
      {read3, "05 03 06 AE 41 56 52 43 40 B6 AD", true},  // another unit
      {read3, "11 04 06 AE 41 56 52 43 40 08 4B", true},  // another function
      {read3, read3.c_str(), true},                       // the RS-485 echo of the request
      {read3, "11 03 04 AE 41 56 52 25 53", true},        // two registers for three
      {coils16, "11 01 02 CD 6B 6D 40", false},
      {coils16, "11 01 03 CD 6B 00 80 11", true},  // a byte more than sixteen coils take
      {write2, "11 10 00 01 00 02 12 98", false},
      {write2, "12 10 00 01 00 02 12 AB", true},
      {"", "11 10 00 01 00 02 12 98", true},  // nothing was sent
  };
  // AnswerFailed gets both frames, so it compares unit, function and data size of the answer
  // against the request.
  for (const Case& c : cases)
    EXPECT_EQ(modbus::AnswerFailed(FromHex(c.request), FromHex(c.answer)), c.failed)
        << c.request << " / " << c.answer;
}

TEST(ModbusFrame, TakesBitsLeastSignificantFirst) {
  // Bit values are stored from index 1, and every slot starts at 7 so slots left untouched show.
  std::vector<int32_t> bits(modbus::kMaxBitsPerAnswer + 1, 7);
  modbus::TakeBits(FromHex("11 01 05 CD 6B B2 0E 1B 45 E6"), bits);
  const std::vector<int32_t> first8(bits.begin() + 1, bits.begin() + 9);
  EXPECT_EQ(first8, (std::vector<int32_t>{1, 0, 1, 1, 0, 0, 1, 1}));  // 0xCD
  // Data byte 5, 0x1B = 00011011, owns bits 33 to 40 and sets 33, 34, 36 and 37.
  EXPECT_EQ(bits[33], 1);                                             // 0x1B bit 0
  EXPECT_EQ(bits[36], 1);                                             // 0x1B bit 3
  EXPECT_EQ(bits[37], 1);                                             // 0x1B bit 4
  EXPECT_EQ(bits[49], 0);  // the CRC low byte 0xE6 is taken as data byte 7
  EXPECT_EQ(bits[57], 7);  // beyond the answer: kept
  // A long answer fills at most 120 values.
  std::vector<uint8_t> longer = FromHex("11 01 14");
  // Twenty data bytes would carry 160 bits, yet only the first 120 values are stored.
  longer.resize(3 + 20 + 2, 0xFF);
  std::vector<int32_t> few(modbus::kMaxBitsPerAnswer + 2, 7);
  modbus::TakeBits(longer, few);
  EXPECT_EQ(few[120], 1);
  EXPECT_EQ(few[121], 7);
}

TEST(ModbusFrame, TakesRegistersHighByteFirst) {
  // Registers are stored from index 1, so 301 slots leave room for 300.
  std::vector<int32_t> regs(301, -1);
  ASSERT_TRUE(modbus::TakeRegisters(FromHex("11 03 06 AE 41 56 52 43 40 49 AD"), 3, regs));
  // Each register is two bytes, high first: AE 41 gives 0xAE41.
  EXPECT_EQ(regs[1], 0xAE41);
  EXPECT_EQ(regs[2], 0x5652);
  EXPECT_EQ(regs[3], 0x4340);
  EXPECT_EQ(regs[4], -1);
  // 2 x count bytes in all are enough; registers that did not arrive stay.
  std::vector<int32_t> short_regs(301, -1);
  ASSERT_TRUE(modbus::TakeRegisters(FromHex("11 03 06 AE 41 56 52"), 3, short_regs));
  EXPECT_EQ(short_regs[2], 0x5652);
  EXPECT_EQ(short_regs[3], -1);
  // Five bytes are fewer than the 6 that three registers need, so the call fails.
  EXPECT_FALSE(modbus::TakeRegisters(FromHex("11 03 06 AE 41"), 3, short_regs));
  // 300 registers need 600 bytes, which is a whole buffer.
  std::vector<uint8_t> full(600, 0x01);
  EXPECT_TRUE(modbus::TakeRegisters(full, 300, regs));
  EXPECT_FALSE(modbus::TakeRegisters(std::span(full).first(599), 300, regs));
}

TEST(Framing, MbapOnTheLineBuffers) {
  const FrameBuffer rtu = modbus::BuildReadRequest(17, 3, 108, 3);
  std::vector<uint8_t> wire(modbus::kFrameBufferSize);
  // The MBAP wrap drops the CRC and writes transaction id 0x2A and length 6 for the six bytes from
  // unit through count.
  const size_t n = modbus::FramingOf(tmModbusTcp).wrap(rtu.View(), 0x2A, wire);
  EXPECT_EQ(ToHex(std::span(wire).first(n)), "00 2A 00 00 00 06 11 03 00 6B 00 03");
  FrameBuffer answer;
  answer.count =
      static_cast<int32_t>(modbus::FramingOf(tmModbusTcp)
                               .unwrap(FromHex("00 2A 00 00 00 09 11 03 06 AE 41 56 52 43 40"),
                                       0x2A, std::span(answer.bytes)));
  // Unwrapping adds a CRC, 49 AD, so the result is an RTU answer that AnswerFailed accepts
  // unchanged.
  EXPECT_EQ(Hex(answer), "11 03 06 AE 41 56 52 43 40 49 AD");
  EXPECT_FALSE(modbus::AnswerFailed(rtu.View(), answer.View()));
}

TEST(Framing, TableByTransportMode) {
  // Each transport mode maps to one shared framing object, compared here by address.
  EXPECT_EQ(&modbus::FramingOf(tmSerialRtu), &modbus::kRtuFraming);
  EXPECT_EQ(&modbus::FramingOf(tmModbusTcp), &modbus::kMbapFraming);
  EXPECT_EQ(&modbus::FramingOf(tmRtuOverTcp), &modbus::kRtuOverTcpFraming);
  EXPECT_TRUE(modbus::kRtuOverTcpFraming.waits_for_rest_of_answer);
  EXPECT_FALSE(modbus::kMbapFraming.waits_for_rest_of_answer);
}

}  // namespace
