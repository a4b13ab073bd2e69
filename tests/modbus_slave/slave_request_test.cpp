#include "modbus_slave/slave_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/value_bus.h"
#include "modbus/crc.h"
#include "modbus_slave/slave_image.h"
#include "modbus_slave/slave_publish.h"
#include "modbus_slave/slave_variables.h"
#include "tests/modbus_slave/slave_fixture.h"
#include "tests/peers/hex.h"

namespace value_bus = core::value_bus;
using core::PeremCount;
using core::pkModbusWrite;
using core::pmNone;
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
using modbus::MBSlaveCheckCrc;
using modbus_slave::MBSlaveAnswer;
using modbus_slave::MBSlaveParseRequest;
using modbus_slave::PublishToSlaveImage;
using modbus_slave::TSlaveRequest;

namespace {

using modbus_slave::Coil;
using modbus_slave::Register;
using test_peers::Bytes;
using test_peers::Hex;
using test_peers::WithCrc;

// The answer to a request given as hex without its CRC, as hex (CRC dropped);
// "" when there is no answer.
std::string Ask(std::string_view request_hex) {
  const std::string frame = WithCrc(request_hex);
  const auto parsed = MBSlaveParseRequest(frame);
  if (!parsed) return "";
  const std::string answer = MBSlaveAnswer(frame, *parsed);
  if (answer.empty()) return "";
  EXPECT_TRUE(MBSlaveCheckCrc(answer)) << Hex(answer);
  return Hex(answer.substr(0, answer.size() - 2));
}

class SlaveRequest : public ::testing::Test {
 protected:
  slave_test::SlaveFixture f;
};

TEST(SlaveParse, NeedsMoreThanSevenBytes) {
  EXPECT_FALSE(MBSlaveParseRequest(Bytes("01 03 00 00 00 01 84")));
  const auto r = MBSlaveParseRequest(Bytes("11 10 01 02 03 04 05 06"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->address, 0x11);
  EXPECT_EQ(r->function, 16);
  EXPECT_EQ(r->start, 0x0102);
  EXPECT_EQ(r->quantity, 0x0304);
}

TEST_F(SlaveRequest, ReadsCoilsLeastSignificantBitFirst) {
  Coil(0) = 1;
  Coil(2) = 1;
  Coil(9) = 1;
  EXPECT_EQ(Ask("01 01 00 00 00 0A"), "01 01 02 05 02");
  modbus_slave::Input(3) = 1;
  EXPECT_EQ(Ask("01 02 00 00 00 04"), "01 02 01 08");
}

TEST_F(SlaveRequest, BitReadByteCounts) {
  const struct {
    int quantity;
    int bytes;
  } cases[] = {{8, 1}, {9, 2}, {16, 2}, {65, 9}, {0, 1}, {2040, 255}};
  for (const auto& c : cases) {
    const TSlaveRequest r{1, 1, 0, c.quantity};
    const std::string answer = MBSlaveAnswer(WithCrc("01 01 00 00 00 00"), r);
    ASSERT_EQ(answer.size(), 3U + static_cast<size_t>(c.bytes) + 2U) << c.quantity;
    EXPECT_EQ(static_cast<uint8_t>(answer[2]), c.bytes) << c.quantity;
  }
  EXPECT_EQ(Ask("01 01 00 00 00 00"), "01 01 01 00");
}

TEST_F(SlaveRequest, ReadsRegistersHighByteFirstFromOneTable) {
  Register(0) = 0x4C2D;
  EXPECT_EQ(Ask("01 03 00 00 00 01"), "01 03 02 4C 2D");
  EXPECT_EQ(Ask("01 04 00 00 00 01"), "01 04 02 4C 2D");
  Register(7) = -5;  // a negative 16-bit value as the image keeps it
  EXPECT_EQ(Ask("01 03 00 07 00 01"), "01 03 02 FF FB");
}

TEST_F(SlaveRequest, WriteSingleCoilEchoesAndStoresTrueFalse) {
  const int32_t v = f.AddVariable("K", stCoils, 5);
  const std::string on = WithCrc("01 05 00 05 FF 00");
  EXPECT_EQ(MBSlaveAnswer(on, *MBSlaveParseRequest(on)), on);
  EXPECT_EQ(Coil(5), 1);
  EXPECT_EQ(f.ValueOf(v), "True");
  EXPECT_EQ(Ask("01 05 00 05 00 00"), "01 05 00 05 00 00");
  EXPECT_EQ(Coil(5), 0);
  EXPECT_EQ(f.ValueOf(v), "False");
  // An unknown value field leaves the coil and re-sends its present state.
  Coil(5) = 1;
  EXPECT_EQ(Ask("01 05 00 05 12 34"), "01 05 00 05 12 34");
  EXPECT_EQ(Coil(5), 1);
  EXPECT_EQ(f.ValueOf(v), "True");
}

TEST_F(SlaveRequest, WriteSingleRegisterByFormat) {
  const int32_t off = f.AddVariable("Off", stRegisters, 10, rfOffset16);
  const int32_t i16 = f.AddVariable("I16", stRegisters, 11, rfInt16);
  const int32_t u16 = f.AddVariable("U16", stRegisters, 11, rfUInt16);
  const int32_t flt = f.AddVariable("F", stRegisters, 12, rfFloat32);
  f.Var(flt).Value.Set("7");
  EXPECT_EQ(Ask("01 06 00 0A 80 05"), "01 06 00 0A 80 05");
  EXPECT_EQ(f.ValueOf(off), "5");
  EXPECT_EQ(Ask("01 06 00 0B FF FB"), "01 06 00 0B FF FB");
  EXPECT_EQ(f.ValueOf(i16), "-5");
  EXPECT_EQ(f.ValueOf(u16), "65531");
  EXPECT_EQ(Register(11), 0xFFFB);
  EXPECT_EQ(Ask("01 06 00 0C 3F 80"), "01 06 00 0C 3F 80");
  EXPECT_EQ(Register(12), 0x3F80);
  EXPECT_EQ(f.ValueOf(flt), "7");  // one register cannot carry a float
}

TEST(SlaveRequestFormats, WriteMultipleRegistersThirtyTwoBitFormats) {
  const struct {
    int32_t format;
    const char* words;
    const char* text;
  } cases[] = {
      {rfFloat32, "00 00 3F 80", "1"},
      {rfFloat32Swapped, "80 3F 00 00", "1"},
      {rfFloat32, "CC CD 3D CC", "0.100000001490116"},
      {rfUInt32, "FF FF FF FF", "4294967295"},
      {rfInt32, "FF FF FF FF", "-1"},
      {rfInt32, "FF FE FF FF", "-2"},
      {rfUInt32, "11 70 00 01", "70000"},
  };
  for (const auto& c : cases) {
    slave_test::SlaveFixture fresh;
    const int32_t v = fresh.AddVariable("V", stRegisters, 20, c.format);
    EXPECT_EQ(Ask(std::string("01 10 00 14 00 02 04 ") + c.words), "01 10 00 14 00 02") << c.text;
    EXPECT_EQ(fresh.ValueOf(v), c.text);
    EXPECT_EQ(
        Hex(std::string{static_cast<char>(Register(20) >> 8), static_cast<char>(Register(20)),
                        static_cast<char>(Register(21) >> 8), static_cast<char>(Register(21))}),
        c.words);
  }
}

TEST_F(SlaveRequest, ThirtyTwoBitVariablesNeedAnEvenOffsetInsideTheBlock) {
  const int32_t a100 = f.AddVariable("A100", stRegisters, 100, rfFloat32);
  const int32_t a102 = f.AddVariable("A102", stRegisters, 102, rfFloat32);
  const int32_t a101 = f.AddVariable("A101", stRegisters, 101, rfFloat32);
  const int32_t a103 = f.AddVariable("A103", stRegisters, 103, rfFloat32);
  const int32_t small = f.AddVariable("U103", stRegisters, 103, rfUInt16);
  EXPECT_EQ(Ask("01 10 00 64 00 04 08 00 00 3F 80 00 00 40 00"), "01 10 00 64 00 04");
  EXPECT_EQ(f.ValueOf(a100), "1");
  EXPECT_EQ(f.ValueOf(a102), "2");
  EXPECT_EQ(f.ValueOf(a101), "");
  EXPECT_EQ(f.ValueOf(a103), "");  // its second word lies outside the block
  EXPECT_EQ(f.ValueOf(small), "16384");
  EXPECT_EQ(Register(103), 0x4000);
}

TEST_F(SlaveRequest, AThirtyTwoBitValueIsNeverTakenHalfFromTheImage) {
  const int32_t v = f.AddVariable("V", stRegisters, 200, rfUInt32);
  Register(201) = 0x1234;
  EXPECT_EQ(Ask("01 10 00 C8 00 01 02 00 05"), "01 10 00 C8 00 01");
  EXPECT_EQ(Register(200), 5);
  EXPECT_EQ(f.ValueOf(v), "");
}

TEST_F(SlaveRequest, WriteMultipleAnswer) {
  EXPECT_EQ(Ask("01 10 00 64 00 02 04 00 01 00 02"), "01 10 00 64 00 02");
  EXPECT_EQ(Register(100), 1);
  EXPECT_EQ(Register(101), 2);
}

// Requests that get no answer and leave the image and the variables alone.
TEST_F(SlaveRequest, UnservedRequestsAreNotAnsweredAndTouchNothing) {
  const int32_t v = f.AddVariable("Last", stRegisters, 65535, rfUInt16);
  const char* cases[] = {
      "01 07 00 00 00 00",                       // unserved function
      "01 10 00 64 00 02 04 00 01",              // block shorter than its quantity
      "01 10 FF FF 00 02 04 00 01 00 02",        // block past the last address
      "01 03 FF FF 00 02",                       // read past the last address
      "01 01 FF F8 00 09",                       // bit read past the last address
      "01 01 00 00 07 F9",                       // 2041 bits: more than one answer holds
      "01 03 00 00 00 80",                       // 128 registers
      "01 10 FF FE 00 03 06 00 01 00 02 00 03",  // 3 registers from 65534
  };
  for (const char* c : cases) {
    EXPECT_EQ(Ask(c), "") << c;
    EXPECT_EQ(Register(100), 0) << c;
    EXPECT_EQ(Register(65534), 0) << c;
    EXPECT_EQ(Register(65535), 0) << c;
    EXPECT_EQ(f.ValueOf(v), "") << c;
  }
  EXPECT_EQ(Ask("01 03 00 00 00 7F").substr(0, 8), "01 03 FE");  // 127 registers still fit
  EXPECT_EQ(Ask("01 10 FF FF 00 01 02 00 09"), "01 10 FF FF 00 01");
  EXPECT_EQ(f.ValueOf(v), "9");
}

TEST_F(SlaveRequest, SeveralVariablesOnOneAddressAreAllUpdated) {
  const int32_t a = f.AddVariable("A", stCoils, 3);
  const int32_t b = f.AddVariable("B", stCoils, 3, rfUInt16, pmNone);
  const int32_t other = f.AddVariable("C", stInputs, 3);
  Ask("01 05 00 03 FF 00");
  EXPECT_EQ(f.ValueOf(a), "True");
  EXPECT_EQ(f.ValueOf(b), "True");
  EXPECT_EQ(f.ValueOf(other), "");
}

// Records which variables a write reached, in order.
class ChangeRecorder final : public value_bus::VariableSink {
 public:
  void Put(int32_t index, const std::string& /*value*/) override { changed.push_back(index); }
  std::vector<int32_t> changed;
};

// A write reaches the same variables in the same order whether they are
// looked up in the address index or by a pass over the table: several
// variables on one address, two-register formats at even and odd offsets,
// variables of other tables on the same address.
TEST_F(SlaveRequest, AWriteReachesTheSameVariablesInTheSameOrderWithTheIndex) {
  const int32_t a = f.AddVariable("A", stRegisters, 10);
  const int32_t in = f.AddVariable("IN", stInputs, 10);
  const int32_t c = f.AddVariable("C", stRegisters, 11, rfInt16);
  const int32_t d = f.AddVariable("D", stRegisters, 10, rfUInt32);
  const int32_t e = f.AddVariable("E", stRegisters, 12, rfFloat32);
  const int32_t k1 = f.AddVariable("K1", stCoils, 3);
  const int32_t b = f.AddVariable("B", stRegisters, 10, rfInt16);
  const int32_t odd = f.AddVariable("ODD", stRegisters, 11, rfUInt32);
  const int32_t k2 = f.AddVariable("K2", stCoils, 3);
  const int32_t h = f.AddVariable("H", stRegisters, 10, rfOffset16);
  ASSERT_GT(in, 0);
  // Device-bound variables: a written value is passed on every time, and a
  // source-style update (function 6, 16-bit formats) is spread as changed.
  for (int32_t i = 1; i <= PeremCount; ++i) f.Var(i).Kind = pkModbusWrite;
  ChangeRecorder reached;
  reached.SetReady(true);
  value_bus::ResetValueBus();
  value_bus::RegisterIecMeasured(reached);
  value_bus::RegisterDeviceWrites(reached);
  struct Case {
    const char* what;
    // The request as hex; R stands for a digit that differs between runs.
    const char* (*request)(int run);
    std::vector<int32_t> reached;
  };
  const Case cases[] = {
      {"block of 4 at 10",
       [](int) { return "01 10 00 0A 00 04 08 00 0R 00 1R 00 2R 00 3R"; },
       {a, d, b, h, c, e}},
      {"block of 2 at 11", [](int) { return "01 10 00 0B 00 02 04 00 4R 00 5R"; }, {c, odd}},
      {"single register at 10", [](int) { return "01 06 00 0A 00 6R"; }, {a, b, h}},
      {"coil 3",
       [](int r) { return r == 1 ? "01 05 00 03 FF 00" : "01 05 00 03 00 00"; },
       {k1, k2}},
  };
  for (const int run : {1, 2}) {
    if (run == 2) modbus_slave::BuildSlaveVariableIndex();
    for (const Case& cs : cases) {
      reached.changed.clear();
      std::string hex = cs.request(run);
      for (char& ch : hex)
        if (ch == 'R') ch = static_cast<char>('0' + run);
      Ask(hex);
      EXPECT_EQ(reached.changed, cs.reached) << cs.what << ", run " << run;
    }
  }
}

// A 32-bit value is never read half old, half new: a writer publishes pairs
// whose two halves are equal while a reader serves register reads of them.
TEST_F(SlaveRequest, APairIsNeverReadTornWhileItIsPublished) {
  const int32_t v = f.AddVariable("V", stRegisters, 20, rfUInt32);
  constexpr int kWrites = 100000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int n = 1; n <= kWrites; ++n) {
      const int64_t half = n % 65536;
      PublishToSlaveImage(v, std::to_string(half * 65536 + half));
    }
    done = true;
  });
  const std::string request = WithCrc("01 03 00 14 00 02");
  const auto parsed = MBSlaveParseRequest(request);
  ASSERT_TRUE(parsed);
  int torn = 0;
  int reads = 0;
  while (!done.load() || reads < 1000) {
    const std::string answer = MBSlaveAnswer(request, *parsed);
    ASSERT_EQ(answer.size(), 9U);
    if (answer.substr(3, 2) != answer.substr(5, 2)) ++torn;
    ++reads;
  }
  writer.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
}

}  // namespace
