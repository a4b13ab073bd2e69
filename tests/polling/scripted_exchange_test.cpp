// The line's timing against a device that misbehaves on purpose: answers
// split with a pause, late, behind garbage, or missing.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "modbus/crc.h"
#include "platform/cp1251.h"
#include "tests/peers/hex.h"
#include "tests/peers/scripted_device.h"
#include "tests/polling/line_fixture.h"
#include "tests/support/fake_clock.h"
#include "tests/support/loopback.h"
#include "tests/support/wait.h"

using modbus::tmModbusTcp;
using modbus::tmRtuOverTcp;
using modbus::tmSerialRtu;
using polling::AnswerWaitMs;
using polling::gtHoldingRegisters;
using polling::TOpros_device;

namespace {

using test_peers::DeviceFraming;
using test_peers::FromHex;
using test_peers::Reply;
using test_peers::ScriptedDevice;
using testing_support::MakeDevice;
using testing_support::MakeGroup;

constexpr uint16_t kRegisterBase = 0x1000;  // the scripted device's register a holds base + a
// For what the device does on its own thread: only ends a hung run.
constexpr int kWaitMs = static_cast<int>(testing_support::kWaitLimit.count());

void SleepRealMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

class SerialScripted : public testing_support::LineFixture {
 protected:
  SerialScripted() {
    Attach(tmSerialRtu, device_.pty_path(), 0,
           {MakeDevice(1, {MakeGroup(1, 2, gtHoldingRegisters)}),
            MakeDevice(2, {MakeGroup(11, 2, gtHoldingRegisters)})});
  }

  // Reads device d's group and tells whether its own registers came back.
  bool ReadsOwnRegisters(int32_t d) {
    Select(d);
    line_.ReadRegisters();
    const int first = d == 1 ? 0 : 10;
    return !line_.frames.ExchangeFailed && line_.frames.Registers[1] == kRegisterBase + first &&
           line_.frames.Registers[2] == kRegisterBase + first + 1;
  }

  // Once the device has sent its n-th answer whole (a late one or the rest
  // of a split one) and the line has input waiting: what the next exchange
  // must not take for its answer has come.
  bool AnswerHasCome(int n) {
    if (!testing_support::WaitUntil([&] { return device_.Answers() >= n; })) return false;
    pollfd p{testing_support::ComHandleOf(line_), POLLIN, 0};
    return poll(&p, 1, kWaitMs) > 0;
  }

  ScriptedDevice device_;
};

TEST_F(SerialScripted, AnswerInOnePieceIsTaken) {
  WaitForEveryAnswer();
  EXPECT_TRUE(ReadsOwnRegisters(1));
  EXPECT_TRUE(ReadsOwnRegisters(2));
  EXPECT_EQ(LogCount(" -> 01 03 00 00 00 02 C4 0B "), 1);
  EXPECT_EQ(LogCount(" <- 01 03 04 10 00 10 01 "), 1);
}

TEST_F(SerialScripted, AnswerSplitByAShortPauseIsJoined) {
  Reply r;
  r.split_at = 4;
  r.split_pause_ms = 60;
  device_.Push(r);
  EXPECT_TRUE(ReadsOwnRegisters(1));
}

TEST_F(SerialScripted, AnswerSplitByALongPauseIsDropped) {
  Reply r;
  r.split_at = 4;
  r.split_pause_ms = 400;
  device_.Push(r);
  EXPECT_FALSE(ReadsOwnRegisters(1));
  EXPECT_EQ(line_.frames.RxBuf.count, 0);
  ASSERT_TRUE(AnswerHasCome(1));      // the rest arrives between two polls...
  EXPECT_TRUE(ReadsOwnRegisters(2));  // ...and is not taken for the next answer
}

TEST_F(SerialScripted, LateAnswerIsNeverTheNextDevicesAnswer) {
  // Device 1 answers long after the line gave up, with a well-formed frame.
  Reply late;
  late.delay_ms = 400;
  late.raw = FromHex("02 03 04 AA AA BB BB 00 00");
  const uint16_t crc = [] {
    uint16_t c = 0xFFFF;
    for (uint8_t b : FromHex("02 03 04 AA AA BB BB")) {
      c ^= b;
      for (int i = 0; i < 8; ++i) c = (c & 1) ? (c >> 1) ^ 0xA001 : c >> 1;
    }
    return c;
  }();
  late.raw->at(7) = static_cast<uint8_t>(crc & 0xFF);
  late.raw->at(8) = static_cast<uint8_t>(crc >> 8);
  device_.Push(late);
  EXPECT_FALSE(ReadsOwnRegisters(1));
  ASSERT_TRUE(AnswerHasCome(1));
  EXPECT_TRUE(ReadsOwnRegisters(2));
}

TEST_F(SerialScripted, GarbageBeforeTheAnswerFailsOnlyThatExchange) {
  WaitForEveryAnswer();
  Reply r;
  r.garbage_first = FromHex("FF 00 FF");
  device_.Push(r);
  EXPECT_FALSE(ReadsOwnRegisters(1));
  EXPECT_TRUE(ReadsOwnRegisters(1));
}

// An RS-485 adapter that hears its own request, or a frame of another
// exchange, must not pass for the device's answer: the read fails and no
// register is taken from it.
TEST_F(SerialScripted, AnswerThatDoesNotAnswerTheRequestFailsTheRead) {
  WaitForEveryAnswer();  // each answer comes, and is refused for what it says
  const auto with_crc = [](const char* hex) {
    std::vector<uint8_t> frame = FromHex(hex);
    const auto crc = modbus::CrcBytes(modbus::Crc16(frame));
    frame.insert(frame.end(), crc.begin(), crc.end());
    return frame;
  };
  const std::vector<uint8_t> cases[] = {
      with_crc("01 03 00 00 00 02"),        // the echo of the request
      with_crc("05 03 04 10 00 10 01"),     // another unit
      with_crc("01 04 04 10 00 10 01"),     // another function
      with_crc("01 03 02 10 00"),           // one register for two
      with_crc("01 03 04 10 00 10 01 00"),  // a byte beyond the count
  };
  for (const auto& answer : cases) {
    Reply r;
    r.raw = answer;
    device_.Push(r);
    line_.frames.Registers.fill(-1);
    EXPECT_FALSE(ReadsOwnRegisters(1)) << test_peers::ToHex(answer);
    EXPECT_TRUE(line_.frames.ExchangeFailed);
    EXPECT_EQ(line_.frames.Registers[1], -1);
  }
  EXPECT_TRUE(ReadsOwnRegisters(1));
}

TEST_F(SerialScripted, ReadWithoutAnswerIsSentOnceWriteTwice) {
  Reply silent;
  silent.silent = true;
  device_.Push(silent);
  EXPECT_FALSE(ReadsOwnRegisters(1));
  EXPECT_EQ(device_.Requests().size(), 1u);

  device_.Push(silent);
  device_.Push(silent);
  Select(1);
  line_.WriteCoil(3, 1);
  ASSERT_TRUE(device_.WaitRequests(3, kWaitMs));
  const auto requests = device_.Requests();
  EXPECT_EQ(test_peers::ToHex(requests[1]), test_peers::ToHex(requests[2]));
  EXPECT_EQ(requests[1][1], 5);

  // A write that got its answer on the first try is sent once.
  line_.WriteRegister(1, 5, 77);
  SleepRealMs(100);
  EXPECT_EQ(device_.Requests().size(), 4u);
  EXPECT_EQ(device_.Register(4), 77);
}

TEST_F(SerialScripted, CoilZeroIsNeverSent) {
  Select(1);
  line_.WriteCoil(0, 1);
  SleepRealMs(100);
  EXPECT_TRUE(device_.Requests().empty());
}

// ---- Serial settings.

termios LineTermios(const TOpros_device& line) {
  termios tio{};
  tcgetattr(testing_support::ComHandleOf(line), &tio);
  return tio;
}

// A pseudo-terminal keeps PARODD and CMSPAR but drops PARENB (and refuses
// even parity alone), so these cases show the odd/mark/space choice; the
// whole flag set is checked on the settings builder of the serial port.
TEST_F(SerialScripted, LineRunsEightDataAndTwoStopBitsWithTheDevicesParity) {
  WaitForEveryAnswer();
  struct Case {
    const char* parity;
    tcflag_t expected;
  };
  const Case cases[] = {
      {"N", 0}, {"Odd", PARODD}, {"Mark", CMSPAR | PARODD}, {"space", CMSPAR}, {"", 0}, {"X", 0},
  };
  for (const auto& c : cases) {
    line_.devices.ModBus_dev_Thread[1].Parity = c.parity;
    line_.devices.ModBus_dev_Thread[1].DataBits = 7;
    line_.devices.ModBus_dev_Thread[1].StopBits = 1;
    EXPECT_TRUE(ReadsOwnRegisters(1)) << c.parity;
    const termios tio = LineTermios(line_);
    EXPECT_EQ(tio.c_cflag & (PARODD | CMSPAR), c.expected) << c.parity;
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_NE(tio.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF), 0u);
    EXPECT_EQ(tio.c_cc[VMIN], 0);
    EXPECT_EQ(tio.c_cc[VTIME], 3);  // a 30 ms wait gives no whole tenth
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B9600));
  }
}

TEST_F(SerialScripted, EqualSettingsAreNotAppliedAgainChangedOnesAre) {
  WaitForEveryAnswer();
  line_.devices.ModBus_dev_Thread[2].Parity = "O";
  ASSERT_TRUE(ReadsOwnRegisters(1));
  // Something else changes the line behind our back; the same settings
  // again leave it alone, a change of device with other settings does not.
  termios tio = LineTermios(line_);
  tio.c_cc[VTIME] = 9;
  tcsetattr(testing_support::ComHandleOf(line_), TCSANOW, &tio);
  ASSERT_TRUE(ReadsOwnRegisters(1));
  EXPECT_EQ(LineTermios(line_).c_cc[VTIME], 9);
  ASSERT_TRUE(ReadsOwnRegisters(2));
  EXPECT_EQ(LineTermios(line_).c_cflag & PARODD, static_cast<tcflag_t>(PARODD));
  EXPECT_EQ(LineTermios(line_).c_cc[VTIME], 3);
  ASSERT_TRUE(ReadsOwnRegisters(1));
  EXPECT_EQ(LineTermios(line_).c_cflag & PARODD, 0u);
}

TEST_F(SerialScripted, BaudRateWithoutSpeedCodeFailsWithoutTouchingTheLine) {
  ASSERT_TRUE(ReadsOwnRegisters(1));
  line_.devices.ModBus_dev_Thread[2].BaudRate = 12345;
  EXPECT_FALSE(ReadsOwnRegisters(2));
  EXPECT_FALSE(ReadsOwnRegisters(2));
  Select(2);
  line_.WriteRegister(2, 1, 1);
  EXPECT_EQ(device_.Requests().size(), 1u);  // nothing went out for device 2
  const termios tio = LineTermios(line_);
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B9600));  // never hung up with speed 0
  const std::string log = ServiceLog();
  const std::string words = "Can not configure port " + device_.pty_path();
  EXPECT_NE(log.find(words + ": baud rate 12345 has no Linux speed code"), std::string::npos);
  EXPECT_EQ(log.find(words), log.rfind(words));  // one line for the run of failures
  EXPECT_TRUE(ReadsOwnRegisters(1));
}

TEST_F(SerialScripted, ReadTimeoutFollowsTheAnswerWait) {
  AnswerWaitMs = 250;
  ASSERT_TRUE(ReadsOwnRegisters(1));
  EXPECT_EQ(LineTermios(line_).c_cc[VTIME], 2);
}

// ---- Opening a serial line.

class SerialOpen : public testing_support::LineFixture {};

TEST_F(SerialOpen, OnlyACharacterDeviceIsOpenedAndNothingIsCreated) {
  program_.dir().Write("plain.txt", "keep");
  const std::string cases[] = {program_.dir().File("plain.txt"), program_.dir().File("ttyNone"),
                               program_.dir().path()};
  for (const auto& path : cases) {
    log_.clear();
    Attach(tmSerialRtu, path, 0, {MakeDevice(1, {MakeGroup(1, 1, gtHoldingRegisters)})});
    Select(1);
    line_.ReadRegisters();
    line_.ReadRegisters();
    EXPECT_TRUE(line_.frames.ExchangeFailed) << path;
    EXPECT_FALSE(line_.line()->IsOpen());
    EXPECT_EQ(testing_support::ComHandleOf(line_), -1);
    EXPECT_EQ(LogCount(" Can not open port " + path + ". Err =-1"), 2) << path;
    line_.WriteCoil(1, 1);  // a write without a line sends nothing
  }
  EXPECT_EQ(program_.dir().Read("plain.txt"), "keep");
  EXPECT_NE(access(program_.dir().File("ttyNone").c_str(), F_OK), 0);
  const std::string log = ServiceLog();
  // One service-log line per port and run of failures.
  EXPECT_NE(log.find(program_.dir().File("plain.txt") + " is not a character device"),
            std::string::npos);
  EXPECT_EQ(log.find(program_.dir().File("ttyNone")), log.rfind(program_.dir().File("ttyNone")));
}

// An adapter unplugged and plugged in again: the port name stays, the device
// behind it is new. A symlink stands for the name, a pseudo-terminal whose far
// end closes for the adapter.
TEST_F(SerialOpen, PortThatHungUpIsClosedAndOpenedAgainByTheNextRequest) {
  auto device = std::make_unique<ScriptedDevice>();
  const std::string port = program_.dir().File("ttyUSB0");
  ASSERT_EQ(symlink(device->pty_path().c_str(), port.c_str()), 0);
  Attach(tmSerialRtu, port, 0, {MakeDevice(1, {MakeGroup(1, 1, gtHoldingRegisters)})});
  Select(1);
  line_.ReadRegisters();
  ASSERT_FALSE(line_.frames.ExchangeFailed);
  const int32_t first_handle = testing_support::ComHandleOf(line_);
  ASSERT_GE(first_handle, 0);

  device.reset();  // unplugged
  for (int i = 0; i < 3; ++i) {
    line_.ReadRegisters();
    EXPECT_TRUE(line_.frames.ExchangeFailed);
  }
  EXPECT_FALSE(line_.line()->IsOpen());
  const std::string log = ServiceLog();
  const std::string hung_up = "Port hung up, closed: " + port;
  EXPECT_NE(log.find(hung_up), std::string::npos);
  EXPECT_EQ(log.find(hung_up), log.rfind(hung_up));  // logged once

  device = std::make_unique<ScriptedDevice>();  // plugged in again
  ASSERT_EQ(unlink(port.c_str()), 0);
  ASSERT_EQ(symlink(device->pty_path().c_str(), port.c_str()), 0);
  line_.ReadRegisters();
  EXPECT_FALSE(line_.frames.ExchangeFailed);
  EXPECT_EQ(line_.frames.Registers[1], kRegisterBase);
}

// ---- TCP lines.

class TcpScripted : public testing_support::LineFixture,
                    public ::testing::WithParamInterface<int32_t> {
 protected:
  TcpScripted() : device_(GetParam() == tmModbusTcp ? DeviceFraming::kMbap : DeviceFraming::kRtu) {
    Attach(GetParam(), "127.0.0.1", device_.port(),
           {MakeDevice(1, {MakeGroup(1, 2, gtHoldingRegisters)})});
    Select(1);
  }

  bool ReadsOwnRegisters() {
    line_.ReadRegisters();
    return !line_.frames.ExchangeFailed && line_.frames.Registers[1] == kRegisterBase &&
           line_.frames.Registers[2] == kRegisterBase + 1;
  }

  ScriptedDevice device_;
};

TEST_P(TcpScripted, ConnectsAtStartAndExchanges) {
  EXPECT_EQ(LogCount(" Connect OK 127.0.0.1:" + std::to_string(device_.port())), 1);
  EXPECT_EQ(line_.setup.LineName, "127.0.0.1:" + std::to_string(device_.port()));
  EXPECT_TRUE(ReadsOwnRegisters());
  EXPECT_TRUE(ReadsOwnRegisters());
}

TEST_P(TcpScripted, AnswerInTwoPartsIsJoinedOnlyForRtuFrames) {
  Reply r;
  r.split_at = 5;
  // An MBAP answer is read once, whatever comes later; its pause is long enough that a
  // busy machine cannot wake the line only after the rest has arrived.
  r.split_pause_ms = GetParam() == tmRtuOverTcp ? 150 : 600;
  device_.Push(r);
  if (GetParam() == tmRtuOverTcp) {
    EXPECT_TRUE(ReadsOwnRegisters());
    EXPECT_EQ(LogCount(" принят неполный пакет "_w), 1);
  } else {
    EXPECT_FALSE(ReadsOwnRegisters());
    ASSERT_TRUE(testing_support::WaitUntil([&] { return device_.Answers() == 1; }));
    EXPECT_TRUE(ReadsOwnRegisters());  // the late rest is not taken for this answer
  }
}

TEST_P(TcpScripted, NoAnswerFailsAfterTheReadTimeout) {
  Reply r;
  r.silent = true;
  device_.Push(r);
  EXPECT_FALSE(ReadsOwnRegisters());
  EXPECT_EQ(LogCount(" ошибка при чтении пакета от 127.0.0.1"_w), 1);
  // A write is not repeated on a TCP line.
  device_.Push(r);
  line_.WriteCoil(1, 1);
  EXPECT_EQ(device_.Requests().size(), 2u);
  EXPECT_TRUE(ReadsOwnRegisters());
}

TEST_P(TcpScripted, LateAnswerIsDiscardedBeforeTheNextRequest) {
  Reply late;
  late.delay_ms = 1300;  // past the one-second read time-out of the fixture
  late.edit = [](std::vector<uint8_t>& answer) {
    // Same shape, other values: only the discard tells them apart.
    for (size_t i = answer.size() - 6; i < answer.size() - 2; ++i) answer[i] = 0xAA;
  };
  device_.Push(late);
  EXPECT_FALSE(ReadsOwnRegisters());
  ASSERT_TRUE(testing_support::WaitUntil([&] { return device_.Answers() == 1; }));
  EXPECT_TRUE(ReadsOwnRegisters());
}

TEST_P(TcpScripted, GarbageBeforeTheAnswerFailsTheExchange) {
  Reply r;
  r.garbage_first = FromHex("FF 00 FF");
  device_.Push(r);
  EXPECT_FALSE(ReadsOwnRegisters());
  EXPECT_TRUE(ReadsOwnRegisters());
}

INSTANTIATE_TEST_SUITE_P(Modes, TcpScripted, ::testing::Values(tmModbusTcp, tmRtuOverTcp),
                         [](const ::testing::TestParamInfo<int32_t>& p) {
                           return std::string(p.param == tmModbusTcp ? "ModbusTcp" : "RtuOverTcp");
                         });

class MbapScripted : public testing_support::LineFixture {
 protected:
  MbapScripted() : device_(DeviceFraming::kMbap) {
    Attach(tmModbusTcp, "127.0.0.1", device_.port(),
           {MakeDevice(9, {MakeGroup(1, 2, gtHoldingRegisters)})});
    Select(1);
  }
  ScriptedDevice device_;
};

TEST_F(MbapScripted, RequestCarriesTheHeaderAndAFreshTransactionId) {
  line_.ReadRegisters();
  line_.ReadRegisters();
  const auto requests = device_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& req : requests) {
    ASSERT_EQ(req.size(), 12u);
    EXPECT_EQ(req[0], 0);
    EXPECT_LE(req[1], 253);
    EXPECT_EQ(test_peers::ToHex(std::span(req).subspan(2)), "00 00 00 06 09 03 00 00 00 02");
  }
  EXPECT_FALSE(line_.frames.ExchangeFailed);
}

// An answer of another transaction, or of another protocol than Modbus, is no
// answer: its values are not taken. The next true answer is.
TEST_F(MbapScripted, AnswerWithAnotherTransactionOrProtocolIdIsNoAnswer) {
  const struct {
    const char* what;
    size_t at;
    uint8_t add;
  } wrong[] = {{"transaction id + 1", 1, 1}, {"protocol id 1", 3, 1}, {"protocol id 256", 2, 1}};
  device_.SetRegister(0, 0x1234);
  for (const auto& w : wrong) {
    SCOPED_TRACE(w.what);
    Reply r;
    r.edit = [&w](std::vector<uint8_t>& answer) {
      answer[w.at] = static_cast<uint8_t>(answer[w.at] + w.add);
    };
    device_.Push(r);
    line_.frames.Registers.fill(-1);
    line_.ReadRegisters();
    EXPECT_TRUE(line_.frames.ExchangeFailed);
    EXPECT_EQ(line_.frames.RxBuf.count, 0);
    EXPECT_EQ(line_.frames.Registers[1], -1);
  }
  line_.ReadRegisters();
  EXPECT_FALSE(line_.frames.ExchangeFailed);
  EXPECT_EQ(line_.frames.Registers[1], 0x1234);
}

// ---- Keeping a TCP connection (on the fake clock: the 35 s rule).

class TcpReconnect : public testing_support::LineFixture {
 protected:
  TcpReconnect() : device_(DeviceFraming::kRtu) {
    Attach(tmRtuOverTcp, "127.0.0.1", device_.port(),
           {MakeDevice(1, {MakeGroup(1, 2, gtHoldingRegisters)})});
    Select(1);
    EXPECT_TRUE(device_.WaitConnections(1, kWaitMs));
  }

  testing_support::FakeClock clock_;
  ScriptedDevice device_;
};

TEST_F(TcpReconnect, ConnectionFoundClosedAtSendingIsRebuiltAtOnce) {
  ASSERT_TRUE(device_.DropConnection(kWaitMs));
  line_.ReadRegisters();
  EXPECT_TRUE(line_.frames.ExchangeFailed);
  EXPECT_EQ(LogCount(" нет соединения c 127.0.0.1"_w), 1);
  EXPECT_EQ(LogCount(" пробую убрать соединение  127.0.0.1"_w), 1);
  EXPECT_EQ(LogCount(" пробую соединиться с  127.0.0.1"_w), 1);
  EXPECT_TRUE(device_.WaitConnections(2, kWaitMs));
  line_.ReadRegisters();
  EXPECT_FALSE(line_.frames.ExchangeFailed);
}

TEST_F(TcpReconnect, DroppedConnectionIsRebuiltOnlyAfter35SecondsWithoutAWrite) {
  Reply hang_up;
  hang_up.hang_up = true;
  device_.Push(hang_up);
  line_.ReadRegisters();  // written, then the device hangs up
  EXPECT_TRUE(line_.frames.ExchangeFailed);
  const int64_t slept_before = clock_.total_slept_ms();
  line_.ReadRegisters();
  line_.ReadRegisters();
  EXPECT_TRUE(line_.frames.ExchangeFailed);
  EXPECT_GE(clock_.total_slept_ms() - slept_before, 2 * 800);  // the pause of a missing connection
  SleepRealMs(200);
  EXPECT_EQ(device_.Connections(), 1);
  EXPECT_EQ(LogCount(" пробую соединиться с "_w), 0);
  EXPECT_EQ(device_.Requests().size(), 1u);  // nothing is written without a connection

  clock_.Advance(35000);
  line_.ReadRegisters();
  EXPECT_TRUE(line_.frames.ExchangeFailed);
  EXPECT_EQ(LogCount(" пробую соединиться с  127.0.0.1"_w), 1);
  EXPECT_TRUE(device_.WaitConnections(2, kWaitMs));
  line_.ReadRegisters();
  EXPECT_FALSE(line_.frames.ExchangeFailed);
}

TEST_F(TcpReconnect, FailedConnectAtStartIsRetriedByTheFirstReceiveThenEvery35Seconds) {
  const testing_support::RefusingLoopbackPort refusing;
  const int32_t closed_port = refusing.port();
  TOpros_device line;
  line.setup.TransportMode = tmModbusTcp;
  line.setup.PortName = line.setup.Host = "127.0.0.1";
  line.setup.TcpPort = closed_port;
  line.devices.DeviceCount = 1;
  line.devices.ModBus_dev_Thread.push_back(MakeDevice(1, {MakeGroup(1, 2, gtHoldingRegisters)}));
  std::vector<std::string> log;
  line.ExchangeLog = [&](const std::string& text) { log.push_back(text); };
  line.StartLine();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], " Connect Failed 127.0.0.1:" + std::to_string(closed_port));
  auto attempts = [&] {
    return std::count(log.begin(), log.end(), " пробую соединиться с  127.0.0.1"_w);
  };
  line.ReadRegisters();
  EXPECT_TRUE(line.frames.ExchangeFailed);
  EXPECT_EQ(attempts(), 1);
  line.ReadRegisters();
  EXPECT_EQ(attempts(), 1);
  clock_.Advance(35000);
  line.ReadRegisters();
  EXPECT_EQ(attempts(), 2);
}

}  // namespace
