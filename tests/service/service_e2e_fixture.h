// The whole service on a small project in the test's process: the real
// start, main loop and stop with a libmodbus field device on loopback, the
// service tick at a faster pace on a thread the test ends.
#pragma once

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

namespace service_test {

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

using testing_support::LibmodbusDevice;

constexpr int kWaitMs = 30000;  // generous: CI machines are slow and busy
constexpr int kStationAddress = 1;
constexpr int kSlaveRegister = 10;
constexpr int kTickMs = 200;

inline void SleepRealMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

inline bool WaitFor(const std::function<bool()>& done) {
  for (int waited = 0; waited < kWaitMs; waited += 50) {
    if (done()) return true;
    SleepRealMs(50);
  }
  return done();
}

// One holding register of the service's slave image, read by a libmodbus
// master over a fresh connection; nullopt when the read fails.
inline std::optional<uint16_t> ReadSlaveRegister(int port, int address) {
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

}  // namespace service_test
