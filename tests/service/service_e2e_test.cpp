// The whole service on a small project: the real start, main loop and stop
// with a libmodbus field device on loopback. A polled value travels through
// the value bus into the Modbus slave image (read back by a libmodbus master
// over the slave's TCP port), the history file and the journal, and the
// service ends through a restart request.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/connection_queries.h"
#include "core/globals.h"
#include "core/history.h"
#include "core/perem.h"
#include "core/value_bus.h"
#include "iec104/iec104.h"
#include "modbus_slave/modbus_slave.h"
#include "modbus_slave/tcp_slave.h"
#include "platform/cp1251.h"
#include "platform/files.h"
#include "platform/process.h"
#include "polling/poll_threads.h"
#include "polling/polling.h"
#include "service/service.h"
#include "tests/peers/endpoints.h"
#include "tests/peers/iec104_master.h"
#include "tests/polling/device_file_builder.h"
#include "tests/polling/libmodbus_device.h"
#include "tests/polling/wall_clock.h"
#include "tests/service/iec_client.h"
#include "tests/support/libmodbus_master.h"
#include "tests/support/loopback.h"
#include "tests/support/outside_tools.h"
#include "tests/support/project_builder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"
#include "web/web.h"

namespace connection_queries = core::connection_queries;
namespace value_bus = core::value_bus;
using core::FindPeremIndex;
using core::itSingle;
using core::kHistoryRecordSize;
using core::Perem;
using core::pkModbusWrite;
using core::pkPolled;
using core::pmBoth;
using core::RestartRequest;
using core::rfUInt16;
using core::ServiceRunning;
using core::stInputs;
using core::stRegisters;
using core::TMBConnections;
using modbus::tmModbusTcp;
using polling::WaitPollingThreadsEnded;
using service::DefaultServiceSteps;
using service::RunService;
using service::ServiceSteps;
using service::ServiceTickOnce;
using service::Steps;

namespace {

using testing_support::LibmodbusDevice;

constexpr int kWaitMs = 30000;  // generous: CI machines are slow and busy
constexpr int kStationAddress = 1;
constexpr int kSlaveRegister = 10;
constexpr int kTickMs = 200;

void SleepRealMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool WaitFor(const std::function<bool()>& done) {
  for (int waited = 0; waited < kWaitMs; waited += 50) {
    if (done()) return true;
    SleepRealMs(50);
  }
  return done();
}

// One holding register of the service's slave image, read by a libmodbus
// master over a fresh connection; nullopt when the read fails.
std::optional<uint16_t> ReadSlaveRegister(int port, int address) {
  return testing_support::ReadHoldingRegister(port, kStationAddress, address);
}

// The service tick's work at a faster pace, on a thread the test can end: the
// real tick thread runs until the process exits.
class TestTick {
 public:
  TestTick()
      : thread_([this] {
          while (!stop_) {
            ServiceTickOnce();
            SleepRealMs(kTickMs);
          }
        }) {}
  ~TestTick() {
    stop_ = true;
    thread_.join();
  }
  TestTick(const TestTick&) = delete;
  TestTick& operator=(const TestTick&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class ServiceEndToEnd : public ::testing::Test {
 protected:
  ServiceEndToEnd() {
    saved_steps_ = Steps();
    Steps() = DefaultServiceSteps();
    // The service's thread starts the tick while the test body may already be
    // done and tearing down: both sides take the lock.
    Steps().StartServiceTick = [this] {
      std::lock_guard lock(tick_mutex_);
      tick_.emplace();
    };
    Steps().StopServiceTick = [this] {
      std::lock_guard lock(tick_mutex_);
      tick_.reset();
    };
    value_bus::ResetValueBus();
    connection_queries::Reset();
  }
  ~ServiceEndToEnd() override {
    {
      std::lock_guard lock(tick_mutex_);
      tick_.reset();
    }
    if (service_.joinable()) {
      RestartRequest = true;
      service_.join();
    }
    EXPECT_TRUE(WaitPollingThreadsEnded(kWaitMs));
    modbus_slave::StopSlaveThread();
    modbus_slave::ResetTcpSlave();
    Steps() = saved_steps_;
    value_bus::ResetValueBus();
    connection_queries::Reset();
  }

  // "Modbus.cfg" with one device, "Dev", on the test's device.
  void WriteDeviceFile(std::vector<testing_support::CfgGroup> groups) {
    testing_support::CfgDevice dev;
    dev.name = "Dev";
    dev.slave_address = LibmodbusDevice::kUnit;
    dev.tcp_mode = tmModbusTcp;
    dev.host = "127.0.0.1";
    dev.tcp_port = device_.port();
    dev.groups = std::move(groups);
    program_.dir().Write("Modbus.cfg", testing_support::BuildModbusCfg({dev}));
  }

  // A variable polled from the tag item of "Dev", published to both outputs
  // and kept in a register of the slave image.
  static testing_support::VarDesc Polled(const std::string& name, const std::string& item,
                                         int slave_register, int format) {
    testing_support::VarDesc v = testing_support::NamedVar(name);
    v.cfg.Kind = pkPolled;
    v.cfg.Source = "Dev";
    v.cfg.Item = item;
    v.cfg.SlaveTable = stRegisters;
    v.cfg.SlaveAddress = slave_register;
    v.cfg.RegFormat = format;
    v.cfg.PublishMode = pmBoth;
    return v;
  }

  void WriteProject() {
    testing_support::CfgTag tag;
    tag.name = "T1";
    tag.reg_addr = 1;
    testing_support::CfgGroup group;
    group.start_reg = 1;
    group.reg_count = 1;
    group.tags = {tag};
    WriteDeviceFile({group});

    testing_support::ProjectDesc project;
    testing_support::VarDesc v = Polled("v", "T1", kSlaveRegister, rfUInt16);
    v.cfg.WriteHistory = true;
    v.cfg.LogEvents = true;
    project.vars = {v};
    project.settings.StationAddress = kStationAddress;
    project.settings.MBTcpOn1 = true;
    project.settings.MBTcpPort1 = 0;  // the kernel picks a free port
    program_.dir().Write("main.gpr", testing_support::BuildProject(project).Text("\r\n"));
  }

  void Run() {
    ServiceRunning = true;
    service_ = std::thread([this] { exit_code_ = RunService(); });
  }

  // A register of the slave image as a master sees it, once the slave listens.
  static std::optional<uint16_t> Slave(int address) {
    const int port = modbus_slave::TcpServerPort(1);
    if (port == 0) return std::nullopt;
    return ReadSlaveRegister(port, address);
  }
  static std::optional<uint16_t> SlaveRegister() { return Slave(kSlaveRegister); }

  std::string DayFile(const std::string& name) const {
    return program_.dir().Read("history/2026/12/14/" + name);
  }

  testing_support::ProgramDirFixture program_;
  testing_support::ManualWallClock wall_clock_;
  LibmodbusDevice device_{LibmodbusDevice::Transport::kModbusTcp};
  ServiceSteps saved_steps_;
  std::mutex tick_mutex_;
  std::optional<TestTick> tick_;
  std::thread service_;
  std::atomic<int> exit_code_{-1};
};

TEST_F(ServiceEndToEnd, PolledValueReachesSlaveImageHistoryAndJournalThenRestartStops) {
  device_.SetHoldingRegister(0, 1234);
  WriteProject();
  Run();

  ASSERT_TRUE(WaitFor([&] { return SlaveRegister() == 1234; }))
      << "slave register " << SlaveRegister().value_or(0xFFFF);
  EXPECT_TRUE(value_bus::ValueBusSealed());
  EXPECT_EQ(polling::LineCount(), 1);
  EXPECT_TRUE(polling::DeviceLineRunning(1));

  // The second value changes from a valid one, so it reaches the journal too.
  device_.SetHoldingRegister(0, 0);
  ASSERT_TRUE(WaitFor([&] { return SlaveRegister() == 0; }));
  std::string history;
  ASSERT_TRUE(WaitFor([&] {
    history = DayFile("v.dtx");
    return history.size() >= 2 * kHistoryRecordSize;
  }));
  ASSERT_EQ(history.size() % kHistoryRecordSize, 0u);
  const std::string last = history.substr(history.size() - kHistoryRecordSize);
  EXPECT_EQ(last.substr(8, 9), std::string(8, '\0') + '\1');  // the value 0.0, valid
  const auto journal = platform::SplitLines(DayFile("reg.txt"));
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal.back(), "10:00:30  v" + " Отключение "_w);

  RestartRequest = true;
  service_.join();
  EXPECT_EQ(exit_code_, 0);
  EXPECT_FALSE(ServiceRunning);

  // The log's texts without their date and time, from the full start on.
  std::vector<std::string> log;
  for (const auto& line : platform::SplitLines(program_.dir().Read("log_service.txt")))
    log.push_back(line.substr(std::string("14-12-26 10:00:30 ").size()));
  const auto started = std::find(log.begin(), log.end(), "Полный запуск "_w);
  ASSERT_NE(started, log.end());
  const auto stop = std::find(started, log.end(), " Reconfigure Service ");
  EXPECT_EQ(std::vector<std::string>(stop, log.end()),
            (std::vector<std::string>{" Reconfigure Service ", "Остановка Web-сервера "_w,
                                      "Очистка памяти "_w, "Stop_UA_clients ", "Stop WebServ ",
                                      "Сервис остановлен"_w, " End stop "}));
}

}  // namespace

namespace {

using test_peers::Iec104Frame;

constexpr int kIecCommonAddress = kStationAddress;
constexpr uint32_t kCoilIoa = 20;
constexpr uint32_t kCoilCommandIoa = 6000;
constexpr uint32_t kRegisterIoa = 30;
constexpr uint32_t kSetPointIoa = 7000;
constexpr int kCoilTag = 5;      // device coil 5, wire address 4
constexpr int kRegisterTag = 3;  // device holding register 3, wire address 2
using service_test::IecClient;

// The whole service with its configuration site and its IEC-104 station on:
// a polled value, a coil and a holding register of the device that IEC-104
// commands write.
class ServiceSites : public ServiceEndToEnd {
 protected:
  void WriteSitesProject(bool modbus_slave = false) {
    testing_support::CfgTag polled;
    polled.name = "T1";
    polled.reg_addr = 1;
    testing_support::CfgTag reg;
    reg.name = "R1";
    reg.reg_addr = kRegisterTag;
    testing_support::CfgGroup registers;
    registers.start_reg = 1;
    registers.reg_count = kRegisterTag;
    registers.tags = {polled, reg};
    testing_support::CfgTag coil;
    coil.name = "C1";
    coil.reg_addr = kCoilTag;
    testing_support::CfgGroup coils;
    coils.group_type = 0;  // coils
    coils.start_reg = 1;
    coils.reg_count = kCoilTag;
    coils.tags = {coil};
    WriteDeviceFile({registers, coils});

    testing_support::ProjectDesc project;
    testing_support::VarDesc v = testing_support::NamedVar("v");
    v.cfg.Kind = pkPolled;
    v.cfg.Source = "Dev";
    v.cfg.Item = "T1";
    v.cfg.RusName = "Давление <P&1>"_w;
    testing_support::VarDesc pump = testing_support::NamedVar("pump");
    pump.cfg.Kind = pkModbusWrite;
    pump.cfg.Source = "Dev";
    pump.cfg.Item = "C1";
    pump.cfg.Discrete = true;
    pump.cfg.SlaveTable = stInputs;
    pump.cfg.SlaveAddress = kCoilIoa;
    pump.cfg.IecType = itSingle;
    pump.cfg.PublishMode = pmBoth;
    testing_support::VarDesc level = testing_support::NamedVar("level");
    level.cfg.Kind = pkModbusWrite;
    level.cfg.Source = "Dev";
    level.cfg.Item = "R1";
    level.cfg.SlaveTable = stRegisters;
    level.cfg.SlaveAddress = kRegisterIoa;
    level.cfg.PublishMode = pmBoth;
    project.vars = {v, pump, level};
    TMBConnections ts;
    ts.Name = "pump";
    ts.Address = kCoilIoa;
    ts.TuAddress = kCoilCommandIoa;
    ts.IecType = itSingle;
    project.ts = {ts};
    TMBConnections tit;
    tit.Name = "level";
    tit.Address = kRegisterIoa;
    tit.TuAddress = kSetPointIoa;
    project.tit = {tit};
    auto& set = project.settings;
    set.StationAddress = kStationAddress;
    // The kernel picks free ports for the station and the site.
    testing_support::SetIecStation(set, 0);
    set.WebServOn = true;
    set.WebServPort = 0;
    set.MBTcpOn1 = modbus_slave;
    set.MBTcpPort1 = 0;
    program_.dir().Write("main.gpr", testing_support::BuildProject(project).Text("\r\n"));
  }

  static httplib::Result Fetch(const std::string& target) {
    httplib::Client client("127.0.0.1", web::WebServListenPort());
    client.set_read_timeout(30, 0);
    return client.Get(target);
  }
};

using testing_support::Has;

TEST_F(ServiceSites, DiagnosticAndConnectionPagesOverTheSiteSocket) {
  device_.SetHoldingRegister(0, 42);
  WriteSitesProject();
  Run();
  ASSERT_TRUE(WaitFor([] { return web::WebServListenPort() > 0 && iec104::ListenPort() > 0; }));
  EXPECT_TRUE(connection_queries::Sealed());
  ASSERT_TRUE(WaitFor([] { return Perem[FindPeremIndex("v")].Value.Get() == "42"; }));

  const auto values = Fetch("/titek.php");
  ASSERT_TRUE(values);
  EXPECT_EQ(values->status, 200);
  EXPECT_EQ(values->get_header_value("Content-Type"), "text/html; charset=windows-1251");
  EXPECT_TRUE(Has(values->body, "Давление &lt;P&amp;1&gt;"_w)) << values->body;

  IecClient iec(iec104::ListenPort());
  ASSERT_TRUE(iec.connected());
  ASSERT_TRUE(iec.StartDt());
  ASSERT_TRUE(WaitFor([] { return iec104::LiveConnections().size() == 1; }));
  const std::string port = std::to_string(iec104::LiveConnections()[0].PeerPort);
  const auto cli = Fetch("/cli.php");
  ASSERT_TRUE(cli);
  EXPECT_EQ(cli->status, 200);
  // The master's connection sits on link 0 with STARTDT confirmed; link 1 is free.
  EXPECT_TRUE(Has(cli->body, "<tr class=\"odd\" ><td>0</td><td>127.0.0.1</td><td>" + port +
                                 "</td><td>Есть</td><td>Есть</td><td>"_w))
      << cli->body;
  EXPECT_TRUE(Has(cli->body,
                  "<tr class=\"even\" ><td>1</td><td>nil</td><td>nil</td><td>nil</td>"
                  "<td>Нет</td><td>(0000h)</td><td>Нет</td><td>-</td></tr>\n"_w));
  EXPECT_TRUE(Has(cli->body, "<tr class=\"odd\" ><td>0</td><td>127.0.0.1</td><td>" + port +
                                 "</td><td>Yes</td></tr>\n"));
}

int ThreadsOfThisProcess() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

// Every stop comes while a master holds an IEC-104 connection with data
// transfer started and, every tenth run, a master holds a connection to the
// Modbus TCP slave; at the last one a browser also holds a kept-alive
// connection to the site (which holds the stop up to its keep-alive time-out).
// The stop returns only once the threads of those connections have left: the
// station's connection list is empty at once, and no thread of the service is
// left once the twenty runs are over.
TEST_F(ServiceSites, TwentyStartsAndStopsWithConnectionsOpen) {
  constexpr int kRuns = 20;
  constexpr int kModbusEvery = 10;
  const int threads_before = ThreadsOfThisProcess();
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const bool modbus = run % kModbusEvery == kModbusEvery - 1;
    WriteSitesProject(modbus);
    RestartRequest = false;
    Run();
    ASSERT_TRUE(WaitFor([] { return web::WebServListenPort() > 0 && iec104::ListenPort() > 0; }));

    IecClient iec(iec104::ListenPort());
    ASSERT_TRUE(iec.StartDt());
    httplib::Client site("127.0.0.1", web::WebServListenPort());
    site.set_keep_alive(run == kRuns - 1);
    site.set_read_timeout(30, 0);
    const auto page = site.Get("/cli.php");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    std::optional<test_peers::LoopbackClient> master;
    if (modbus) {
      ASSERT_TRUE(WaitFor([] { return modbus_slave::TcpServerPort(1) > 0; }));
      master.emplace(modbus_slave::TcpServerPort(1));
      ASSERT_TRUE(master->connected());
      ASSERT_TRUE(WaitFor([] { return modbus_slave::ConnectionCount(1) == 2; }));
    }
    ASSERT_EQ(iec104::ConnectionCount(), 1);

    RestartRequest = true;
    service_.join();
    EXPECT_EQ(exit_code_, 0);
    EXPECT_EQ(iec104::ConnectionCount(), 0);
    EXPECT_TRUE(iec.ClosedByPeer(kWaitMs));
    if (master) {
      EXPECT_EQ(modbus_slave::ConnectionCount(1), 1);  // the outgoing link's slot only
      EXPECT_TRUE(master->ClosedByPeer(kWaitMs));
    }
  }
  // A thread that has left everything it shares may take a moment to end.
  EXPECT_TRUE(WaitFor([&] { return ThreadsOfThisProcess() <= threads_before; }))
      << ThreadsOfThisProcess() << " threads, " << threads_before << " before the first start";
}

TEST_F(ServiceSites, IecCommandsReachTheDeviceThroughThePollingThread) {
  WriteSitesProject();
  Run();
  ASSERT_TRUE(WaitFor([] { return iec104::StationStarted() && iec104::ListenPort() > 0; }));
  ASSERT_TRUE(WaitFor([] { return polling::DeviceLineRunning(1); }));
  IecClient iec(iec104::ListenPort());
  ASSERT_TRUE(iec.StartDt());

  ASSERT_FALSE(device_.Coil(kCoilTag - 1));
  ASSERT_TRUE(iec.SelectThenExecute(
      [&](bool select) {
        iec.master().SingleCommand(kIecCommonAddress, kCoilCommandIoa, true, select);
      },
      kCoilCommandIoa));
  EXPECT_TRUE(WaitFor([&] { return device_.Coil(kCoilTag - 1); }));

  ASSERT_TRUE(iec.SelectThenExecute(
      [&](bool select) {
        iec.master().SetPointFloat(kIecCommonAddress, kSetPointIoa, 321.0F, select);
      },
      kSetPointIoa));
  EXPECT_TRUE(WaitFor([&] { return device_.HoldingRegister(kRegisterTag - 1) == 321; }));
}

// Commands that do not ask to act, or that ask it of the wrong kind of
// object, are answered and reach no device. The set-point executed after
// them is applied after them, so once it has reached the device the others
// would have too.
TEST_F(ServiceSites, IecCommandsThatDoNotActivateLeaveTheDeviceAlone) {
  WriteSitesProject();
  Run();
  ASSERT_TRUE(WaitFor([] { return iec104::StationStarted() && iec104::ListenPort() > 0; }));
  ASSERT_TRUE(WaitFor([] { return polling::DeviceLineRunning(1); }));
  IecClient iec(iec104::ListenPort());
  ASSERT_TRUE(iec.StartDt());
  ASSERT_FALSE(device_.Coil(kCoilTag - 1));

  constexpr int kTest = 0x80;
  struct Expected {
    int cause;
    bool negative, test;
  };
  const std::vector<Expected> expected = {
      {9, false, true}, {7, false, true}, {47, true, false}, {47, true, false}, {45, true, false}};
  test_peers::Iec104Master& m = iec.master();
  m.SendAsdu(
      test_peers::SingleCommandAsdu(kIecCommonAddress, kCoilCommandIoa, true, false, 8 | kTest));
  m.SendAsdu(
      test_peers::SingleCommandAsdu(kIecCommonAddress, kCoilCommandIoa, true, false, 6 | kTest));
  m.SendAsdu(test_peers::FloatSetPointAsdu(kIecCommonAddress, kCoilCommandIoa, 55.5F, false));
  m.SendAsdu(test_peers::SingleCommandAsdu(kIecCommonAddress, kSetPointIoa, true, false));
  m.SendAsdu(test_peers::SingleCommandAsdu(kIecCommonAddress, kCoilCommandIoa, true, false, 3));
  std::vector<Expected> mirrors;
  ASSERT_TRUE(iec.WaitFor([&](const std::vector<Iec104Frame>& fs) {
    mirrors.clear();
    for (const Iec104Frame& f : fs)
      if (f.kind == Iec104Frame::Kind::I && (f.type_id == 45 || f.type_id == 50))
        mirrors.push_back({f.cause, f.negative, f.test});
    return mirrors.size() >= expected.size();
  }));
  ASSERT_EQ(mirrors.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(mirrors[i].cause, expected[i].cause);
    EXPECT_EQ(mirrors[i].negative, expected[i].negative);
    EXPECT_EQ(mirrors[i].test, expected[i].test);
  }

  ASSERT_TRUE(iec.SelectThenExecute(
      [&](bool select) {
        iec.master().SetPointFloat(kIecCommonAddress, kSetPointIoa, 123.0F, select);
      },
      kSetPointIoa));
  ASSERT_TRUE(WaitFor([&] { return device_.HoldingRegister(kRegisterTag - 1) == 123; }));
  EXPECT_FALSE(device_.Coil(kCoilTag - 1));
}

// Set-points the device's register cannot hold never reach the device: one
// that is no number is refused by the station, finite ones beyond the
// register's type by the write queue, each with a log line. The service goes
// on and the next set-point is written.
TEST_F(ServiceSites, IecSetPointsTheRegisterCannotHoldNeverReachTheDevice) {
  WriteSitesProject();
  Run();
  ASSERT_TRUE(WaitFor([] { return iec104::StationStarted() && iec104::ListenPort() > 0; }));
  ASSERT_TRUE(WaitFor([] { return polling::DeviceLineRunning(1); }));
  IecClient iec(iec104::ListenPort());
  ASSERT_TRUE(iec.StartDt());
  const uint16_t before = device_.HoldingRegister(kRegisterTag - 1);

  const struct {
    uint32_t bits;
    bool negative;
  } cases[] = {{0x7FC00000, true},    // NaN
               {0xFFC00000, true},    // negative NaN
               {0x7F800000, true},    // +Inf
               {0xFF800000, true},    // -Inf
               {0x7F7FFFFF, false},   // FLT_MAX
               {0xFF7FFFFF, false},   // -FLT_MAX
               {0x47886800, false}};  // 69840
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    iec.Forget();
    iec.master().SendAsdu(
        test_peers::FloatSetPointBitsAsdu(kIecCommonAddress, kSetPointIoa, c.bits, false));
    ASSERT_TRUE(iec.WaitFor([&](const std::vector<Iec104Frame>& fs) {
      for (const Iec104Frame& f : fs)
        if (f.kind == Iec104Frame::Kind::I && f.type_id == 50)
          return f.cause == IecClient::kCauseActivationCon && f.negative == c.negative;
      return false;
    }));
  }
  const std::string refused = "Запись ТУ отброшена: значение "_w;
  const auto refusals = [&] {
    const std::string log = program_.dir().Read("log_service.txt");
    int n = 0;
    for (size_t at = log.find(refused); at != std::string::npos; at = log.find(refused, at + 1))
      ++n;
    return n;
  };
  // One line a minute per variable, however many it refuses.
  ASSERT_TRUE(WaitFor([&] { return refusals() == 1; }));
  EXPECT_EQ(device_.HoldingRegister(kRegisterTag - 1), before);

  ASSERT_TRUE(iec.SelectThenExecute(
      [&](bool select) {
        iec.master().SetPointFloat(kIecCommonAddress, kSetPointIoa, 123.0F, select);
      },
      kSetPointIoa));
  EXPECT_TRUE(WaitFor([&] { return device_.HoldingRegister(kRegisterTag - 1) == 123; }));
  EXPECT_EQ(refusals(), 1);
  // The device saw the one write it could hold, and no other.
  const std::vector<std::string> writes = device_.Writes();
  ASSERT_EQ(writes.size(), 1U);
  EXPECT_EQ(writes[0], "fc 16, address " + std::to_string(kRegisterTag - 1) + ", values [123]");
}

}  // namespace

namespace {

using core::rfFloat32;
using core::rfInt16;

constexpr int kDtInt16 = 1;
constexpr int kDtFloat32 = 5;
constexpr int kHmiUserCount = 1;
// Wire addresses of the device's registers (register n is wire n - 1).
constexpr int kWireDivisor = 0, kWireA = 12, kWireB = 19, kWireF = 20, kWireBig = 22;
constexpr int kWireSetPoint = 30, kWireFloatSetPoint = 32;
// Slave registers, and with the station address the IEC-104 points.
constexpr int kInvRegister = 40, kARegister = 41, kBigRegister = 46;

// Values at the edges on a whole service: a device whose registers feed
// polled variables (one through a formula that can fail, one float bound to
// an Int16 slave register) and take the set-points of two write variables,
// with the HMI, the Modbus TCP slave and the IEC-104 station on.
class ServiceValueEdges : public ServiceEndToEnd {
 protected:
  static testing_support::CfgTag Tag(const std::string& name, int reg, int type = kDtInt16) {
    testing_support::CfgTag t;
    t.name = name;
    t.reg_addr = reg;
    t.data_type = type;
    return t;
  }

  // ua_port: the OPC UA server's, 0 for none.
  void WriteEdgesProject(int ua_port = 0) {
    testing_support::CfgGroup registers;
    registers.start_reg = 1;
    registers.reg_count = 40;
    registers.tags = {Tag("PI", kWireDivisor + 1),
                      Tag("A", kWireA + 1),
                      Tag("B", kWireB + 1),
                      Tag("F", kWireF + 1, kDtFloat32),
                      Tag("BIG", kWireBig + 1, kDtFloat32),
                      Tag("SP", kWireSetPoint + 1),
                      Tag("FSP", kWireFloatSetPoint + 1, kDtFloat32)};
    WriteDeviceFile({registers});

    testing_support::ProjectDesc project;
    testing_support::VarDesc inv = Polled("inv", "PI", kInvRegister, core::rfUInt16);
    inv.cfg.Key = "100/x";  // the key and the formula are one value of the file
    testing_support::VarDesc sp = testing_support::NamedVar("MW_I");
    sp.cfg.Kind = pkModbusWrite;
    sp.cfg.Source = "Dev";
    sp.cfg.Item = "SP";
    testing_support::VarDesc fsp = sp;
    fsp.cfg.Name = "MW_F";
    fsp.cfg.Item = "FSP";
    project.vars = {inv,
                    Polled("a", "A", kARegister, core::rfUInt16),
                    Polled("b", "B", kARegister + 1, core::rfUInt16),
                    Polled("f", "F", kARegister + 2, rfFloat32),
                    Polled("big", "BIG", kBigRegister, rfInt16),
                    sp,
                    fsp};
    for (const auto& [name, address] : {std::pair<std::string, int>{"inv", kInvRegister},
                                        {"a", kARegister},
                                        {"big", kBigRegister}}) {
      TMBConnections tit;
      tit.Name = name;
      tit.Address = address;
      project.tit.push_back(tit);
    }
    core::TUsers_prof op;
    op.Name = "op";
    op.Password = "pw";
    op.CanControl = true;
    project.users = {op};
    static_assert(kHmiUserCount == 1);
    auto& set = project.settings;
    set.StationAddress = kStationAddress;
    testing_support::SetIecStation(set, 0);
    set.WebServMainOn = true;
    set.WebServMainPort = 0;
    set.MBTcpOn1 = true;
    set.MBTcpPort1 = 0;
    set.OpcUaServerEnabled = ua_port != 0;
    set.OpcUaServerWritable = true;
    set.OpcUaServerPort = ua_port;
    program_.dir().Write("main.gpr", testing_support::BuildProject(project).Text("\r\n"));
  }

  static std::string ValueOf(const std::string& name) {
    return Perem[FindPeremIndex(name)].Value.Get();
  }

  // The last measured value a control centre received for a point: its
  // quality descriptor and value.
  static std::optional<std::pair<int, double>> LastMeasured(const std::vector<Iec104Frame>& fs,
                                                            uint32_t ioa) {
    constexpr int kFloatWithTime = 36, kFloat = 13;
    std::optional<std::pair<int, double>> last;
    for (const Iec104Frame& f : fs) {
      if (f.kind != Iec104Frame::Kind::I || (f.type_id != kFloatWithTime && f.type_id != kFloat))
        continue;
      for (const auto& o : f.objects) {
        if (o.ioa != ioa || o.element.size() < 5) continue;
        uint32_t bits = 0;
        for (int i = 0; i < 4; ++i) bits |= uint32_t{o.element[static_cast<size_t>(i)]} << (8 * i);
        float value = 0;
        std::memcpy(&value, &bits, sizeof value);
        last = std::pair<int, double>{o.element[4], value};
      }
    }
    return last;
  }

  // Waits until the control centre has received this quality and value last.
  bool IecShows(uint32_t ioa, int quality, double value) {
    return iec_->WaitFor([&](const std::vector<Iec104Frame>& fs) {
      return LastMeasured(fs, ioa) == std::pair<int, double>{quality, value};
    });
  }

  static int Post(const std::string& body) {
    httplib::Client client("127.0.0.1", web::WebServMainListenPort());
    client.set_read_timeout(30, 0);
    client.set_basic_auth("op", "pw");
    const auto reply = client.Post("/control.php", body, "text/plain");
    return reply ? reply->status : -1;
  }

  std::optional<IecClient> iec_;

  void SetFloat(int wire, float value) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    device_.SetHoldingRegister(wire, static_cast<uint16_t>(bits & 0xFFFF));  // low word first
    device_.SetHoldingRegister(wire + 1, static_cast<uint16_t>(bits >> 16));
  }

  int LogCount(const std::string& text) const {
    const std::string log = program_.dir().Read("log_service.txt");
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
};

// Mended: a text that is no number went to the device as 0; numbers beyond
// what the register holds (or than a single holds) went out as infinity or
// were cut. What the device received is all that was meant for it.
TEST_F(ServiceValueEdges, HmiPostsReachTheDeviceOnlyAsNumbersItsRegistersHold) {
  WriteEdgesProject();
  Run();
  ASSERT_TRUE(WaitFor([] { return web::WebServMainListenPort() > 0; }));
  ASSERT_TRUE(WaitFor([] { return polling::DeviceLineRunning(1); }));
  const struct {
    const char* text;
    const char* int16;  // the write the Int16 tag's device gets, "" for none
    const char* float32;
  } cases[] = {
      {"nan", "", ""},
      {"-nan", "", ""},
      {"inf", "", ""},
      {"-inf", "", ""},
      {"1e999", "", ""},
      {"abc", "", ""},
      {"", "", ""},
      {" 7", "", ""},
      {"1,5", "", ""},
      {"70000", "", "[47104, 18312]"},
      {"3.4028234e38", "", "[65535, 32639]"},
      {"-3.40282346638529E38", "", "[65535, 65407]"},
      {"1.7976931348623157e308", "", ""},
      {"-1.7976931348623157e308", "", ""},
      {"4.9e-324", "[0]", "[0, 0]"},
      {"-2", "[65534]", "[0, 49152]"},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Post(std::string("MW_I&") + c.text), 200);
    if (*c.int16 != '\0')
      expected.push_back("fc 16, address " + std::to_string(kWireSetPoint) + ", values " + c.int16);
    EXPECT_EQ(Post(std::string("MW_F&") + c.text), 200);
    if (*c.float32 != '\0')
      expected.push_back("fc 16, address " + std::to_string(kWireFloatSetPoint) + ", values " +
                         c.float32);
  }
  // The writes go out in order: once the last one is there, every one is.
  ASSERT_EQ(Post("MW_I&5"), 200);
  expected.push_back("fc 16, address " + std::to_string(kWireSetPoint) + ", values [5]");
  ASSERT_TRUE(WaitFor([&] { return device_.Writes().size() >= expected.size(); }));
  EXPECT_EQ(device_.Writes(), expected);
  // One line a minute per variable for the texts that are no number.
  EXPECT_EQ(LogCount("Значение отвергнуто: MW_I "_w), 1);
  EXPECT_EQ(LogCount("Значение отвергнуто: MW_F "_w), 1);
}

// The findings of node-opcua's steps (tests/opcua/node/client.js) against the
// server on that port: one line of JSON per step.
std::vector<std::string> RunUaClient(int port, const std::string& steps) {
  constexpr int kClientTimeoutS = 60;
  return testing_support::NodeUaFindings(testing_support::RunNodeUaClient(
      BROVANE_NODE, BROVANE_NODE_DIR, "opc.tcp://127.0.0.1:" + std::to_string(port), steps,
      kClientTimeoutS));
}

// Mended: an OPC UA write the service did not apply was answered Good: a
// set-point beyond the range of the device register's type (never sent), a
// number the variable's Int16 slave register cannot hold (the variable goes
// "??"). The writes it applies are Good and reach the device.
TEST_F(ServiceValueEdges, OpcUaWritesTheServiceDoesNotApplyAreAnsweredBad) {
  testing_support::NeedNodeOpcua(BROVANE_NODE_DIR, BROVANE_REQUIRE_NODE);
  if (IsSkipped() || HasFatalFailure()) return;
  const int ua_port = testing_support::FreeLoopbackPort();
  WriteEdgesProject(ua_port);
  core::UaLibDir = BROVANE_UA_LIB_DIR;
  Run();
  ASSERT_TRUE(WaitFor([] { return polling::DeviceLineRunning(1); }));
  ASSERT_TRUE(WaitFor([&] { return testing_support::AcceptsOnLoopback(ua_port); }));
  const struct {
    const char* variable;
    const char* value;  // the Double as JavaScript reads the text
    const char* status;
  } cases[] = {
      {"MW_I", "70000", "BadOutOfRange"},  // beyond Int16: no device write
      {"MW_I", "-32769", "BadOutOfRange"},
      {"MW_I", "NaN", "BadOutOfRange"},
      {"big", "1e20", "BadOutOfRange"},  // its Int16 slave register cannot hold it
      {"MW_I", "-32768", "Good"},
      {"MW_F", "70000", "Good"},
      {"a", "12", "Good"},
  };
  std::string steps = "[";
  for (const auto& c : cases)
    steps += std::string(steps.size() > 1 ? "," : "") + R"({"do":"write","node":"ns=1;s=)" +
             c.variable + R"(","type":"Double","value":")" + c.value + R"("})";
  const auto out = RunUaClient(ua_port, steps + "]");
  ASSERT_EQ(out.size(), std::size(cases));
  for (size_t i = 0; i < out.size(); ++i)
    EXPECT_EQ(out[i], std::string(R"({"status":")") + cases[i].status + R"("})")
        << cases[i].variable << " " << cases[i].value;
  // The writes go out in order: once the last one is there, every one is.
  const std::vector<std::string> expected = {
      "fc 16, address " + std::to_string(kWireSetPoint) + ", values [32768]",
      "fc 16, address " + std::to_string(kWireFloatSetPoint) + ", values [47104, 18312]"};
  ASSERT_TRUE(WaitFor([&] { return device_.Writes().size() >= expected.size(); }));
  EXPECT_EQ(device_.Writes(), expected);
}

// A float polled from the device, as the variable and the slave's float
// registers show it: a single that is no number is no value, FLT_MAX stays
// FLT_MAX (it went out as +Inf), a denormal is the source's tiny value 0.
TEST_F(ServiceValueEdges, PolledFloatsAtTheEdges) {
  SetFloat(kWireF, 1.0F);
  WriteEdgesProject();
  Run();
  // The tables are read by name only once the start has filled them.
  ASSERT_TRUE(WaitFor([] { return polling::DeviceLineRunning(1); }));
  ASSERT_TRUE(WaitFor([&] { return ValueOf("f") == "1"; }));
  const struct {
    uint32_t bits;
    const char* text;
    uint32_t slave;  // the two slave registers, low word first
  } cases[] = {
      {0x3FC00000, "1.5", 0x3FC00000},
      {0x7FC00000, "??", 0x3FC00000},  // NaN: the registers keep the last value
      {0x7F7FFFFF, "3.40282346638529E38", 0x7F7FFFFF},
      {0xFF800000, "??", 0x7F7FFFFF},  // -Inf
      {0xFF7FFFFF, "-3.40282346638529E38", 0xFF7FFFFF},
      {0xFFC00000, "??", 0xFF7FFFFF},  // negative NaN
      {0x00000001, "0", 0x00000000},   // the smallest denormal
      {0x7F800000, "??", 0x00000000},  // +Inf
      {0x3FC00000, "1.5", 0x3FC00000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    device_.SetHoldingRegister(kWireF, static_cast<uint16_t>(c.bits & 0xFFFF));
    device_.SetHoldingRegister(kWireF + 1, static_cast<uint16_t>(c.bits >> 16));
    EXPECT_TRUE(WaitFor([&] {
      const auto low = Slave(kARegister + 2);
      const auto high = Slave(kARegister + 3);
      return ValueOf("f") == c.text && low && high &&
             (static_cast<uint32_t>(*high) << 16 | *low) == c.slave;
    })) << ValueOf("f");
  }
}

// Mended: a formula failing on one tag froze the other tags of its device at
// values every output called good; a float of 1e20 bound to an Int16 slave
// register did the same, and the return to 7 never reached OPC UA and IEC-104.
TEST_F(ServiceValueEdges, AFailingTagStaysWithItsVariableAndTheNextValueReachesEveryOutput) {
  device_.SetHoldingRegister(kWireDivisor, 4);
  device_.SetHoldingRegister(kWireA, 500);
  device_.SetHoldingRegister(kWireB, 600);
  SetFloat(kWireF, 1.5F);
  SetFloat(kWireBig, 7.0F);
  WriteEdgesProject();
  Run();
  ASSERT_TRUE(WaitFor([] { return iec104::StationStarted() && iec104::ListenPort() > 0; }));
  iec_.emplace(iec104::ListenPort());
  ASSERT_TRUE(iec_->StartDt());
  ASSERT_TRUE(WaitFor([&] {
    return ValueOf("inv") == "25" && ValueOf("a") == "500" && ValueOf("big") == "7" &&
           Slave(kBigRegister) == 7;
  })) << ValueOf("inv")
      << " " << ValueOf("a") << " " << ValueOf("big") << " "
      << Slave(kBigRegister).value_or(0xFFFF);

  device_.SetHoldingRegister(kWireDivisor, 0);  // 100/0
  device_.SetHoldingRegister(kWireA, 777);
  device_.SetHoldingRegister(kWireB, 888);
  SetFloat(kWireF, 10.0F);
  SetFloat(kWireBig, 1e20F);
  ASSERT_TRUE(WaitFor([&] {
    return ValueOf("a") == "777" && ValueOf("b") == "888" && ValueOf("f") == "10" &&
           Slave(kARegister) == 777;
  })) << ValueOf("a")
      << " " << ValueOf("b") << " " << ValueOf("f");
  ASSERT_TRUE(WaitFor([&] { return ValueOf("inv") == "??" && ValueOf("big") == "??"; }));
  // Invalid on IEC-104 with the last valid value; the registers keep theirs.
  EXPECT_TRUE(IecShows(kInvRegister, 0x80, 25.0));
  EXPECT_TRUE(IecShows(kBigRegister, 0x80, 7.0));
  EXPECT_TRUE(IecShows(kARegister, 0, 777.0));
  EXPECT_EQ(Slave(kBigRegister), 7);
  EXPECT_EQ(Slave(kInvRegister), 25);

  SetFloat(kWireBig, 7.0F);
  device_.SetHoldingRegister(kWireDivisor, 5);
  ASSERT_TRUE(WaitFor([&] { return ValueOf("big") == "7" && ValueOf("inv") == "20"; }));
  EXPECT_TRUE(IecShows(kBigRegister, 0, 7.0));
  EXPECT_TRUE(IecShows(kInvRegister, 0, 20.0));
  EXPECT_TRUE(WaitFor([&] { return Slave(kInvRegister) == 20; }));
  // Each failure once in the log, however many polls repeated it.
  EXPECT_EQ(LogCount("Ошибка Izmen_perem_m inv Floating point division by zero"_w), 1);
  EXPECT_EQ(LogCount("Ошибка Izmen_perem_m big "_w), 1);
}

}  // namespace
