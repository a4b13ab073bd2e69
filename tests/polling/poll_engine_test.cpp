// The polling engine on one line, driven step by step on the test thread
// against a scripted device on a pseudo-terminal: group divisors, the turn
// counter, failed-device back-off, breaking a sweep for a write, executing
// writes and command strings, and the relay clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/globals.h"
#include "core/perem.h"
#include "platform/cp1251.h"
#include "polling/device_writes.h"
#include "polling/line_registry.h"
#include "polling/reg_decode.h"
#include "tests/peers/hex.h"
#include "tests/peers/scripted_device.h"
#include "tests/polling/line_fixture.h"
#include "tests/polling/manual_clock.h"

using core::ExchangeRunning;
using core::Perem;
using core::PeremCount;
using core::pkModbusWrite;
using core::Tx2;
using modbus::dtFloat32;
using modbus::dtInt16;
using modbus::dtUInt16;
using modbus::tmSerialRtu;
using polling::BindPeremToModbusTags;
using polling::gtCoils;
using polling::gtDiscreteInputs;
using polling::gtHoldingRegisters;
using polling::gtInputRegisters;
using polling::gtNotPolled;
using polling::kDevTypeRelay;
using polling::LineRegistry;
using polling::QueueModbusWrite;
using polling::ResetDeviceWrites;
using polling::TakeNextModbusWriteFor;
using polling::TModBus_dev;
using polling::TuDevice;

namespace {

using test_peers::FromHex;
using test_peers::Reply;
using test_peers::ScriptedDevice;
using test_peers::ToHex;
using testing_support::MakeDevice;
using testing_support::MakeGroup;

class Engine : public testing_support::LineFixture {
 protected:
  ~Engine() override { ResetDeviceWrites(); }

  // Devices numbered 1..n in ModBus_dev order on the scripted device's line.
  void AttachDevices(std::vector<TModBus_dev> devices) {
    for (size_t i = 0; i < devices.size(); ++i) devices[i].DevNumber = static_cast<int32_t>(i + 1);
    Attach(tmSerialRtu, device_.pty_path(), 0, std::move(devices));
    line_.devices.DevAlarms.resize(static_cast<size_t>(line_.devices.DeviceCount) + 3);
    line_.devices.CycleCounters.resize(static_cast<size_t>(line_.devices.DeviceCount) + 3);
  }

  // Requests the device got since the last call, as hex without the CRC.
  std::vector<std::string> NewRequests() {
    const auto all = device_.Requests();
    std::vector<std::string> out;
    for (size_t i = seen_; i < all.size(); ++i)
      out.push_back(ToHex(std::span(all[i]).first(all[i].size() - 2)));
    seen_ = all.size();
    return out;
  }

  // Variable 1, a pkModbusWrite variable bound by hand to device dev.
  void WriteVariable(int32_t dev, int32_t kind, int32_t reg, int32_t data_type) {
    BindPeremToModbusTags();  // no devices: only marks the binding done
    Tx2& x = Perem[1];
    x.Name = "w";
    x.Kind = pkModbusWrite;
    x.MBDevice = dev;
    x.MBGroupType = kind;
    x.MBRegAddr = reg;
    x.MBDataType = data_type;
    PeremCount = 1;
    ResetDeviceWrites();
  }

  ScriptedDevice device_;
  size_t seen_ = 0;
};

TEST_F(Engine, GroupsAreReadOnTheTurnsOfTheirDivisor) {
  WaitForEveryAnswer();
  TModBus_dev d =
      MakeDevice(1, {MakeGroup(1, 1, gtHoldingRegisters), MakeGroup(11, 1, gtHoldingRegisters)});
  d.PollDivisors = {0, 0, 3};
  AttachDevices({d});
  std::vector<int> second_group_turns;
  for (int turn = 1; turn <= 9; ++turn) {
    line_.poll.Tek_nom = 1;
    line_.PollDevice();
    const auto requests = NewRequests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0], "01 03 00 00 00 01");
    if (requests.size() == 2) second_group_turns.push_back(turn);
  }
  EXPECT_EQ(second_group_turns, (std::vector<int>{1, 3, 6, 9}));
  EXPECT_EQ(line_.devices.ModBus_dev_Thread[1].PollDivisors[1],
            1);  // a divisor below 2 is stored as 1

  // The turn counter runs 0..64999; on 0 every group is due.
  line_.devices.CycleCounters[1] = 64998;
  std::vector<size_t> per_turn;
  for (int turn = 0; turn < 4; ++turn) {
    line_.PollDevice();
    per_turn.push_back(NewRequests().size());
  }
  EXPECT_EQ(per_turn, (std::vector<size_t>{1, 2, 2, 1}));  // 64999, 0, 1, 2
}

TEST_F(Engine, FailedDeviceIsSkippedForItsRetryTimeThenReadWhole) {
  // The device stays silent once, so the answer wait is real: long enough
  // that an answer a loaded machine delivers late is not taken for silence.
  constexpr int32_t kLoadedAnswerWaitMs = 300;
  polling::AnswerWaitMs = kLoadedAnswerWaitMs;
  testing_support::ManualClock clock;
  TModBus_dev d =
      MakeDevice(1, {MakeGroup(1, 1, gtHoldingRegisters), MakeGroup(11, 1, gtHoldingRegisters)});
  d.PollDivisors = {0, 1, 5};
  d.FailRetrySec = 30;
  AttachDevices({d});
  line_.poll.Tek_nom = 1;
  line_.PollDevice();  // turn 1: both groups
  EXPECT_EQ(NewRequests().size(), 2u);
  line_.PollDevice();  // turn 2: group 1 only
  EXPECT_EQ(NewRequests().size(), 1u);

  Reply silent;
  silent.silent = true;
  device_.Push(silent);
  line_.PollDevice();
  EXPECT_EQ(NewRequests().size(), 1u);
  EXPECT_TRUE(line_.devices.DevAlarms[1].Alarm);

  line_.PollDevice();
  clock.AdvanceSeconds(29);
  line_.PollDevice();
  EXPECT_TRUE(NewRequests().empty());

  clock.AdvanceSeconds(2);
  line_.PollDevice();  // the retry reads every group
  EXPECT_EQ(NewRequests().size(), 2u);
  EXPECT_FALSE(line_.devices.DevAlarms[1].Alarm);
  line_.PollDevice();  // counter 1 after a good retry: every group again
  EXPECT_EQ(NewRequests().size(), 2u);
  line_.PollDevice();
  EXPECT_EQ(NewRequests().size(), 1u);
}

// Failed-device back-off runs on the monotonic clock: setting the wall clock
// back an hour neither keeps the device aside, nor does setting it forward
// end the back-off early.
TEST_F(Engine, BackOffIgnoresTheWallClockBeingSet) {
  testing_support::ManualClock clock;
  TModBus_dev d = MakeDevice(1, {MakeGroup(1, 1, gtHoldingRegisters)});
  d.FailRetrySec = 30;
  AttachDevices({d});
  line_.poll.Tek_nom = 1;
  Reply silent;
  silent.silent = true;
  device_.Push(silent);
  line_.PollDevice();
  ASSERT_TRUE(line_.devices.DevAlarms[1].Alarm);
  NewRequests();
  clock.MoveWallSeconds(3600);
  line_.PollDevice();
  EXPECT_TRUE(NewRequests().empty());
  clock.MoveWallSeconds(-7200);
  clock.AdvanceSeconds(31);
  line_.PollDevice();
  EXPECT_EQ(NewRequests().size(), 1u);
  EXPECT_FALSE(line_.devices.DevAlarms[1].Alarm);
}

// A write for the same device that enters while a command string is sent
// waits for its turn; only the write that was taken leaves the mailbox.
TEST_F(Engine, WriteEnteredWhileACommandRunsIsKept) {
  WaitForEveryAnswer();
  AttachDevices({MakeDevice(1, {MakeGroup(1, 1, gtHoldingRegisters)})});
  WriteVariable(1, gtCoils, 20, 0);
  Perem[1].MBCmdOn = "050013FF00";
  QueueModbusWrite(1, "1");
  line_.ExchangeLog = [this](const std::string& text) {
    log_.push_back(text);
    if (text.starts_with(" End SendStrTU")) QueueModbusWrite(1, "0");
  };
  line_.ExecuteModbusWrite();
  EXPECT_EQ(NewRequests(), (std::vector<std::string>{"01 05 00 13 FF 00"}));

  LineRegistry lines;
  lines.MarkRunning(1);
  const bool was_running = ExchangeRunning;
  ExchangeRunning = true;
  TakeNextModbusWriteFor(lines);
  ExchangeRunning = was_running;
  ASSERT_EQ(TuDevice.load(), 1);
  line_.ExecuteModbusWrite();
  EXPECT_EQ(NewRequests(), (std::vector<std::string>{"01 05 00 13 00 00"}));
  EXPECT_EQ(TuDevice.load(), 0);
}

TEST_F(Engine, SweepBreaksOffForAWriteToItsLineAndStartsAgainAtTheFirstDevice) {
  WaitForEveryAnswer();
  std::vector<TModBus_dev> devices;
  for (int32_t unit = 1; unit <= 4; ++unit)
    devices.push_back(MakeDevice(unit, {MakeGroup(1, 1, gtHoldingRegisters)}));
  AttachDevices(devices);
  WriteVariable(3, gtHoldingRegisters, 50, dtUInt16);
  device_.Push({});
  Reply enters_write;  // the write arrives while device 2 is polled
  enters_write.edit = [](std::vector<uint8_t>&) { QueueModbusWrite(1, "77"); };
  device_.Push(enters_write);

  line_.Sweep();
  EXPECT_EQ(NewRequests(), (std::vector<std::string>{"01 03 00 00 00 01", "02 03 00 00 00 01",
                                                     "03 10 00 31 00 01 02 00 4D"}));
  EXPECT_EQ(TuDevice.load(), 0);
  EXPECT_EQ(device_.Register(49), 77);

  line_.Sweep();
  const auto next = NewRequests();
  ASSERT_EQ(next.size(), 4u);
  EXPECT_EQ(next[0], "01 03 00 00 00 01");
}

TEST_F(Engine, WriteOfAnotherLinesDeviceIsLeftInTheMailbox) {
  AttachDevices({MakeDevice(1, {MakeGroup(1, 1, gtHoldingRegisters)})});
  WriteVariable(9, gtHoldingRegisters, 50, dtUInt16);
  QueueModbusWrite(1, "5");
  line_.ExecuteModbusWrite();
  EXPECT_TRUE(NewRequests().empty());
  EXPECT_EQ(TuDevice.load(), 9);
}

TEST_F(Engine, WritesByKind) {
  WaitForEveryAnswer();
  AttachDevices({MakeDevice(1, {MakeGroup(1, 1, gtHoldingRegisters)})});
  struct Case {
    int32_t kind;
    int32_t data_type;
    const char* value;
    std::vector<std::string> sent;
  };
  const Case cases[] = {
      {gtCoils, 0, "True", {"01 05 00 13 FF 00"}},
      {gtCoils, 0, "False", {"01 05 00 13 00 00"}},
      {gtHoldingRegisters, dtInt16, "-1", {"01 10 00 13 00 01 02 FF FF"}},
      {gtInputRegisters, dtFloat32, "1.5", {"01 10 00 13 00 02 04 00 00 3F C0"}},
      {gtDiscreteInputs, 0, "1", {}},
      {gtNotPolled, 0, "1", {}},
  };
  for (const Case& c : cases) {
    WriteVariable(1, c.kind, 20, c.data_type);
    QueueModbusWrite(1, c.value);
    line_.ExecuteModbusWrite();
    EXPECT_EQ(NewRequests(), c.sent) << c.kind << " " << c.value;
    EXPECT_EQ(TuDevice.load(), 0);
  }
  EXPECT_EQ(LogCount("Write TU"), 6);
}

TEST_F(Engine, WriteThatFailsEmptiesTheMailboxAndLeavesATrace) {
  AttachDevices({MakeDevice(1, {MakeGroup(1, 1, gtHoldingRegisters)})});
  WriteVariable(1, gtCoils, 20, 0);
  QueueModbusWrite(1, "1e300");  // cannot be rounded for the coil
  EXPECT_NE(TuDevice.load(), 0);
  EXPECT_NO_THROW(line_.ExecuteModbusWrite());
  EXPECT_EQ(TuDevice.load(), 0);
  EXPECT_TRUE(NewRequests().empty());
  EXPECT_NE(ServiceLog().find("Write TU"), std::string::npos);
  EXPECT_NE(ServiceLog().find("Ошибка Write TU"_w), std::string::npos);
}

// Mended: a float register took 1e300 as an infinity; it is refused on entry.
TEST_F(Engine, AFloatWriteBeyondTheSingleRangeIsRefusedOnEntry) {
  AttachDevices({MakeDevice(1, {MakeGroup(1, 1, gtHoldingRegisters)})});
  WriteVariable(1, gtHoldingRegisters, 20, dtFloat32);
  QueueModbusWrite(1, "1e300");
  EXPECT_EQ(TuDevice.load(), 0);
  EXPECT_NE(ServiceLog().find("вне диапазона типа регистра"_w), std::string::npos);
  QueueModbusWrite(1, "3.40282346638529E38");  // FLT_MAX's text: the nearest single
  line_.ExecuteModbusWrite();
  EXPECT_EQ(NewRequests(), (std::vector<std::string>{"01 10 00 13 00 02 04 FF FF 7F 7F"}));
}

TEST_F(Engine, CommandStringOnARelayWritesThePasswordBeforeEachFrame) {
  WaitForEveryAnswer();
  TModBus_dev relay = MakeDevice(1, {MakeGroup(1, 1, gtHoldingRegisters)});
  relay.typ_dev = kDevTypeRelay;
  relay.Password = "1234";
  AttachDevices({relay});
  WriteVariable(1, gtCoils, 20, 0);
  Perem[1].MBCmdOn = "050013FF00; 0600010002";
  QueueModbusWrite(1, "1");
  line_.ExecuteModbusWrite();
  EXPECT_EQ(NewRequests(), (std::vector<std::string>{"01 06 02 F8 04 D2", "01 05 00 13 FF 00",
                                                     "01 06 02 F8 04 D2", "01 06 00 01 00 02"}));
  EXPECT_EQ(TuDevice.load(), 0);
  EXPECT_EQ(LogCount(" Start SendStrTU 050013FF00; 0600010002"), 1);
  EXPECT_EQ(LogCount(" Запись пароля БЗП 050013FF00"_w), 1);
  EXPECT_EQ(LogCount(" SendStrTU to_tu = 0600010002"), 1);
  EXPECT_EQ(LogCount(" End SendStrTU "), 1);
  EXPECT_EQ(LogCount("02 F8"), 0);  // the password frames leave no trace
}

TEST_F(Engine, CommandStringSendsAtMostTenFramesAndRefusesOneThatIsNoHex) {
  WaitForEveryAnswer();
  AttachDevices({MakeDevice(1, {MakeGroup(1, 1, gtHoldingRegisters)})});
  line_.poll.Tek_nom = 1;
  line_.SendStrTU("4101;4102;4103;4104;4105;4106;4107;4108;4109;4110;4111;4112");
  const auto sent = NewRequests();
  ASSERT_EQ(sent.size(), 10u);
  EXPECT_EQ(sent[9], "01 41 10");

  // Only a coil write with a command for the value 1: 0 writes the coil.
  WriteVariable(1, gtCoils, 20, 0);
  Perem[1].MBCmdOn = "0600XY";
  QueueModbusWrite(1, "0");
  line_.ExecuteModbusWrite();
  EXPECT_EQ(NewRequests(), (std::vector<std::string>{"01 05 00 13 00 00"}));
  QueueModbusWrite(1, "1");
  line_.ExecuteModbusWrite();
  EXPECT_TRUE(NewRequests().empty());
  EXPECT_EQ(TuDevice.load(), 0);
  EXPECT_NE(ServiceLog().find("0600XY"), std::string::npos);
}

class RelayClock : public Engine {
 protected:
  void AttachRelay(const std::string& password) {
    TModBus_dev relay = MakeDevice(1, {MakeGroup(1, 1, gtHoldingRegisters)});
    relay.typ_dev = kDevTypeRelay;
    relay.Password = password;
    AttachDevices({relay});
    line_.poll.Tek_nom = 1;
  }
  // The relay's clock registers 266..272 (wire 265..271).
  void SetRelayTime(uint16_t second, uint16_t year) {
    const uint16_t fields[] = {second, 0, 10, 2, 14, 12, year};
    for (uint16_t i = 0; i < 7; ++i) device_.SetRegister(265 + i, fields[i]);
  }

  testing_support::ManualClock wall_;  // Monday 2026-12-14 10:00:30
};

TEST_F(RelayClock, ThreeSecondsBehindIsSetTwoAreLeftAlone) {
  wall_.WaitForEveryAnswer(LineHandle());
  AttachRelay("");
  SetRelayTime(27, 2026);
  line_.PollDevice();
  EXPECT_EQ(NewRequests(), (std::vector<std::string>{
                               "01 03 00 00 00 01",  // the group
                               "01 03 01 09 00 07",  // the clock
                               "01 06 02 F8 20 AA",  // fallback password 8362
                               "01 06 01 09 00 1E",  // seconds 30
                               "01 06 01 0A 00 00",  // minutes
                               "01 06 01 0B 00 0A",  // hours
                               "01 06 01 0C 00 02",  // Monday (Sunday is 1)
                               "01 06 01 0D 00 0E",  // day
                               "01 06 01 0E 00 0C",  // month; the year is right
                           }));
  EXPECT_EQ(LogCount(" Синхронизация времени БЗП "_w), 1);
  EXPECT_EQ(LogCount("02 F8"), 0);

  line_.PollDevice();  // not due again within 71 s
  EXPECT_EQ(NewRequests().size(), 1u);

  wall_.AdvanceSeconds(72);  // 10:01:42
  SetRelayTime(30, 2025);
  line_.PollDevice();
  const auto again = NewRequests();
  ASSERT_EQ(again.size(), 10u);
  EXPECT_EQ(again[3], "01 06 01 09 00 2A");
  EXPECT_EQ(again[9], "01 06 01 0F 07 EA");  // year 2026

  wall_.AdvanceSeconds(72);  // 10:02:54
  SetRelayTime(52, 2026);
  line_.PollDevice();
  EXPECT_EQ(NewRequests().size(), 2u);  // the group and the clock read only
}

TEST_F(RelayClock, WallClockSetBackDoesNotHoldTheNextSetting) {
  wall_.WaitForEveryAnswer(LineHandle());
  AttachRelay("");
  SetRelayTime(0, 2026);
  line_.PollDevice();
  EXPECT_EQ(NewRequests().size(), 9u);
  wall_.MoveWallSeconds(-3600);  // 09:00:30
  wall_.AdvanceSeconds(72);
  SetRelayTime(0, 2026);
  line_.PollDevice();
  const auto again = NewRequests();
  ASSERT_GE(again.size(), 2u);
  EXPECT_EQ(again[1], "01 03 01 09 00 07");  // the clock is read again
}

TEST_F(RelayClock, FailedPollOrClockReadSetsNothingAndWaitsItsPeriod) {
  AttachRelay("77");
  SetRelayTime(0, 2026);
  Reply silent;
  silent.silent = true;
  device_.Push({});
  device_.Push(silent);  // the clock read gets no answer
  line_.PollDevice();
  EXPECT_EQ(NewRequests().size(), 2u);
  wall_.AdvanceSeconds(60);
  line_.PollDevice();
  EXPECT_EQ(NewRequests().size(), 1u);
  wall_.AdvanceSeconds(12);
  line_.PollDevice();
  const auto sent = NewRequests();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[2], "01 06 02 F8 00 4D");  // the relay's own password 77
}

}  // namespace
