// The whole service on a small project: the real start, main loop and stop
// with a libmodbus field device on loopback. A polled value travels through
// the value bus into the Modbus slave image (read back by a libmodbus master
// over the slave's TCP port), the history file and the journal, and the
// service ends through a restart request.
#include "tests/service/service_e2e_fixture.h"

namespace service_test {
namespace {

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

// Set-points the device's register cannot hold never reach the device: the
// station refuses them with the negative bit, the finite ones beyond the
// register's type with the write queue's log line. The service goes on and
// the next set-point is written.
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
  } cases[] = {{0x7FC00000, true},   // NaN
               {0xFFC00000, true},   // negative NaN
               {0x7F800000, true},   // +Inf
               {0xFF800000, true},   // -Inf
               {0x7F7FFFFF, true},   // FLT_MAX
               {0xFF7FFFFF, true},   // -FLT_MAX
               {0x47886800, true}};  // 69840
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

}  // namespace service_test
