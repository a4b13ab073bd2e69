// Polling as the service runs it: a project file and a device file, the full
// start with its polling threads, libmodbus (or our scripted device) as the
// field devices on a pseudo-terminal and on loopback TCP, and the stop.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/globals.h"
#include "core/perem.h"
#include "core/project_file.h"
#include "core/values.h"
#include "modbus/master_frame.h"
#include "platform/cp1251.h"
#include "polling/channel.h"
#include "polling/device_tables.h"
#include "polling/device_writes.h"
#include "polling/line_registry.h"
#include "polling/opros_device.h"
#include "polling/poll_threads.h"
#include "service/service.h"
#include "tests/peers/endpoints.h"
#include "tests/peers/hex.h"
#include "tests/peers/scripted_device.h"
#include "tests/polling/answer_arrives.h"
#include "tests/polling/device_file_builder.h"
#include "tests/polling/libmodbus_device.h"
#include "tests/support/project_builder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

using core::FindPeremIndex;
using core::LoadProjectFile;
using core::Perem;
using core::pkModbusWrite;
using core::pkPolled;
using core::SetNewValueToPerem;
using modbus::dtFloat32;
using modbus::dtInt16;
using modbus::dtInt32;
using modbus::dtOffset16;
using modbus::dtUInt16;
using modbus::dtUInt32;
using modbus::tmModbusTcp;
using modbus::tmRtuOverTcp;
using polling::BuferWriteCount;
using polling::ChannelPort;
using polling::DeviceLineRunning;
using polling::gtCoils;
using polling::gtDiscreteInputs;
using polling::gtHoldingRegisterBits;
using polling::gtHoldingRegisters;
using polling::gtInputRegisters;
using polling::OprosThreadCount;
using polling::OprosThreads;
using polling::ResetDeviceWrites;
using polling::ResetPollingTables;
using polling::TakeNextModbusWrite;
using polling::TuDevice;
using polling::WaitPollingThreadsEnded;
using service::ComposeValueBus;
using service::FullStart;
using service::StopService;

namespace {

using testing_support::CfgDevice;
using testing_support::CfgGroup;
using testing_support::CfgTag;
using testing_support::LibmodbusDevice;
using Transport = LibmodbusDevice::Transport;

constexpr int kWaitMs = 20000;  // generous: CI machines are slow and busy
constexpr int kAnswerWaitMs = 30;

void SleepRealMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

CfgTag Tag(std::string name, int reg, int data_type = dtUInt16, int word_order = 0) {
  CfgTag t;
  t.name = std::move(name);
  t.reg_addr = reg;
  t.data_type = data_type;
  t.word_order = word_order;
  return t;
}

CfgGroup Group(int type, int start, int count, std::vector<CfgTag> tags) {
  CfgGroup g;
  g.group_type = type;
  g.start_reg = start;
  g.reg_count = count;
  g.tags = std::move(tags);
  return g;
}

// A device of the device file on a libmodbus device's line.
CfgDevice DeviceOn(const LibmodbusDevice& line, Transport transport, std::string name) {
  CfgDevice d;
  d.name = std::move(name);
  d.slave_address = LibmodbusDevice::kUnit;
  d.answer_wait_ms = kAnswerWaitMs;
  if (transport == Transport::kRtuPty) {
    d.port = line.pty_path();
  } else {
    d.tcp_mode = transport == Transport::kModbusTcp ? tmModbusTcp : tmRtuOverTcp;
    d.host = "127.0.0.1";
    d.tcp_port = line.port();
  }
  return d;
}

// The service's start and stop around the devices and variables of a test.
class PollingRun : public ::testing::Test {
 protected:
  ~PollingRun() override {
    Stop();
    ResetDeviceWrites();
    ResetPollingTables();
  }

  // The service stop; the devices of a test must outlive it.
  void Stop() {
    StopService();
    EXPECT_TRUE(WaitPollingThreadsEnded(kWaitMs));
  }

  // One variable per tag of each device, named after the tag (of kind
  // pkModbusWrite when the name begins with "w_", else pkPolled), plus each
  // device's link-status variable "<device>.link".
  void Start(const std::vector<CfgDevice>& devices,
             const std::vector<testing_support::CfgChannel>& channels = {}) {
    testing_support::ProjectDesc project;
    for (const CfgDevice& d : devices) {
      for (const CfgGroup& g : d.groups)
        for (const CfgTag& t : g.tags) {
          const uint8_t kind = t.name.rfind("w_", 0) == 0 ? pkModbusWrite : pkPolled;
          project.vars.push_back(Var(t.name, d.name, t.name, kind));
        }
      project.vars.push_back(Var(d.name + ".link", d.name, "Alarm", pkPolled));
    }
    program_.dir().Write("main.gpr", testing_support::BuildProject(project).Text("\r\n"));
    program_.dir().Write("Modbus.cfg", testing_support::BuildModbusCfg(devices, channels));
    program_.dir().Write("cnf.ini", "[Save_Obmen_v_File]\r\nSave_Obmen_v_File=1\r\n");
    LoadProjectFile();
    ComposeValueBus();
    FullStart();
  }

  static testing_support::VarDesc Var(std::string name, std::string source, std::string item,
                                      uint8_t kind) {
    testing_support::VarDesc v = testing_support::NamedVar(std::move(name));
    v.cfg.Kind = kind;
    v.cfg.Source = std::move(source);
    v.cfg.Item = std::move(item);
    return v;
  }

  static std::string Value(const std::string& name) {
    const int32_t i = FindPeremIndex(name);
    return i > 0 ? Perem[i].Value.Get() : "<no variable " + name + ">";
  }

  // Waits until every named variable shows its text; on time-out the
  // mismatches are reported.
  void ExpectValues(const std::vector<std::pair<std::string, std::string>>& want) {
    const auto all_there = [&] {
      for (const auto& [name, text] : want)
        if (Value(name) != text) return false;
      return true;
    };
    if (WaitFor(all_there)) return;
    for (const auto& [name, text] : want) EXPECT_EQ(Value(name), text) << name;
  }

  // Polls the condition with the service tick's write step in between, as
  // the tick does once a second (here more often, to keep tests short).
  static bool WaitFor(const std::function<bool()>& done) {
    constexpr std::chrono::milliseconds kTickStep{50};
    return testing_support::WaitUntil(
        [&] {
          if (done()) return true;
          TakeNextModbusWrite();
          return false;
        },
        testing_support::kWaitLimit, kTickStep);
  }

  std::string ServiceLog() const { return program_.dir().Read("log_service.txt"); }

  testing_support::ProgramDirFixture program_;
};

class EveryType : public PollingRun, public ::testing::WithParamInterface<Transport> {
 protected:
  EveryType() : device_(GetParam()) {}
  ~EveryType() override { Stop(); }
  LibmodbusDevice device_;
};

TEST_P(EveryType, ValuesReachTheirVariablesDecodedAndScaled) {
  const uint16_t registers[] = {235,    0xFFFF, 1,      2, 1, 2,      0xFFFF,
                                0xFFFE, 0x7FF6, 0x4120, 0, 0, 0x3FC0, 0x8001};
  for (int r = 0; r < 14; ++r) device_.SetHoldingRegister(r, registers[r]);
  device_.SetInputRegister(0, 4242);
  CfgDevice d = DeviceOn(device_, GetParam(), "Dev");
  CfgTag scaled = Tag("u16", 1);
  scaled.scale = "0.1";
  scaled.offset = "-5";
  CfgTag b1 = Tag("b1", 14), b2 = Tag("b2", 14), b16 = Tag("b16", 14);
  b1.bit_number = 1;
  b2.bit_number = 2;
  b16.bit_number = 16;
  CfgTag c1inv = Tag("c1inv", 1), d2inv = Tag("d2inv", 2);
  c1inv.inversion = 2;
  d2inv.inversion = 2;
  d.groups = {
      Group(gtHoldingRegisters, 1, 13,
            {scaled, Tag("i16", 2, dtInt16), Tag("u32hi", 3, dtUInt32, 2),
             Tag("u32lo", 5, dtUInt32, 1), Tag("i32", 7, dtInt32, 2), Tag("o16", 9, dtOffset16),
             Tag("f32hi", 10, dtFloat32, 2), Tag("f32lo", 12, dtFloat32, 0)}),
      Group(gtInputRegisters, 1, 2, {Tag("in1", 1)}),
      Group(gtHoldingRegisterBits, 14, 1, {b1, b2, b16}),
      Group(gtCoils, 1, 10, {Tag("c1", 1), c1inv, Tag("c2", 2)}),
      Group(gtDiscreteInputs, 1, 8, {Tag("d1", 1), d2inv}),
  };
  Start({d});
  ExpectValues({{"u16", "18.5"},
                {"i16", "-1"},
                {"u32hi", "65538"},
                {"u32lo", "131073"},
                {"i32", "-2"},
                {"o16", "-10"},
                {"f32hi", "10"},
                {"f32lo", "1.5"},
                {"in1", "4242"},
                {"b1", "1"},
                {"b2", "0"},
                {"b16", "1"},
                {"c1", "1"},
                {"c1inv", "0"},
                {"c2", "0"},
                {"d1", "1"},
                {"d2inv", "1"},
                {"Dev.link", "0"}});

  device_.SetHoldingRegister(1, 0x8000);  // a new value reaches its variable
  ExpectValues({{"i16", "-32768"}});
  const std::string exchange_log = program_.dir().Read("Thread1.txt");
  EXPECT_NE(exchange_log.find("Start Thread"), std::string::npos);
  EXPECT_NE(exchange_log.find(" Start Poling device Dev"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Lines, EveryType,
                         ::testing::Values(Transport::kRtuPty, Transport::kModbusTcp,
                                           Transport::kRtuOverTcp),
                         [](const ::testing::TestParamInfo<Transport>& p) {
                           return p.param == Transport::kRtuPty      ? "SerialRtu"
                                  : p.param == Transport::kModbusTcp ? "ModbusTcp"
                                                                     : "RtuOverTcp";
                         });

class SerialDevice : public PollingRun {
 protected:
  ~SerialDevice() override { Stop(); }
  LibmodbusDevice device_{Transport::kRtuPty};
};

TEST_F(SerialDevice, SilentDeviceShowsNoDataIsSkippedForItsRetryTimeAndComesBack) {
  CfgDevice d = DeviceOn(device_, Transport::kRtuPty, "Dev");
  d.fail_retry_sec = 2;
  d.groups = {Group(gtHoldingRegisters, 1, 1, {Tag("v", 1)})};
  Start({d});
  ExpectValues({{"v", "8192"}, {"Dev.link", "0"}});

  device_.SetSilent(true);
  ExpectValues({{"v", "??"}, {"Dev.link", "1"}});
  const int before = device_.Requests();
  SleepRealMs(1000);
  // Polled every ~0.2 s without the back-off; with it, not before the retry
  // time of 2 s after the failed poll counted in before. The second of
  // margin covers a sleep that a busy machine stretches; one stretched past
  // the retry time sees the one poll that ends the back-off.
  EXPECT_LE(device_.Requests() - before, 1);

  device_.SetSilent(false);
  ExpectValues({{"v", "8192"}, {"Dev.link", "0"}});
}

TEST_F(SerialDevice, WriteForADeviceWhoseLineEndedIsDroppedAndTheNextGoesOn) {
  LibmodbusDevice tcp(Transport::kModbusTcp);
  CfgDevice a = DeviceOn(device_, Transport::kRtuPty, "A");
  a.groups = {Group(gtHoldingRegisters, 1, 1, {Tag("w_a", 1)})};
  CfgDevice b = DeviceOn(tcp, Transport::kModbusTcp, "B");
  b.groups = {Group(gtHoldingRegisters, 1, 1, {Tag("w_b", 1)})};
  Start({a, b});
  ASSERT_EQ(OprosThreadCount, 2);
  ExpectValues({{"A.link", "0"}, {"B.link", "0"}});
  OprosThreads[1]->Terminate();  // line A ends
  ASSERT_TRUE(WaitFor([] { return !DeviceLineRunning(1); }));

  SetNewValueToPerem("w_a", "5");  // into the mailbox, for a line that is gone
  SetNewValueToPerem("w_b", "6");  // queued behind it
  EXPECT_TRUE(WaitFor([&] { return tcp.HoldingRegister(0) == 6; }));
  EXPECT_EQ(device_.HoldingRegister(0), 0x2000);
  EXPECT_NE(ServiceLog().find("Запись ТУ отброшена: нет потока опроса устройства A"_w),
            std::string::npos);
}

class TcpDevice : public PollingRun {
 protected:
  ~TcpDevice() override { Stop(); }
  LibmodbusDevice device_{Transport::kModbusTcp};
};

TEST_F(TcpDevice, OperatorWritesReachRegistersBitsCoilsAndCommandStrings) {
  device_.SetHoldingRegister(29, 0x0001);
  CfgDevice d = DeviceOn(device_, Transport::kModbusTcp, "Dev");
  CfgTag bit = Tag("w_bit", 30);
  bit.bit_number = 3;
  CfgTag cmd = Tag("w_cmd", 6);
  cmd.cmd_on = "050013FF00";   // coil 20 on
  cmd.cmd_off = "0600280007";  // register 41 := 7
  d.groups = {Group(gtHoldingRegisters, 20, 5,
                    {Tag("w_u16", 20), Tag("w_i32", 21, dtInt32, 2), Tag("w_f32", 23, dtFloat32)}),
              Group(gtHoldingRegisterBits, 30, 1, {bit}),
              Group(gtCoils, 1, 10, {Tag("w_coil", 5), cmd})};
  Start({d});
  ExpectValues({{"w_bit", "0"}, {"Dev.link", "0"}});  // polled: the bit's word is known

  SetNewValueToPerem("w_u16", "1234");
  SetNewValueToPerem("w_i32", "-2");
  SetNewValueToPerem("w_f32", "1.5");
  SetNewValueToPerem("w_bit", "1");
  SetNewValueToPerem("w_coil", "True");
  SetNewValueToPerem("w_cmd", "1");
  SetNewValueToPerem("w_cmd", "0");
  const auto all_written = [&] {
    return device_.HoldingRegister(19) == 1234 && device_.HoldingRegister(20) == 0xFFFF &&
           device_.HoldingRegister(21) == 0xFFFE && device_.HoldingRegister(22) == 0 &&
           device_.HoldingRegister(23) == 0x3FC0 && device_.HoldingRegister(29) == 0x2001 &&
           device_.Coil(4) && device_.Coil(19) && device_.HoldingRegister(40) == 7;
  };
  EXPECT_TRUE(WaitFor(all_written));
  EXPECT_EQ(BuferWriteCount(), 0);
  ExpectValues({{"w_bit", "1"}, {"w_u16", "1234"}});  // the next polls bring them back
}

TEST_F(TcpDevice, FailedWriteLeavesThePollingThreadRunning) {
  CfgDevice d = DeviceOn(device_, Transport::kModbusTcp, "Dev");
  d.groups = {
      Group(gtHoldingRegisters, 1, 4, {Tag("v", 1), Tag("w_f32", 2, dtFloat32), Tag("w_u16", 4)}),
      Group(gtCoils, 1, 1, {Tag("w_coil", 1)})};
  Start({d});
  ExpectValues({{"v", "8192"}});

  SetNewValueToPerem("w_f32", "1e300");  // no single-precision float holds it: refused
  EXPECT_NE(ServiceLog().find("вне диапазона типа регистра"_w), std::string::npos);
  SetNewValueToPerem("w_coil", "1e300");  // cannot be rounded when it is carried out
  EXPECT_TRUE(WaitFor([] { return TuDevice.load() == 0; }));
  EXPECT_TRUE(WaitFor([&] { return ServiceLog().find("Ошибка Write TU"_w) != std::string::npos; }));

  SetNewValueToPerem("w_u16", "99");
  EXPECT_TRUE(WaitFor([&] { return device_.HoldingRegister(3) == 99; }));
  device_.SetHoldingRegister(0, 4321);
  ExpectValues({{"v", "4321"}});
}

// Our scripted device answers every unit address, so two devices share its
// line; it cuts device 2's coil answers to one data byte, which no longer
// answers a request for sixteen coils.
class ShortBitAnswers : public PollingRun {
 protected:
  ~ShortBitAnswers() override { Stop(); }
  test_peers::ScriptedDevice line_;
};

TEST_F(ShortBitAnswers, BitsTheAnswerDidNotCarryAreNoValues) {
  for (uint16_t c = 0; c < 200; ++c) line_.SetCoil(c, true);
  test_peers::Reply cut;
  cut.edit = [](std::vector<uint8_t>& answer) {
    if (answer.size() < 7 || answer[0] != 2 || answer[1] != modbus::fnReadCoils) return;
    answer.resize(4);
    answer[2] = 1;
    const uint16_t crc = modbus::Crc16(answer);
    answer.push_back(static_cast<uint8_t>(crc & 0xFF));
    answer.push_back(static_cast<uint8_t>(crc >> 8));
  };
  for (int i = 0; i < 2000; ++i) line_.Push(cut);
  CfgDevice one;
  one.name = "One";
  one.port = line_.pty_path();
  one.answer_wait_ms = kAnswerWaitMs;
  one.slave_address = 1;
  one.groups = {Group(gtCoils, 1, 16, {Tag("a12", 12)}),
                Group(gtCoils, 1, 130, {Tag("a120", 120), Tag("a125", 125)})};
  CfgDevice two = one;
  two.name = "Two";
  two.slave_address = 2;
  two.groups = {Group(gtCoils, 1, 16, {Tag("b3", 3), Tag("b12", 12)})};
  Start({one, two});
  // An answer with fewer bytes than the coils asked need is no answer to the
  // request: device two shows no values and a failed link.
  ExpectValues({{"a12", "1"}, {"a120", "1"}, {"b3", "??"}, {"Two.link", "1"}});
  // Device one's answers left 1s in every place; none of them shows as a value.
  EXPECT_EQ(Value("b12"), "??");
  EXPECT_EQ(Value("a125"), "??");
}

// A client of a transparent channel talks to the line's device between the
// line's own polls; the line polls again once the client has been quiet for
// the hold time.
class ChannelRun : public PollingRun, public ::testing::WithParamInterface<Transport> {
 protected:
  ChannelRun() : device_(GetParam()) {
    // The client's request is sent once: on a serial line its answer must
    // not come after the line's answer wait. The device answers every
    // request, so the wait may last until the answer is there.
    if (GetParam() == Transport::kRtuPty)
      answers_.emplace([] { return testing_support::ComHandleOf(*OprosThreads[1]); },
                       testing_support::AnswerArrives::LineThread::kWhicheverWaits);
  }
  ~ChannelRun() override { Stop(); }
  LibmodbusDevice device_;
  // Last: it goes once the threads that read it have ended.
  std::optional<testing_support::AnswerArrivesClock> answers_;
};

TEST_P(ChannelRun, ClientReachesTheDeviceAndHoldsTheLineOnlyWhileItTalks) {
  const bool serial = GetParam() == Transport::kRtuPty;
  CfgDevice d = DeviceOn(device_, GetParam(), "Dev");
  d.groups = {Group(gtHoldingRegisters, 1, 3, {Tag("v", 1), Tag("w_w", 3)})};
  testing_support::CfgChannel channel;
  channel.name = serial ? device_.pty_path() : "127.0.0.1:" + std::to_string(device_.port());
  channel.hold_ms = 5000;
  Start({d}, {channel});
  ExpectValues({{"v", "8192"}});
  ASSERT_GT(ChannelPort(1), 0);

  test_peers::LoopbackClient client(ChannelPort(1));
  ASSERT_TRUE(client.connected());
  // Registers 6 and 7 of unit 17, in the line's own framing.
  const std::string request = serial ? test_peers::WithCrc("11 03 00 05 00 02")
                                     : test_peers::Bytes("00 07 00 00 00 06 11 03 00 05 00 02");
  const std::string answer = serial ? test_peers::WithCrc("11 03 04 20 05 20 06")
                                    : test_peers::Bytes("00 07 00 00 00 07 11 03 04 20 05 20 06");
  client.Send(request);
  EXPECT_EQ(test_peers::Hex(client.Receive(answer.size(), 15000)), test_peers::Hex(answer));

  // The hold time runs: the line's own polls and writes wait, and a write
  // for its device is dropped. Looked at for 2 s of the 5 s hold time: 3 s
  // of margin for a sleep that a busy machine stretches.
  const int held = device_.Requests();
  SetNewValueToPerem("w_w", "77");
  TakeNextModbusWrite();
  SleepRealMs(2000);
  EXPECT_LE(device_.Requests() - held, 1);
  EXPECT_EQ(TuDevice.load(), 0);

  // Once the client is quiet for the hold time the line polls again.
  device_.SetHoldingRegister(0, 4321);
  ExpectValues({{"v", "4321"}});
  EXPECT_EQ(device_.HoldingRegister(2), 0x2002);
  EXPECT_NE(program_.dir().Read("Thread1.txt").find(" прозр. канал -> "_w), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Lines, ChannelRun,
                         ::testing::Values(Transport::kRtuPty, Transport::kModbusTcp),
                         [](const ::testing::TestParamInfo<Transport>& p) {
                           return p.param == Transport::kRtuPty ? "SerialRtu" : "ModbusTcp";
                         });

// On a Modbus TCP line a channel hands the device whole frames only, one
// request at a time: the largest write there is goes whole, the read behind
// it in the same block gets its own answer, and a frame cut short is dropped
// whole. The line's own polls stay in step.
TEST_F(PollingRun, ModbusTcpChannelForwardsWholeFramesOnly) {
  LibmodbusDevice device(Transport::kModbusTcp);
  CfgDevice d = DeviceOn(device, Transport::kModbusTcp, "Dev");
  d.groups = {Group(gtHoldingRegisters, 1, 1, {Tag("v", 1)})};
  testing_support::CfgChannel channel;
  channel.name = "127.0.0.1:" + std::to_string(device.port());
  Start({d}, {channel});
  ExpectValues({{"v", "8192"}});
  ASSERT_GT(ChannelPort(1), 0);
  test_peers::LoopbackClient client(ChannelPort(1));
  ASSERT_TRUE(client.connected());

  // Registers 300..422 (wire addresses) written with 0x4000 + their number:
  // 123 registers, 259 bytes with the header.
  constexpr int kFirst = 300, kCount = 123;
  std::string write = test_peers::Bytes("00 2A 00 00 00 FD 11 10 01 2C 00 7B F6");
  for (int i = 0; i < kCount; ++i) {
    write += static_cast<char>(0x40);
    write += static_cast<char>(i);
  }
  ASSERT_EQ(write.size(), 259u);
  const std::string read = test_peers::Bytes("00 2B 00 00 00 06 11 03 01 2C 00 02");
  const std::string answers = test_peers::Bytes("00 2A 00 00 00 06 11 10 01 2C 00 7B") +
                              test_peers::Bytes("00 2B 00 00 00 07 11 03 04 40 00 40 01");
  const int before = device.Requests();
  client.Send(write + read);
  EXPECT_EQ(test_peers::Hex(client.Receive(answers.size(), 15000)), test_peers::Hex(answers));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(device.HoldingRegister(kFirst + i), 0x4000 + i) << i;

  // A frame cut short by the end of its block reaches the device in no part:
  // the registers it names, cleared first, are all still clear after the
  // line's next poll. Had its 200 bytes gone ahead, the device would have
  // taken the polls behind them as the rest of the write.
  const int after_block = device.Requests();
  EXPECT_GE(after_block - before, 2);
  for (int i = 0; i < kCount; ++i) device.SetHoldingRegister(kFirst + i, 0);
  client.Send(write.substr(0, 200));
  const std::string dropped =
      "Прозрачный канал 0: кадр клиента неполон или длиннее 260 байт и отброшен"_w;
  EXPECT_TRUE(WaitFor([&] { return ServiceLog().find(dropped) != std::string::npos; }))
      << ServiceLog();
  device.SetHoldingRegister(0, 4321);
  ExpectValues({{"v", "4321"}});
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(device.HoldingRegister(kFirst + i), 0) << i;
}

// The relay parameter files a line reads at its start, as its exchange log
// shows them.
TEST_F(SerialDevice, ExchangeLogListsTheRelayParameterFiles) {
  program_.dir().Write("param\\Relay.cfg", "K1;V1\r\nA;1\r\nK2;V2\r\n");
  CfgDevice relay = DeviceOn(device_, Transport::kRtuPty, "Relay");
  relay.oscill_download = true;
  relay.groups = {Group(gtHoldingRegisters, 1, 1, {Tag("v", 1)})};
  CfgDevice other = relay;
  other.name = "../Relay";
  Start({relay, other});
  ExpectValues({{"v", "8192"}});
  const std::string log = program_.dir().Read("Thread1.txt");
  const std::string dir = program_.dir().path() + "/";
  const std::string read_lines = " Считана для Relay\nK1=>V1\nK2=>V2\n"_w;
  const std::string not_found = " не найден файл"_w;
  std::vector<std::string> lines;
  lines.emplace_back(" Start Load cgf SEPAMS \n");
  lines.push_back(read_lines);
  lines.push_back(not_found + dir + "param\\../Relay.cfg\n");
  lines.emplace_back(" END Load cgf SEPAMS \n");
  for (const std::string& line : lines) EXPECT_NE(log.find(line), std::string::npos) << line;
  EXPECT_LT(log.find("END Load cgf SEPAMS"), log.find(" Start Thread "));
}

}  // namespace
