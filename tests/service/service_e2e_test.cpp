// The whole service on a small project: the real start, main loop and stop
// with a libmodbus field device on loopback. A polled value travels through
// the value bus into the Modbus slave image (read back by a libmodbus master
// over the slave's TCP port), the history file and the journal, and the
// service ends through a restart request.
#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/globals.h"
#include "core/history.h"
#include "core/perem.h"
#include "core/value_bus.h"
#include "modbus_slave/modbus_slave.h"
#include "modbus_slave/tcp_slave.h"
#include "platform/cp1251.h"
#include "platform/files.h"
#include "platform/process.h"
#include "polling/poll_threads.h"
#include "polling/polling.h"
#include "service/service.h"
#include "tests/polling/device_file_builder.h"
#include "tests/polling/libmodbus_device.h"
#include "tests/polling/wall_clock.h"
#include "tests/support/project_builder.h"
#include "tests/support/temp_dir.h"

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
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  if (ctx == nullptr) return std::nullopt;
  std::optional<uint16_t> result;
  modbus_set_slave(ctx, kStationAddress);
  if (modbus_connect(ctx) == 0) {
    uint16_t value = 0;
    if (modbus_read_registers(ctx, address, 1, &value) == 1) result = value;
    modbus_close(ctx);
  }
  modbus_free(ctx);
  return result;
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
    Steps().StartServiceTick = [this] { tick_.emplace(); };
    value_bus::ResetValueBus();
  }
  ~ServiceEndToEnd() override {
    tick_.reset();
    if (service_.joinable()) {
      RestartRequest = true;
      service_.join();
    }
    EXPECT_TRUE(WaitPollingThreadsEnded(kWaitMs));
    modbus_slave::StopSlaveThread();
    modbus_slave::ResetTcpSlave();
    Steps() = saved_steps_;
    value_bus::ResetValueBus();
  }

  void WriteProject() {
    testing_support::CfgTag tag;
    tag.name = "T1";
    tag.reg_addr = 1;
    testing_support::CfgGroup group;
    group.start_reg = 1;
    group.reg_count = 1;
    group.tags = {tag};
    testing_support::CfgDevice dev;
    dev.name = "Dev";
    dev.slave_address = LibmodbusDevice::kUnit;
    dev.tcp_mode = tmModbusTcp;
    dev.host = "127.0.0.1";
    dev.tcp_port = device_.port();
    dev.groups = {group};
    program_.dir().Write("Modbus.cfg", testing_support::BuildModbusCfg({dev}));

    testing_support::ProjectDesc project;
    testing_support::VarDesc v = testing_support::NamedVar("v");
    v.cfg.Kind = pkPolled;
    v.cfg.Source = "Dev";
    v.cfg.Item = "T1";
    v.cfg.SlaveTable = stRegisters;
    v.cfg.SlaveAddress = kSlaveRegister;
    v.cfg.RegFormat = rfUInt16;
    v.cfg.PublishMode = pmBoth;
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

  // The slave image's register as a master sees it, once the slave listens.
  std::optional<uint16_t> SlaveRegister() {
    const int port = modbus_slave::TcpServerPort(1);
    if (port == 0) return std::nullopt;
    return ReadSlaveRegister(port, kSlaveRegister);
  }

  std::string DayFile(const std::string& name) const {
    return program_.dir().Read("history/2026/12/14/" + name);
  }

  testing_support::ProgramDirFixture program_;
  testing_support::ManualWallClock wall_clock_;
  LibmodbusDevice device_{LibmodbusDevice::Transport::kModbusTcp};
  ServiceSteps saved_steps_;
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
