/*
 * Tests the Modbus RTU slave over pseudo-terminal lines: reading baud and parity from text,
 * configuring and opening the two ports from the core settings, and answering requests written on
 * the far end of a pty. In the RtuSlave fixture OpenPort1 comes before Exchange, which writes a
 * request and collects bytes until a given size or a time-out. Real masters, libmodbus and mbpoll,
 * reach the slave through a Bridge to a second pty. DoublePairs checks how LinkDoublePointPairs
 * ties a second variable to its first through MBConnTS entries.
 */
#include "modbus_slave/rtu_slave.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <modbus.h>
#include <poll.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <memory>
#include <thread>

#include "core/globals.h"
#include "modbus_slave/modbus_slave.h"
#include "modbus_slave/slave_image.h"
#include "platform/process.h"
#include "tests/modbus_slave/peers.h"
#include "tests/modbus_slave/slave_fixture.h"
#include "tests/peers/endpoints.h"
#include "tests/peers/hex.h"
#include "tests/peers/hostile_master.h"
#include "tests/support/wait.h"

using core::itDoublePair;
using core::itSingle;
using core::MBConnTS;
using core::MBConnTSCount;
using core::rfFloat32;
using core::rfInt16;
using core::RtuPort1Baud;
using core::RtuPort1Device;
using core::RtuPort1On;
using core::RtuPort1Parity;
using core::RtuPort2Baud;
using core::RtuPort2Device;
using core::RtuPort2On;
using core::StartupDone;
using core::StationAddress;
using core::stCoils;
using core::stInputs;
using core::stNone;
using core::stRegisters;
using core::TMBConnections;
using modbus_slave::BaudNames;
using modbus_slave::BaudRateFromText;
using modbus_slave::CreateRtuPorts;
using modbus_slave::MBSlaveConfigPorts;
using modbus_slave::MBSlaveOpenPorts;
using modbus_slave::ParityFromText;
using modbus_slave::ParityNames;
using modbus_slave::RtuPort1;
using modbus_slave::RtuPort2;

namespace {

using modbus_slave::Coil;
using modbus_slave::Register;
using test_peers::Bytes;
using test_peers::Hex;
using test_peers::WithCrc;
using testing_support::WaitUntil;

// Any text that is not exactly a listed rate, even with a trailing space, falls back to 9600;
// parity ignores case but needs the whole word, so "e" gives None.
TEST(RtuSlaveNames, BaudAndParityByName) {
  const struct {
    const char* text;
    const char* baud;
  } bauds[] = {{"19200", "19200"}, {"19200 ", "9600"}, {"fast", "9600"},
               {"", "9600"},       {"110", "110"},     {"921600", "921600"}};
  for (const auto& c : bauds)
    EXPECT_EQ(BaudNames[static_cast<size_t>(BaudRateFromText(c.text))], c.baud);
  const struct {
    const char* text;
    const char* parity;
  } parities[] = {{"even", "Even"},   {"EVEN", "Even"}, {"Even", "Even"}, {"oDD", "Odd"},
                  {"space", "Space"}, {"e", "None"},    {"", "None"}};
  for (const auto& c : parities)
    EXPECT_EQ(ParityNames[static_cast<size_t>(ParityFromText(c.text))], c.parity);
}

class RtuSlave : public ::testing::Test {
 protected:
  // ResetRtuPorts runs after each test, so the ports one test creates do not carry into the next.
  void TearDown() override { modbus_slave::ResetRtuPorts(); }

  // Both ports configured from the settings; port 1 on its own pty.
  void OpenPort1() {
    RtuPort1On = true;
    RtuPort1Device = line.slave_path();
    RtuPort1Baud = "115200";
    RtuPort1Parity = "None";
    // Every test here calls these in the same order: create the port objects, copy the settings
    // into them, then open the devices.
    CreateRtuPorts();
    MBSlaveConfigPorts();
    MBSlaveOpenPorts();
    ASSERT_TRUE(RtuPort1->Active());
  }
  // Sends request bytes on the master's side; returns what came back within
  // the time-out (by default one that only ends a hung run: an answer ends
  // the wait). Where no answer may come, the window (200 or 300 ms) is a
  // dozen passes or more of the slave's thread (kSlavePassPauseMs): a machine busy
  // enough to stretch a pass past it could hide a wrong answer, never fail a
  // right slave.
  std::string Exchange(const std::string& request, size_t answer_size,
                       int timeout_ms = static_cast<int>(testing_support::kWaitLimit.count())) {
    EXPECT_EQ(write(line.far_end(), request.data(), request.size()),
              static_cast<ssize_t>(request.size()));
    std::string answer;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Reading stops as soon as answer_size bytes are in, so a right answer never waits out the
    // time-out; poll wakes every 10 ms to recheck the deadline.
    while (answer.size() < answer_size && std::chrono::steady_clock::now() < end) {
      pollfd p{line.far_end(), POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      char buf[256];
      const ssize_t n = read(line.far_end(), buf, sizeof buf);
      if (n > 0) answer.append(buf, static_cast<size_t>(n));
    }
    return answer;
  }

  slave_test::SlaveFixture f;
  test_peers::PtyPair line;
};

TEST_F(RtuSlave, ConfiguresBothPortsFromTheSettings) {
  RtuPort1Device = "/dev/null-port1";
  RtuPort1Baud = "19200";
  RtuPort1Parity = "even";
  RtuPort2Device = "/dev/null-port2";
  CreateRtuPorts();
  // RtuPort2Baud is given numbers here, where port 1 gets text; 1000 is no listed rate and falls
  // back to 9600.
  for (const auto& [baud, expected] : {std::pair{115200, "115200"}, std::pair{1000, "9600"}}) {
    RtuPort2Baud = baud;
    MBSlaveConfigPorts();
    EXPECT_EQ(BaudNames[static_cast<size_t>(RtuPort2->BaudRate)], expected);
  }
  EXPECT_EQ(BaudNames[static_cast<size_t>(RtuPort1->BaudRate)], "19200");
  EXPECT_EQ(ParityNames[static_cast<size_t>(RtuPort1->Parity)], "Even");
  EXPECT_EQ(RtuPort1->Device, "/dev/null-port1");
  EXPECT_EQ(RtuPort2->Device, "/dev/null-port2");
}

TEST_F(RtuSlave, APortThatCannotOpenStaysClosed) {
  // not_a_device exists as an empty regular file and missing does not exist; neither port opens,
  // and reading missing afterwards gives an empty string.
  f.program().dir().Write("not_a_device", "");
  RtuPort1On = RtuPort2On = true;
  RtuPort1Device = f.program().dir().File("not_a_device");
  RtuPort2Device = f.program().dir().File("missing");
  RtuPort1Baud = "9600";
  CreateRtuPorts();
  MBSlaveConfigPorts();
  MBSlaveOpenPorts();
  EXPECT_FALSE(RtuPort1->Active());
  EXPECT_FALSE(RtuPort2->Active());
  EXPECT_EQ(f.program().dir().Read("missing"), "");
}

// After a request with a bad CRC the next ones are answered at once, whether
// they come in the same read or after it.
TEST_F(RtuSlave, ABadCrcCostsOnlyItsOwnRequest) {
  using test_peers::RtuRead;
  using test_peers::RtuReadAnswer;
  Register(0) = 0x1234;
  Register(1) = 0x0042;
  OpenPort1();
  // The bad request reads address 0 and the good one behind it address 1, so an answer of 0x42
  // shows the second was served and the first ignored; 7 bytes is the answer to a one-register
  // read.
  const std::string bad = test_peers::RtuReadWithBadCrc(0);
  EXPECT_EQ(Hex(Exchange(bad + RtuRead(1), 7)), Hex(RtuReadAnswer(0x42)));
  // On its own, the bad request must bring no byte within 200 ms.
  EXPECT_EQ(Exchange(bad, 1, 200), "");
  // Alternating addresses shows that each later request is answered with its own register, not an
  // earlier answer.
  for (const uint16_t a : {0, 1, 0, 1, 0}) {
    const uint16_t value = a == 0 ? 0x1234 : 0x42;
    EXPECT_EQ(Hex(Exchange(RtuRead(a), 7)), Hex(RtuReadAnswer(value))) << a;
  }
}

TEST_F(RtuSlave, LibmodbusMasterReadsAndWrites) {
  const int32_t flt = f.AddVariable("F", stRegisters, 10, rfFloat32);
  const int32_t coil = f.AddVariable("K", stCoils, 4);
  OpenPort1();
  test_peers::PtyPair master_side;
  // The Bridge joins the slave's line to a second pty, so libmodbus opens an ordinary device path
  // as its serial port.
  const slave_test::Bridge bridge(line.far_end(), master_side.far_end());
  Register(0) = 0x1234;
  // -2 stored in a register reads back as 0xFFFE, its low 16 bits.
  Register(1) = -2;
  std::unique_ptr<modbus_t, void (*)(modbus_t*)> m(
      modbus_new_rtu(master_side.slave_path().c_str(), 115200, 'N', 8, 1), [](modbus_t* c) {
        modbus_close(c);
        modbus_free(c);
      });
  modbus_set_slave(m.get(), 1);
  modbus_set_response_timeout(m.get(), 3, 0);
  ASSERT_EQ(modbus_connect(m.get()), 0);
  uint16_t r[2] = {};
  ASSERT_EQ(modbus_read_registers(m.get(), 0, 2, r), 2) << modbus_strerror(errno);
  EXPECT_EQ(r[0], 0x1234);
  EXPECT_EQ(r[1], 0xFFFE);
  // Coil 4 is variable K's address; writing it sets K to True, and reading five bits from 0
  // returns it at index 4.
  ASSERT_EQ(modbus_write_bit(m.get(), 4, 1), 1);
  EXPECT_EQ(f.ValueOf(coil), "True");
  uint8_t bits[5] = {};
  ASSERT_EQ(modbus_read_bits(m.get(), 0, 5, bits), 5);
  EXPECT_EQ(bits[4], 1);
  // The bits of 2.25 are written low word first at register 10, where the Float32 variable lies,
  // and the variable then reads 2.25.
  const auto b = std::bit_cast<uint32_t>(2.25F);
  const uint16_t block[2] = {static_cast<uint16_t>(b & 0xFFFF), static_cast<uint16_t>(b >> 16)};
  ASSERT_EQ(modbus_write_registers(m.get(), 10, 2, block), 2) << modbus_strerror(errno);
  EXPECT_EQ(f.ValueOf(flt), "2.25");
}

TEST_F(RtuSlave, MbpollReadsOverTheLine) {
  OpenPort1();
  test_peers::PtyPair master_side;
  const slave_test::Bridge bridge(line.far_end(), master_side.far_end());
  Register(3) = 777;
  std::string out;
  // -0 counts references from 0, so -r 3 reads Register(3), and -t 4 asks for holding registers
  // once (-1).
  ASSERT_EQ(platform::RunShell("mbpoll -m rtu -b 115200 -P none -a 1 -0 -1 -o 3 -r 3 -c 1 -t 4 " +
                                   master_side.slave_path(),
                               out),
            0)
      << out;
  EXPECT_NE(out.find("[3]: \t777"), std::string::npos) << out;
}

TEST_F(RtuSlave, AnswersOnlyItsOwnUnit) {
  StationAddress = 17;
  OpenPort1();
  Register(0) = 5;
  // The stray 05 is skipped and the request for station 17 is answered with register 0's value, 5.
  EXPECT_EQ(Hex(Exchange(Bytes("05") + WithCrc("11 03 00 00 00 01"), 7)),
            Hex(WithCrc("11 03 02 00 05")));
  // A frame for unit 18 and a write addressed to unit 0 get no reply, and that write leaves
  // register 0 at 5.
  EXPECT_EQ(Exchange(WithCrc("12 03 00 00 00 01"), 1, 300), "");
  EXPECT_EQ(Exchange(WithCrc("00 06 00 00 00 09"), 1, 300), "");  // no broadcasts
  EXPECT_EQ(Register(0), 5);
  // Sent in pieces, answered when the last one arrives.
  const std::string request = WithCrc("11 03 00 00 00 01");
  // The first 3 bytes alone get no reply within 200 ms; the other 5 complete the frame and bring
  // the 7-byte answer.
  EXPECT_EQ(Exchange(request.substr(0, 3), 1, 200), "");
  EXPECT_EQ(Exchange(request.substr(3), 7).size(), 7U);
}

TEST_F(RtuSlave, AFailingWriteDoesNotEndThePort) {
  const int32_t reg = f.AddVariable("Inverse", stRegisters, 5, rfInt16);
  // With formula 1/x, writing 0 gets no answer, while writing 2 is echoed and stores 0.5; the port
  // keeps serving after the failure, and the log names Modbus RTU Slave.
  f.Var(reg).Formula = "1/x";
  OpenPort1();
  EXPECT_EQ(Exchange(WithCrc("01 06 00 05 00 00"), 1, 300), "");
  EXPECT_EQ(Hex(Exchange(WithCrc("01 06 00 05 00 02"), 8)), Hex(WithCrc("01 06 00 05 00 02")));
  EXPECT_EQ(f.ValueOf(reg), "0.5");
  const std::string log = f.program().dir().Read("log_service.txt");
  EXPECT_NE(log.find("Modbus RTU Slave"), std::string::npos) << log;
}

// A master that reads nothing: the line fills, the answer is dropped once
// its write has waited its time limit, and the port goes on reading; when
// the line drains, the next request is answered and the dropped answer
// never goes out.
TEST_F(RtuSlave, AnAnswerTheLineDoesNotTakeIsDroppedAndThePortGoesOn) {
  Register(0) = 7;
  OpenPort1();
  // A second non-blocking writer on the slave's side of the pty fills the path toward the master,
  // so no room is left for the slave's answer.
  const int writer = open(line.slave_path().c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  // The pty moves written bytes on in the background and may make room again
  // after a first "full": fill until a pass a while later takes nothing.
  const std::string fill(4096, '\0');
  for (int pass = 0; pass < 100; ++pass) {
    size_t taken = 0;
    // Chunks halve from 4096 down to 1 byte, and each size is written until it no longer fits, so
    // even a nearly full buffer gets its last few bytes.
    for (size_t chunk = fill.size(); chunk > 0; chunk /= 2)
      for (ssize_t n; (n = write(writer, fill.data(), chunk)) > 0;) taken += static_cast<size_t>(n);
    // Filling stops once a pass after the first takes nothing, after at most 100 passes 50 ms
    // apart.
    if (pass > 0 && taken == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  close(writer);
  const std::string request = WithCrc("01 03 00 00 00 01");
  ASSERT_EQ(write(line.far_end(), request.data(), request.size()),
            static_cast<ssize_t>(request.size()));
  // The wait ends when the service log names Modbus RTU Slave, the sign that the answer's write
  // gave up.
  EXPECT_TRUE(WaitUntil([&] {
    return f.program().dir().Read("log_service.txt").find("Modbus RTU Slave") != std::string::npos;
  }));
  // Everything queued toward the master is drained until 200 ms pass with no data.
  for (char buf[4096];;) {  // the master reads at last
    pollfd p{line.far_end(), POLLIN, 0};
    if (poll(&p, 1, 200) <= 0 || read(line.far_end(), buf, sizeof buf) <= 0) break;
  }
  // The value changes to 8, so an answer carrying the old 7 would show that the dropped answer
  // went out after all.
  Register(0) = 8;
  EXPECT_EQ(Hex(Exchange(request, 7)), Hex(WithCrc("01 03 02 00 08")));
}

TEST_F(RtuSlave, PortTwoWaitsForTheEndOfTheStart) {
  RtuPort2On = true;
  RtuPort2Device = line.slave_path();
  RtuPort2Baud = 9600;
  CreateRtuPorts();
  MBSlaveConfigPorts();
  MBSlaveOpenPorts();
  ASSERT_TRUE(RtuPort2->Active());
  // With StartupDone false, port 2 answers nothing within 300 ms; once it is true, the same
  // request gets its 7 bytes.
  StartupDone = false;
  EXPECT_EQ(Exchange(WithCrc("01 03 00 00 00 01"), 1, 300), "");
  StartupDone = true;
  EXPECT_EQ(Exchange(WithCrc("01 03 00 00 00 01"), 7).size(), 7U);
}

// Pair entry A (first) / B (second) at address 20.
class DoublePairs : public ::testing::Test {
 protected:
  void AddEntry(const std::string& first, const std::string& second, int32_t address) {
    // Resizing to MBConnTSCount + 2 makes sure the slot at the pre-incremented count exists.
    MBConnTS.resize(static_cast<size_t>(MBConnTSCount) + 2);
    TMBConnections& e = MBConnTS[static_cast<size_t>(++MBConnTSCount)];
    e.Name = first;
    e.Name2 = second;
    e.Address = address;
    e.IecType = itDoublePair;
  }
  int32_t AddPairVariable(const std::string& name, bool discrete_pair) {
    // A discrete pair variable goes in the inputs table as itDoublePair, any other gets no table
    // and itSingle.
    const int32_t i = f.AddVariable(name, discrete_pair ? stInputs : stNone, -1);
    f.Var(i).IecType = discrete_pair ? itDoublePair : itSingle;
    return i;
  }
  slave_test::SlaveFixture f;
};

TEST_F(DoublePairs, TheSecondVariableLearnsItsFirst) {
  // other is not used again; it only takes a slot before A.
  const int32_t other = AddPairVariable("Other", false);
  const int32_t a = AddPairVariable("A", true);
  const int32_t b = AddPairVariable("B", false);
  (void)other;
  AddEntry("A", "B", 20);
  modbus_slave::LinkDoublePointPairs();
  // B, the second of the entry, gets PairSecond 1, A's index as PairFirst, and the inputs table at
  // the entry's address 20.
  EXPECT_EQ(f.Var(b).PairSecond, 1);
  EXPECT_EQ(f.Var(b).PairFirst, a);
  EXPECT_EQ(f.Var(b).SlaveTable, stInputs);
  EXPECT_EQ(f.Var(b).SlaveAddress, 20);
  EXPECT_EQ(f.Var(b).IecType, itDoublePair);
  EXPECT_EQ(f.Var(a).PairSecond, 0);
  EXPECT_TRUE(f.Var(a).PairWaitHigh);
  EXPECT_TRUE(f.Var(b).PairWaitLow);  // visited itself once linked
}

// A is no discrete pair, so B's PairFirst stays 0 though B is still marked second and given
// address 20; C, the only discrete pair, is not taken in A's place.
TEST_F(DoublePairs, AFirstThatIsNoDiscretePairLeavesIndexZero) {
  AddPairVariable("A", false);
  AddPairVariable("C", true);
  const int32_t b = AddPairVariable("B", false);
  AddEntry("A", "B", 20);
  modbus_slave::LinkDoublePointPairs();
  EXPECT_EQ(f.Var(b).PairSecond, 1);
  EXPECT_EQ(f.Var(b).PairFirst, 0);
  EXPECT_EQ(f.Var(b).SlaveAddress, 20);
}

// With no discrete pair at all, B stays unlinked and without a table.
TEST_F(DoublePairs, NothingLinksWithoutADiscretePair) {
  AddPairVariable("A", false);
  const int32_t b = AddPairVariable("B", false);
  AddEntry("A", "B", 20);
  modbus_slave::LinkDoublePointPairs();
  EXPECT_EQ(f.Var(b).PairSecond, 0);
  EXPECT_EQ(f.Var(b).SlaveTable, stNone);
}

}  // namespace
