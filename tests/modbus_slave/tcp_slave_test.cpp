#include "modbus_slave/tcp_slave.h"

#include <gtest/gtest.h>
#include <modbus.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "core/globals.h"
#include "core/service_log.h"
#include "core/values.h"
#include "modbus_slave/slave_image.h"
#include "modbus_slave/slave_publish.h"
#include "platform/cp1251.h"
#include "platform/process.h"
#include "tests/modbus_slave/peers.h"
#include "tests/modbus_slave/slave_fixture.h"
#include "tests/peers/endpoints.h"
#include "tests/peers/hex.h"
#include "tests/peers/hostile_master.h"
#include "tests/support/fake_clock.h"
#include "tests/support/wait.h"

using core::IpFilterOn;
using core::LogRepeatLimiter;
using core::MBTcpOn1;
using core::MBTcpOn2;
using core::MBTcpPort1;
using core::MBTcpPort2;
using core::MBTcpRtu1;
using core::MBTcpRtu2;
using core::pkPolled;
using core::RazrIP;
using core::RazrIPCount;
using core::rfFloat32;
using core::rfFloat32Swapped;
using core::rfInt16;
using core::rfInt32;
using core::rfOffset16;
using core::rfUInt16;
using core::rfUInt32;
using core::ServiceRunning;
using core::stCoils;
using core::stInputs;
using core::stRegisters;
using modbus_slave::MBSlaveClientData;
using modbus_slave::MBSlaveTcpPoll1;
using modbus_slave::MBSlaveTcpStart;
using modbus_slave::PublishToSlaveImage;
using modbus_slave::SlotPtr;
using modbus_slave::Socket_DEV_m;
using modbus_slave::SocketDevCount;

namespace {

using modbus_slave::Coil;
using modbus_slave::Register;
using test_peers::Bytes;
using test_peers::Hex;
using test_peers::LoopbackClient;
using test_peers::WithCrc;
using testing_support::WaitUntil;

// Turnaround here is a few tens of milliseconds; the margin is for loaded CI.
constexpr uint32_t kMasterTimeoutS = 3;

struct ModbusCloser {
  void operator()(modbus_t* ctx) const {
    modbus_close(ctx);
    modbus_free(ctx);
  }
};
using Master = std::unique_ptr<modbus_t, ModbusCloser>;

Master TcpMaster(int port) {
  Master m(modbus_new_tcp("127.0.0.1", port));
  modbus_set_slave(m.get(), 1);
  modbus_set_response_timeout(m.get(), kMasterTimeoutS, 0);
  if (modbus_connect(m.get()) != 0) ADD_FAILURE() << "connect: " << modbus_strerror(errno);
  return m;
}

Master RtuMaster(const std::string& device) {
  Master m(modbus_new_rtu(device.c_str(), 115200, 'N', 8, 1));
  modbus_set_slave(m.get(), 1);
  modbus_set_response_timeout(m.get(), kMasterTimeoutS, 0);
  if (modbus_connect(m.get()) != 0) ADD_FAILURE() << "connect: " << modbus_strerror(errno);
  return m;
}

// The registers of a single, low word first (the register format rfFloat32).
void PutFloatLowWordFirst(float value, uint16_t* dest) {
  const auto bits = std::bit_cast<uint32_t>(value);
  dest[0] = static_cast<uint16_t>(bits & 0xFFFFU);
  dest[1] = static_cast<uint16_t>(bits >> 16);
}
float FloatLowWordFirst(const uint16_t* src) {
  return std::bit_cast<float>(static_cast<uint32_t>(src[1]) << 16 | src[0]);
}
uint16_t SwapBytes(uint16_t w) {
  return static_cast<uint16_t>(w << 8 | w >> 8);
}

// Server 1 speaks MBAP, server 2 RTU frames over TCP. A test sets up its
// variables and settings first, then starts the slave thread: the tables are
// fixed before any thread reads them, as in the service.
class TcpSlave : public ::testing::Test {
 protected:
  void SetUp() override {
    MBTcpOn1 = MBTcpOn2 = true;
    MBTcpPort1 = MBTcpPort2 = 0;
    MBTcpRtu1 = false;
    MBTcpRtu2 = true;
  }
  void Start() {
    ServiceRunning = true;
    started_ = true;
    modbus_slave::StartSlaveThread(0);
    ASSERT_TRUE(WaitUntil([] {
      const auto s1 = modbus_slave::MBTcpServer(1);
      const auto s2 = modbus_slave::MBTcpServer(2);
      return s1 && s2 && s1->Active() && s2->Active();
    }));
    port1 = modbus_slave::MBTcpServer(1)->Port();
    port2 = modbus_slave::MBTcpServer(2)->Port();
  }
  void Stop() {
    if (!started_) return;
    started_ = false;
    ServiceRunning = false;
    modbus_slave::StopSlaveThread();
    modbus_slave::ResetTcpSlave();
  }
  void TearDown() override { Stop(); }

  slave_test::SlaveFixture f;
  int port1 = 0;
  int port2 = 0;

 private:
  bool started_ = false;
};

TEST_F(TcpSlave, LibmodbusReadsEveryTableAndRegisterFormat) {
  const struct {
    int32_t format;
    const char* value;
  } formats[] = {{rfUInt16, "65000"},        {rfInt16, "-123"},  {rfUInt32, "4000000000"},
                 {rfInt32, "-100000"},       {rfOffset16, "-7"}, {rfFloat32, "12.5"},
                 {rfFloat32Swapped, "-0.25"}};
  int32_t address = 10;
  for (const auto& c : formats) {
    PublishToSlaveImage(
        f.AddVariable("R" + std::to_string(address), stRegisters, address, c.format), c.value);
    address += 2;
  }
  for (const int32_t a : {0, 2, 9}) PublishToSlaveImage(f.AddVariable("K", stCoils, a), "1");
  PublishToSlaveImage(f.AddVariable("I", stInputs, 4), "True");

  Start();
  const Master m = TcpMaster(port1);
  uint8_t bits[10] = {};
  ASSERT_EQ(modbus_read_bits(m.get(), 0, 10, bits), 10) << modbus_strerror(errno);
  EXPECT_EQ(std::string(bits, bits + 10), std::string("\1\0\1\0\0\0\0\0\0\1", 10));
  ASSERT_EQ(modbus_read_input_bits(m.get(), 0, 6, bits), 6);
  EXPECT_EQ(std::string(bits, bits + 6), std::string("\0\0\0\0\1\0", 6));

  uint16_t r[14] = {};
  ASSERT_EQ(modbus_read_registers(m.get(), 10, 14, r), 14) << modbus_strerror(errno);
  EXPECT_EQ(r[0], 65000);
  EXPECT_EQ(static_cast<int16_t>(r[2]), -123);
  EXPECT_EQ(static_cast<uint32_t>(r[5]) << 16 | r[4], 4000000000U);
  EXPECT_EQ(static_cast<int32_t>(static_cast<uint32_t>(r[7]) << 16 | r[6]), -100000);
  EXPECT_EQ(r[8] - 32768, -7);
  EXPECT_EQ(FloatLowWordFirst(&r[10]), 12.5F);
  // High word first, with the bytes of each word exchanged.
  const uint16_t swapped[2] = {SwapBytes(r[13]), SwapBytes(r[12])};
  EXPECT_EQ(FloatLowWordFirst(swapped), -0.25F);
  uint16_t in[14] = {};
  ASSERT_EQ(modbus_read_input_registers(m.get(), 10, 14, in), 14);
  EXPECT_EQ(std::memcmp(in, r, sizeof r), 0);
}

TEST_F(TcpSlave, LibmodbusWritesReachTheVariablesAndTheImage) {
  const int32_t coil = f.AddVariable("Coil", stCoils, 3);
  const int32_t reg = f.AddVariable("Reg", stRegisters, 5, rfUInt16);
  const int32_t flt = f.AddVariable("Float", stRegisters, 7, rfFloat32);
  Start();
  const Master m = TcpMaster(port1);
  ASSERT_EQ(modbus_write_bit(m.get(), 3, 1), 1) << modbus_strerror(errno);
  EXPECT_EQ(f.ValueOf(coil), "True");
  EXPECT_EQ(Coil(3), 1);
  ASSERT_EQ(modbus_write_register(m.get(), 5, 1234), 1);
  EXPECT_EQ(f.ValueOf(reg), "1234");
  EXPECT_EQ(Register(5), 1234);
  uint16_t block[5] = {};
  block[0] = 77;
  PutFloatLowWordFirst(21.75F, &block[2]);  // at an even offset from the block start
  ASSERT_EQ(modbus_write_registers(m.get(), 5, 5, block), 5) << modbus_strerror(errno);
  EXPECT_EQ(f.ValueOf(flt), "21.75");
  EXPECT_EQ(f.ValueOf(reg), "77");
  EXPECT_EQ(Register(7), block[2]);
  EXPECT_EQ(Register(8), block[3]);
}

TEST_F(TcpSlave, AWriteRunsTheFormulaAndTheResultReachesTheImage) {
  // A source-style write (one register, 16-bit format) spreads through the
  // formula; a block write to a polled variable does too.
  const int32_t reg = f.AddVariable("Reg", stRegisters, 5, rfUInt16);
  f.Var(reg).Formula = "x*2";
  const int32_t flt = f.AddVariable("Float", stRegisters, 10, rfFloat32);
  f.Var(flt).Kind = pkPolled;
  f.Var(flt).Formula = "x+1";
  Start();
  const Master m = TcpMaster(port1);
  ASSERT_EQ(modbus_write_register(m.get(), 5, 21), 1) << modbus_strerror(errno);
  EXPECT_EQ(f.ValueOf(reg), "42");
  EXPECT_EQ(Register(5), 42);
  uint16_t block[2] = {};
  PutFloatLowWordFirst(1.5F, block);
  ASSERT_EQ(modbus_write_registers(m.get(), 10, 2, block), 2) << modbus_strerror(errno);
  EXPECT_EQ(f.ValueOf(flt), "2.5");
  uint16_t r[2] = {};
  ASSERT_EQ(modbus_read_registers(m.get(), 10, 2, r), 2);
  EXPECT_EQ(FloatLowWordFirst(r), 2.5F);
}

// Mended: a write carried out (the register and the variable changed) got no
// answer when the variable's formula failed, and a master retried it.
TEST_F(TcpSlave, AWriteWhoseFormulaFailsIsAnsweredAndTheVariableGoesInvalid) {
  const int32_t reg = f.AddVariable("Inverse", stRegisters, 5, rfUInt16);
  f.Var(reg).Formula = "1/x";
  Register(6) = 66;
  Start();
  const Master m = TcpMaster(port1);
  ASSERT_EQ(modbus_write_register(m.get(), 5, 0), 1) << modbus_strerror(errno);
  EXPECT_EQ(f.ValueOf(reg), "??");
  uint16_t r = 0;
  ASSERT_EQ(modbus_read_registers(m.get(), 6, 1, &r), 1) << modbus_strerror(errno);
  EXPECT_EQ(r, 66);
  ASSERT_EQ(modbus_write_register(m.get(), 5, 4), 1);
  EXPECT_EQ(f.ValueOf(reg), "0.25");
  const std::string log = f.program().dir().Read("log_service.txt");
  EXPECT_NE(log.find("Ошибка Izmen_perem_m Inverse Floating point division by zero"_w),
            std::string::npos)
      << log;
}

// Mended: a number beyond an Int16 register's range, written from the HMI or
// OPC UA, went into the register as its low 16 bits without a word. The
// register still holds them (a master reads what it read before); the log
// now names the variable, the value and the format, once a minute each.
TEST_F(TcpSlave, AnInt16RegisterKeepsTheLowBitsOfANumberBeyondItAndTheLogSaysSo) {
  constexpr int32_t kFirstRegister = 100;
  const struct {
    const char* value;
    uint16_t read;  // what a master reads
    bool logged;
  } cases[] = {
      {"100000", 34464, true}, {"32768", 32768, true},  // -32768 to a master that reads Int16
      {"70000", 4464, true},   {"2147483648", 0, true}, {"32767", 32767, false},
  };
  std::vector<int32_t> vars;
  for (size_t i = 0; i < std::size(cases); ++i) {
    vars.push_back(f.AddVariable("A" + std::to_string(i), stRegisters,
                                 kFirstRegister + static_cast<int32_t>(i), rfInt16));
    f.Var(vars.back()).Kind = pkPolled;  // a written value is spread at once
  }
  Start();
  const Master m = TcpMaster(port1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].value);
    const std::string name = "A" + std::to_string(i);
    EXPECT_EQ(core::SetNewValueToPerem(name, cases[i].value), core::WriteResult::kTaken);
    EXPECT_EQ(f.ValueOf(vars[i]), cases[i].value);
    uint16_t r = 0;
    ASSERT_EQ(modbus_read_registers(m.get(), kFirstRegister + static_cast<int>(i), 1, &r), 1)
        << modbus_strerror(errno);
    EXPECT_EQ(r, cases[i].read);
    const std::string line =
        "Modbus Slave: значение не помещается в формат регистра, переменная "_w + name + " " +
        cases[i].value + ", формат Int16, регистр "_w +
        std::to_string(kFirstRegister + static_cast<int>(i));
    const std::string log = f.program().dir().Read("log_service.txt");
    EXPECT_EQ(log.find(line) != std::string::npos, cases[i].logged) << log;
  }
  // Once a minute per variable: a second number beyond the range is not logged.
  ASSERT_EQ(core::SetNewValueToPerem("A0", "99999"), core::WriteResult::kTaken);
  EXPECT_EQ(f.program().dir().Read("log_service.txt").find("A0 99999"), std::string::npos);
}

// Mended: every write the slave carries out is answered (a formula that
// fails on the written value once left FC6 unanswered); a float that is no
// number is refused as a request the slave cannot serve (no answer, nothing
// written) instead of an answer for a value no variable took; FLT_MAX comes
// back as FLT_MAX, not +Inf.
TEST_F(TcpSlave, MasterWritesAtTheEdgesAreAnsweredAndReadBack) {
  const int32_t scaled = f.AddVariable("Scaled", stRegisters, 5, rfInt16);
  f.Var(scaled).Formula = "x*1e300";
  const int32_t flt = f.AddVariable("Float", stRegisters, 10, rfFloat32);
  f.Var(flt).Kind = pkPolled;
  f.Var(flt).Value.Set("1");
  const int32_t coil = f.AddVariable("Coil", stCoils, 3);
  f.Var(coil).Discrete = true;
  Start();
  const Master m = TcpMaster(port1);

  const struct {
    uint32_t bits;
    bool answered;
    const char* value;  // the variable's text afterwards
    uint32_t read;      // the registers read back
  } floats[] = {
      {0x3FC00000, true, "1.5", 0x3FC00000},
      // No number: nothing is written and no answer goes out.
      {0x7FC00000, false, "1.5", 0x3FC00000},  // NaN
      {0xFFC00000, false, "1.5", 0x3FC00000},  // negative NaN
      {0x7F800000, false, "1.5", 0x3FC00000},  // +Inf
      {0xFF800000, false, "1.5", 0x3FC00000},  // -Inf
      {0x7F7FFFFF, true, "3.40282346638529E38", 0x7F7FFFFF},
      {0xFF7FFFFF, true, "-3.40282346638529E38", 0xFF7FFFFF},
      {0x00000001, true, "1.40129846432482E-45", 0x00000001},  // the smallest denormal
  };
  for (const auto& c : floats) {
    SCOPED_TRACE(c.bits);
    const uint16_t block[2] = {static_cast<uint16_t>(c.bits & 0xFFFFU),
                               static_cast<uint16_t>(c.bits >> 16)};
    if (c.answered) {
      ASSERT_EQ(modbus_write_registers(m.get(), 10, 2, block), 2) << modbus_strerror(errno);
    } else {
      modbus_set_response_timeout(m.get(), 0, 300000);
      EXPECT_EQ(modbus_write_registers(m.get(), 10, 2, block), -1);
      modbus_set_response_timeout(m.get(), kMasterTimeoutS, 0);
      modbus_flush(m.get());
    }
    EXPECT_EQ(f.ValueOf(flt), c.value);
    uint16_t r[2] = {};
    ASSERT_EQ(modbus_read_registers(m.get(), 10, 2, r), 2);
    EXPECT_EQ(static_cast<uint32_t>(r[1]) << 16 | r[0], c.read);
  }
  EXPECT_NE(f.program()
                .dir()
                .Read("log_service.txt")
                .find("Запись Modbus Slave отвергнута: не число, переменная Float"_w),
            std::string::npos);

  // FC6 spreads like a source: a formula result no register holds leaves the
  // variable invalid, and the write is answered (FC16 only stores the value
  // of a plain variable, and was answered before).
  ASSERT_EQ(modbus_write_register(m.get(), 5, 1), 1) << modbus_strerror(errno);
  EXPECT_EQ(f.ValueOf(scaled), "??");
  EXPECT_EQ(Register(5), 1);
  ASSERT_EQ(modbus_write_register(m.get(), 5, 0), 1);
  EXPECT_EQ(f.ValueOf(scaled), "0");

  const struct {
    int value;
    const char* text;
    uint8_t read;
  } coils[] = {{1, "True", 1}, {0, "False", 0}};
  for (const auto& c : coils) {
    ASSERT_EQ(modbus_write_bit(m.get(), 3, c.value), 1) << modbus_strerror(errno);
    EXPECT_EQ(f.ValueOf(coil), c.text);
    uint8_t bit = 0xFF;
    ASSERT_EQ(modbus_read_bits(m.get(), 3, 1, &bit), 1);
    EXPECT_EQ(bit, c.read);
  }
}

TEST_F(TcpSlave, LibmodbusRtuMasterOverTcpWithRtuFraming) {
  const int32_t flt = f.AddVariable("Float", stRegisters, 0, rfFloat32);
  Register(2) = 0x4C2D;
  Start();
  test_peers::PtyPair pty;
  LoopbackClient tcp(port2);
  ASSERT_TRUE(tcp.connected());
  const slave_test::Bridge bridge(pty.far_end(), tcp.fd());
  const Master m = RtuMaster(pty.slave_path());
  uint16_t r[3] = {};
  ASSERT_EQ(modbus_read_registers(m.get(), 0, 3, r), 3) << modbus_strerror(errno);
  EXPECT_EQ(r[2], 0x4C2D);
  uint16_t block[2] = {};
  PutFloatLowWordFirst(-3.5F, block);
  ASSERT_EQ(modbus_write_registers(m.get(), 0, 2, block), 2) << modbus_strerror(errno);
  EXPECT_EQ(f.ValueOf(flt), "-3.5");
  ASSERT_EQ(modbus_write_bit(m.get(), 7, 1), 1);
  EXPECT_EQ(Coil(7), 1);
}

TEST_F(TcpSlave, MbpollReadsAndWritesOverTcp) {
  const int32_t reg = f.AddVariable("Reg", stRegisters, 9, rfInt16);
  Start();
  Register(0) = 321;
  Register(1) = -5;
  std::string out;
  const std::string base = "mbpoll -m tcp -a 1 -0 -1 -o 3 -p ";
  ASSERT_EQ(platform::RunShell(base + std::to_string(port1) + " -r 0 -c 2 -t 4 127.0.0.1", out), 0)
      << out;
  EXPECT_NE(out.find("[0]: \t321"), std::string::npos) << out;
  EXPECT_NE(out.find("[1]: \t65531"), std::string::npos) << out;
  ASSERT_EQ(platform::RunShell(base + std::to_string(port1) + " -r 9 -t 4 127.0.0.1 65494", out), 0)
      << out;
  EXPECT_EQ(f.ValueOf(reg), "-42");
}

// The exact bytes of a request and its answer, in both framings.
TEST_F(TcpSlave, GoldenExchanges) {
  Register(0) = 5;
  Start();
  LoopbackClient mbap(port1);
  mbap.Send(Bytes("00 07 00 00 00 06"));
  mbap.Send(Bytes("01 03 00 00 00 01"));
  EXPECT_EQ(Hex(mbap.Receive(11)), "00 07 00 00 00 05 01 03 02 00 05");
  mbap.Send(Bytes("00 08 12 34 00 06 01 03 00 00 00 01"));  // any protocol identifier
  EXPECT_EQ(Hex(mbap.Receive(11)), "00 08 00 00 00 05 01 03 02 00 05");
  mbap.Send(Bytes("00 09 00 00 00 06 02 03 00 00 00 01"));  // another unit
  EXPECT_EQ(mbap.Receive(1, 300), "");

  LoopbackClient rtu(port2);
  rtu.Send(Bytes("55 66") + WithCrc("01 03 00 00 00 01"));
  EXPECT_EQ(Hex(rtu.Receive(7)), Hex(WithCrc("01 03 02 00 05")));
  rtu.Send(WithCrc("01 10 00 00 00 06 0C 00 01 00 02 00 03 00 04 00 05 00 06"));
  EXPECT_EQ(rtu.Receive(1, 300), "");
  EXPECT_EQ(Register(0), 5);
}

// A master that breaks the framing loses only its broken frame: requests
// sent together are each answered in order, and a lying MBAP length or garbage
// does not swallow the well-formed requests around it.
TEST_F(TcpSlave, AMalformedFrameCostsOnlyItself) {
  using test_peers::MbapRead;
  using test_peers::MbapReadAnswer;
  for (uint16_t a = 0; a < 5; ++a) Register(a) = 100 + a;
  Start();
  LoopbackClient master(port1);
  const auto answers = [](std::initializer_list<std::pair<uint16_t, uint16_t>> ids) {
    std::string out;
    for (const auto& [id, value] : ids) out += MbapReadAnswer(id, value);
    return Hex(out);
  };
  // Five at once.
  std::string five;
  for (uint16_t k = 0; k < 5; ++k) five += MbapRead(static_cast<uint16_t>(10 + k), k);
  master.Send(five);
  EXPECT_EQ(Hex(master.Receive(55)),
            answers({{10, 100}, {11, 101}, {12, 102}, {13, 103}, {14, 104}}));
  // A lying length with good requests behind it, in the same segment and in
  // the next one; the margin is far below the seconds a lie used to cost.
  for (const uint16_t lie : {7, 255, 65535}) {
    master.Send(MbapRead(20, 0, lie) + MbapRead(21, 1));
    EXPECT_EQ(Hex(master.Receive(11, 1000)), answers({{21, 101}})) << lie;
    master.Send(MbapRead(22, 2, lie));
    master.Send(MbapRead(23, 3));
    EXPECT_EQ(Hex(master.Receive(11, 1000)), answers({{23, 103}})) << lie;
  }
  // Garbage behind a frame.
  master.Send(MbapRead(30, 4) + std::string(40, '\x5a'));
  EXPECT_EQ(Hex(master.Receive(11, 1000)), answers({{30, 104}}));
  master.Send(MbapRead(31, 0));
  EXPECT_EQ(Hex(master.Receive(11, 1000)), answers({{31, 100}}));
  EXPECT_EQ(master.Receive(1, 200), "");
}

// RTU over TCP: a request with a bad CRC costs only itself.
TEST_F(TcpSlave, RtuOverTcpResynchronisesAfterABadCrc) {
  using test_peers::RtuRead;
  using test_peers::RtuReadAnswer;
  Register(0) = 7;
  Register(1) = 8;
  Start();
  LoopbackClient master(port2);
  master.Send(test_peers::RtuReadWithBadCrc(0) + RtuRead(0));
  EXPECT_EQ(Hex(master.Receive(7, 1000)), Hex(RtuReadAnswer(7)));
  master.Send(test_peers::RtuReadWithBadCrc(1));
  for (const uint16_t a : {0, 1, 0}) {
    master.Send(RtuRead(a));
    EXPECT_EQ(Hex(master.Receive(7, 1000)), Hex(RtuReadAnswer(a == 0 ? 7 : 8))) << a;
  }
}

// Answers go out in passes at least a pause apart, whether the master asks
// again at once or after a silence; the bounds are measured from the first
// request sent, so a slow client only makes the elapsed time longer.
TEST_F(TcpSlave, PassesStayAPauseApartWhateverTheMastersPace) {
  Register(0) = 3;
  Start();
  LoopbackClient master(port1);
  const auto ask = [&master] {
    master.Send(Bytes("00 01 00 00 00 06 01 03 00 00 00 01"));
    return Hex(master.Receive(11)) == "00 01 00 00 00 05 01 03 02 00 03";
  };
  const auto ms_since = [](std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t0)
        .count();
  };
  // The clock the thread paces by counts whole milliseconds.
  constexpr int64_t kPause = modbus_slave::kSlavePassPauseMs - 1;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(ask());
  EXPECT_GE(ms_since(t0), 9 * kPause);
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(ask());
    ASSERT_TRUE(ask());
    EXPECT_GE(ms_since(t0), kPause);
  }
}

TEST_F(TcpSlave, TheThirtyFirstConnectionIsRefused) {
  Start();
  std::vector<std::unique_ptr<LoopbackClient>> clients;
  for (int i = 0; i < modbus_slave::kMBTcpMaxConnections; ++i)
    clients.push_back(std::make_unique<LoopbackClient>(port1));
  ASSERT_TRUE(WaitUntil([] { return SocketDevCount() == 31; }));
  LoopbackClient extra(port1);
  EXPECT_TRUE(extra.ClosedByPeer());
  // The thirty are all served.
  Register(0) = 9;
  for (auto& c : clients) {
    c->Send(Bytes("00 01 00 00 00 06 01 03 00 00 00 01"));
    EXPECT_EQ(Hex(c->Receive(11)), "00 01 00 00 00 05 01 03 02 00 09");
  }
  clients.clear();
  ASSERT_TRUE(WaitUntil([] { return SocketDevCount() == 1; }));
}

// Hostile masters that send as fast as they can: a well-behaved master is
// answered every time, and no connection holds more than its input limit.
TEST_F(TcpSlave, FloodingConnectionsNeitherStarveAMasterNorPileUpInput) {
  Register(0) = 5;
  Start();
  for (const int floods : {1, modbus_slave::kMBTcpMaxConnections - 1}) {
    ASSERT_TRUE(WaitUntil([] { return SocketDevCount() == 1; }));
    std::vector<std::unique_ptr<test_peers::Flooder>> flooders;
    for (int i = 0; i < floods; ++i)
      flooders.push_back(std::make_unique<test_peers::Flooder>(port1));
    ASSERT_TRUE(WaitUntil([&] { return SocketDevCount() == floods + 1; }));
    const Master m = TcpMaster(port1);
    for (int i = 0; i < 20; ++i) {
      uint16_t r = 0;
      ASSERT_EQ(modbus_read_registers(m.get(), 0, 1, &r), 1)
          << floods << " flooding, request " << i << ": " << modbus_strerror(errno);
      EXPECT_EQ(r, 5);
    }
    size_t peak = 0;
    modbus_slave::MBTcpServer(1)->ForEachConnection(
        [&](platform::TcpConnection& c) { peak = std::max(peak, c.InputPeak()); });
    EXPECT_EQ(peak, modbus_slave::kConnectionInputLimit) << floods << " flooding";
  }
}

TEST_F(TcpSlave, OnlyAllowedPeersAreServed) {
  const struct {
    bool filter;
    const char* allowed;  // nullptr: an empty list
    const char* from;
    bool served;
  } cases[] = {
      {true, "127.0.0.2", "127.0.0.2", true},
      {true, "127.0.0.2", "127.0.0.1", false},
      {true, nullptr, "127.0.0.2", false},
      {false, nullptr, "127.0.0.1", true},
  };
  for (const auto& c : cases) {
    IpFilterOn = c.filter;
    RazrIPCount = c.allowed != nullptr ? 1 : 0;
    RazrIP[1].IP = c.allowed != nullptr ? c.allowed : "";
    Start();
    LoopbackClient client(port1, c.from);
    ASSERT_TRUE(client.connected());
    if (c.served) {
      client.Send(Bytes("00 01 00 00 00 06 01 03 00 00 00 01"));
      EXPECT_EQ(client.Receive(11).size(), 11U) << c.from;
    } else {
      EXPECT_TRUE(client.ClosedByPeer()) << c.from;
    }
    client.Close();
    Stop();
  }
}

TEST_F(TcpSlave, OutgoingLinkSlotAnswersThroughTheLinkInItsServersFraming) {
  std::mutex mutex;
  std::vector<std::pair<int32_t, std::string>> sent;
  modbus_slave::SetLinkAnswerSink([&](int32_t link, std::string answer) {
    std::lock_guard lock(mutex);
    sent.emplace_back(link, std::move(answer));
  });
  Start();
  Register(0) = 5;
  MBSlaveClientData(1, Bytes("00 07 00 00 00 06 01 03"));
  MBSlaveClientData(1, Bytes("00 00 00 01"));
  MBSlaveClientData(2, WithCrc("01 03 00 00 00 01"));
  MBSlaveClientData(3, WithCrc("01 03 00 00 00 01"));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mutex);
    return sent.size() == 2;
  }));
  std::lock_guard lock(mutex);
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent[0].first, 1);
  EXPECT_EQ(Hex(sent[0].second), "00 07 00 00 00 05 01 03 02 00 05");
  EXPECT_EQ(sent[1].first, 2);
  EXPECT_EQ(Hex(sent[1].second), Hex(WithCrc("01 03 02 00 05")));
}

// ---- Without the slave thread: passes run by hand, on a fake clock.

class TcpSlaveByHand : public ::testing::Test {
 protected:
  void SetUp() override {
    MBTcpOn1 = true;
    MBTcpPort1 = 0;
    MBSlaveTcpStart();
    ASSERT_TRUE(modbus_slave::MBTcpServer(1)->Active());
    port = modbus_slave::MBTcpServer(1)->Port();
  }
  void TearDown() override { modbus_slave::ResetTcpSlave(); }

  // Waits until the table holds n slots.
  static bool Slots(int32_t n) {
    return WaitUntil([n] { return SocketDevCount() == n; });
  }

  testing_support::FakeClock clock;  // 10:00:00.000
  slave_test::SlaveFixture f;
  int port = 0;
};

TEST_F(TcpSlaveByHand, AnIdleConnectionIsClosedAtSecondZeroOrThirty) {
  LoopbackClient idle(port);
  ASSERT_TRUE(Slots(2));
  clock.Advance(59000);  // 10:00:59, silent 59 s
  MBSlaveTcpPoll1();
  clock.Advance(1000);  // 10:01:00, silent exactly 60 s
  MBSlaveTcpPoll1();
  EXPECT_FALSE(idle.ClosedByPeer(200));
  clock.Advance(29001);  // 10:01:29.001, silent more than a minute, but not a closing second
  MBSlaveTcpPoll1();
  EXPECT_FALSE(idle.ClosedByPeer(200));
  clock.Advance(999);  // 10:01:30.000
  MBSlaveTcpPoll1();
  EXPECT_TRUE(idle.ClosedByPeer());
  EXPECT_TRUE(Slots(1));
}

// A master that keeps sending a request that fails: its first failure is
// logged, the repeats of the next minute are counted into one line.
TEST_F(TcpSlaveByHand, ARepeatingFailureIsLoggedOnceAMinuteWithACount) {
  const int32_t reg = f.AddVariable("Inverse", stRegisters, 5, rfUInt16);
  f.Var(reg).Formula = "1/x";
  LoopbackClient master(port);
  ASSERT_TRUE(Slots(2));
  const SlotPtr slot = Socket_DEV_m.Snapshot()[1];
  const auto fail_once = [&] {
    clock.Advance(1);
    const int64_t now = platform::MonotonicMs();
    master.Send(Bytes("00 01 00 00 00 06 01 06 00 05 00 00"));  // 1/0
    return WaitUntil([&] {
      MBSlaveTcpPoll1();
      return slot->LastReceiveMs.load() == now;  // taken and answered
    });
  };
  const auto log_lines = [&] {
    std::vector<std::string> lines;
    std::istringstream in(f.program().dir().Read("log_service.txt"));
    for (std::string line; std::getline(in, line);)  // without the time stamp
      lines.push_back(line.substr(line.find(' ', line.find(' ') + 1) + 1));
    return lines;
  };
  const std::string words = "Ошибка Izmen_perem_m Inverse "_w;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(fail_once()) << i;
  std::vector<std::string> lines = log_lines();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].rfind(words, 0), 0U) << lines[0];
  clock.Advance(LogRepeatLimiter::kPeriodMs);
  MBSlaveTcpPoll1();
  lines = log_lines();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[1], words + "(повторы за минуту не записаны: 9)"_w);
  ASSERT_TRUE(fail_once());
  lines = log_lines();
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_EQ(lines[2], lines[0]);
}

TEST_F(TcpSlaveByHand, ARequestKeepsTheConnectionAlive) {
  LoopbackClient busy(port);
  ASSERT_TRUE(Slots(2));
  clock.Advance(50000);
  busy.Send(Bytes("00 01 00 00 00 06 01 03 00 00 00 01"));
  std::string answer;
  ASSERT_TRUE(WaitUntil([&] {
    MBSlaveTcpPoll1();  // takes the request and stamps the slot
    answer += busy.Receive(11 - answer.size(), 10);
    return answer.size() == 11;
  }));
  clock.Advance(40000);  // 10:01:30, 40 s after the request
  MBSlaveTcpPoll1();
  EXPECT_FALSE(busy.ClosedByPeer(200));
}

TEST_F(TcpSlaveByHand, APeerBackAfterThreeSilentMinutesLosesAllItsConnections) {
  LoopbackClient old_connection(port);
  ASSERT_TRUE(Slots(2));
  clock.Advance(2 * 60000 + 59000);  // 2:59 old: not yet
  LoopbackClient second(port);
  ASSERT_TRUE(Slots(3));
  EXPECT_FALSE(old_connection.ClosedByPeer(200));
  clock.Advance(61 * 60000);  // an hour and a minute: counts in full
  LoopbackClient third(port);
  EXPECT_TRUE(old_connection.ClosedByPeer());
  EXPECT_TRUE(second.ClosedByPeer());
  EXPECT_TRUE(third.ClosedByPeer());
  ASSERT_TRUE(Slots(1));
  LoopbackClient fresh(port);
  ASSERT_TRUE(Slots(2));
  EXPECT_FALSE(fresh.ClosedByPeer(200));
}

TEST_F(TcpSlaveByHand, AnAnswerStaysWithItsMasterWhenAnotherConnectionCloses) {
  Register(0) = 10;
  Register(1) = 11;
  auto a = std::make_unique<LoopbackClient>(port);
  LoopbackClient b(port);
  LoopbackClient c(port);
  ASSERT_TRUE(Slots(4));
  b.Send(Bytes("00 0B 00 00 00 06 01 03 00 01 00 01"));
  // a closes; the pass that notices moves the last slot (c) into a's place
  // while b's request waits.
  a.reset();
  ASSERT_TRUE(WaitUntil([] {
    MBSlaveTcpPoll1();
    return SocketDevCount() == 3;
  }));
  c.Send(Bytes("00 0C 00 00 00 06 01 03 00 00 00 01"));
  std::string from_b, from_c;
  ASSERT_TRUE(WaitUntil([&] {
    MBSlaveTcpPoll1();
    from_b += b.Receive(11 - from_b.size(), 10);
    from_c += c.Receive(11 - from_c.size(), 10);
    return from_b.size() == 11 && from_c.size() == 11;
  }));
  EXPECT_EQ(Hex(from_b), "00 0B 00 00 00 05 01 03 02 00 0B");
  EXPECT_EQ(Hex(from_c), "00 0C 00 00 00 05 01 03 02 00 0A");
}

TEST(TcpSlaveStart, AListenerThatCannotOpenLeavesTheOtherServing) {
  slave_test::SlaveFixture f;
  platform::TcpServer blocker({}, 1, 1);  // holds the port server 1 wants
  blocker.Activate(0, "0.0.0.0");
  MBTcpOn1 = MBTcpOn2 = true;
  MBTcpPort1 = blocker.Port();
  MBTcpPort2 = 0;
  ServiceRunning = true;
  modbus_slave::StartSlaveThread(0);
  ASSERT_TRUE(WaitUntil([] {
    const auto s2 = modbus_slave::MBTcpServer(2);
    return s2 && s2->Active();
  }));
  EXPECT_FALSE(modbus_slave::MBTcpServer(1)->Active());
  Register(0) = 3;
  LoopbackClient c(modbus_slave::MBTcpServer(2)->Port());
  c.Send(Bytes("00 01 00 00 00 06 01 03 00 00 00 01"));
  EXPECT_EQ(Hex(c.Receive(11)), "00 01 00 00 00 05 01 03 02 00 03");
  const std::string log = f.program().dir().Read("log_service.txt");
  EXPECT_NE(log.find("Modbus TCP"), std::string::npos) << log;
  ServiceRunning = false;
  modbus_slave::StopSlaveThread();
  modbus_slave::ResetTcpSlave();
}

}  // namespace
