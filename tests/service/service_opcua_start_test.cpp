// The real start with an OPC UA client (node-opcua) that writes as soon as
// the server's port opens, in the middle of the full start: the written value
// reaches the Modbus slave image, read back by a libmodbus master over the
// slave's TCP port, and (under ThreadSanitizer) the start does not race the
// server thread that republishes the write.
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/connection_queries.h"
#include "core/globals.h"
#include "core/perem.h"
#include "core/value_bus.h"
#include "modbus_slave/modbus_slave.h"
#include "modbus_slave/tcp_slave.h"
#include "opcua/opcua.h"
#include "platform/files.h"
#include "platform/process.h"
#include "service/service.h"
#include "tests/support/libmodbus_master.h"
#include "tests/support/loopback.h"
#include "tests/support/outside_tools.h"
#include "tests/support/project_builder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace connection_queries = core::connection_queries;
namespace value_bus = core::value_bus;
using core::itDoublePair;
using core::Perem;
using core::pkPolled;
using core::pmBoth;
using core::RestartRequest;
using core::ServiceRunning;
using core::StartupDone;
using core::stInputs;
using core::stNone;
using core::TMBConnections;
using core::UaLibDir;
using service::DefaultServiceSteps;
using service::RunService;
using service::ServiceSteps;
using service::Steps;

namespace {

constexpr std::chrono::seconds kWait{30};  // generous: CI machines are slow and busy
constexpr int kClientTimeoutS = 60;
constexpr int kStationAddress = 1;
constexpr int kPairAddress = 20;  // discrete input of the double point's first variable

// One discrete input of the service's slave image, read by a libmodbus
// master; nullopt when the read fails.
std::optional<bool> ReadSlaveInput(int port, int address) {
  return testing_support::ReadDiscreteInput(port, kStationAddress, address);
}

// The node-opcua client's findings for one write of True to a variable.
std::string WriteTrue(int port, const std::string& variable) {
  return testing_support::RunNodeUaClient(
      BROVANE_NODE, BROVANE_NODE_DIR, "opc.tcp://127.0.0.1:" + std::to_string(port),
      R"([{"do":"write","node":"ns=1;s=)" + variable + R"(","type":"Boolean","value":true}])",
      kClientTimeoutS);
}

class OpcUaWriteDuringStart : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::NeedNodeOpcua(BROVANE_NODE_DIR, BROVANE_REQUIRE_NODE);
    if (IsSkipped() || HasFatalFailure()) return;
    saved_steps_ = Steps();
    Steps() = DefaultServiceSteps();
    Steps().StartServiceTick = [] {};  // the real tick thread would outlive the test
    // The client writes the moment the server listens, while the full start
    // waits for it: whatever the start does after the server is up runs
    // after the write.
    // The server takes a port the kernel picks (the project gives 0); it is
    // the one listener this process gains meanwhile, as the start opens the
    // other ports only after this step.
    Steps().StartOpcUa = [this] {
      const std::set<int> listeners = testing_support::ListeningPorts();
      opcua::Start_OPC_UA();
      ua_port_ = testing_support::NewListeningPort(listeners);
      if (ua_port_ == 0) return;
      client_findings_ = WriteTrue(ua_port_, "first");
    };
    value_bus::ResetValueBus();
    connection_queries::Reset();
    UaLibDir = BROVANE_UA_LIB_DIR;
  }
  void TearDown() override {
    if (service_.joinable()) {
      RestartRequest = true;
      service_.join();
    }
    modbus_slave::StopSlaveThread();
    modbus_slave::ResetTcpSlave();
    // Its own listener: another process may take the port once it is free.
    if (ua_port_ != 0) {
      EXPECT_TRUE(testing_support::WaitUntil(
          [&] { return testing_support::ListeningPorts().count(ua_port_) == 0; }, kWait));
    }
    Steps() = saved_steps_;
    value_bus::ResetValueBus();
    connection_queries::Reset();
  }

  // A two-variable double point: its first variable "first" is the one the
  // client writes; the start links the pair.
  void WriteProject() {
    testing_support::ProjectDesc project;
    for (const char* name : {"first", "second"}) {
      testing_support::VarDesc v = testing_support::NamedVar(name);
      v.cfg.Kind = pkPolled;
      v.cfg.Discrete = true;
      v.cfg.SlaveTable = stInputs;
      v.cfg.SlaveAddress = kPairAddress;
      v.cfg.IecType = itDoublePair;
      v.cfg.PublishMode = pmBoth;
      project.vars.push_back(v);
    }
    project.vars[1].cfg.SlaveTable = stNone;  // the linking makes it an input
    TMBConnections pair;
    pair.Name = "first";
    pair.Name2 = "second";
    pair.Address = kPairAddress;
    pair.IecType = itDoublePair;
    project.ts = {pair};
    auto& set = project.settings;
    set.StationAddress = kStationAddress;
    set.MBTcpOn1 = true;
    set.MBTcpPort1 = 0;  // the kernel picks a free port
    set.OpcUaServerEnabled = true;
    set.OpcUaServerWritable = true;
    set.OpcUaServerPort = 0;
    program_.dir().Write("main.gpr", testing_support::BuildProject(project).Text("\r\n"));
  }

  std::optional<bool> SlaveInput() {
    const int port = modbus_slave::TcpServerPort(1);
    if (port == 0) return std::nullopt;
    return ReadSlaveInput(port, kPairAddress);
  }

  testing_support::ProgramDirFixture program_;
  ServiceSteps saved_steps_;
  int ua_port_ = 0;
  std::string client_findings_;
  std::thread service_;
};

TEST_F(OpcUaWriteDuringStart, AValueWrittenBeforeTheStartEndsReachesTheSlaveImage) {
  WriteProject();
  ServiceRunning = true;
  service_ = std::thread([] { RunService(); });

  // The start's OPC UA step waits for the server's port and then for the
  // node client's write, which may take its whole time-out on a busy machine.
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] { return StartupDone.load(); },
      testing_support::kWaitLimit + kWait + std::chrono::seconds(kClientTimeoutS)));
  EXPECT_NE(client_findings_.find(R"({"status":"Good"})"), std::string::npos) << client_findings_;
  EXPECT_EQ(Perem[1].Value.Get(), "1");
  // The linking that the start did before the server ran stays as it was.
  EXPECT_EQ(Perem[2].PairFirst, 1);
  EXPECT_EQ(Perem[2].SlaveTable, stInputs);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return SlaveInput().has_value(); }, kWait));
  EXPECT_EQ(SlaveInput(), true);
}

}  // namespace
