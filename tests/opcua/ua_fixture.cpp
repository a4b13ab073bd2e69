#include "tests/opcua/ua_fixture.h"

#include <unistd.h>

#include <set>

#include "core/globals.h"
#include "core/perem.h"
#include "core/value_bus.h"
#include "opcua/opcua.h"
#include "platform/process.h"
#include "tests/support/loopback.h"
#include "tests/support/outside_tools.h"
#include "tests/support/wait.h"

namespace value_bus = core::value_bus;
using core::OpcUaNoAnonymous;
using core::OpcUaServerEnabled;
using core::OpcUaServerPassword;
using core::OpcUaServerPort;
using core::OpcUaServerUser;
using core::OpcUaServerWritable;
using core::Perem;
using core::PeremCount;
using core::RebuildPeremNameIndex;
using core::Tx2;
using core::UaLibDir;
using core::Value_Old;

namespace ua_test {
void UaServerFixture::SetUp() {
  testing_support::NeedNodeOpcua(BROVANE_NODE_DIR, BROVANE_REQUIRE_NODE);
}

void UaServerFixture::TearDown() {
  if (!started_) return;
  opcua::StopOpcUaServer();
  // Its own listener: another process may take the port once it is free.
  EXPECT_TRUE(testing_support::WaitUntil(
      [&] { return testing_support::ListeningPorts().count(port_) == 0; }));
  // The next test, in this process, registers its sinks on an open bus.
  value_bus::ResetValueBus();
}

void UaServerFixture::StartServer(const std::vector<Variable>& variables, bool writable,
                                  bool no_anonymous, const std::string& user,
                                  const std::string& password) {
  PeremCount = static_cast<int32_t>(variables.size());
  for (size_t i = 0; i < variables.size(); ++i) {
    Tx2& p = Perem[i + 1];
    p.Name = variables[i].name;
    p.Discrete = variables[i].discrete;
    p.Formula = variables[i].formula;
    p.Kind = variables[i].kind;
    p.Value.Set(variables[i].value);
    Value_Old[i + 1].Set("");
  }
  RebuildPeremNameIndex();
  UaLibDir = BROVANE_UA_LIB_DIR;
  OpcUaServerEnabled = true;
  OpcUaServerWritable = writable;
  OpcUaNoAnonymous = no_anonymous;
  OpcUaServerUser = user;
  OpcUaServerPassword = password;
  // The kernel picks the port as the server binds; the test finds it among
  // the process's listeners.
  OpcUaServerPort = 0;
  const std::set<int> listeners = testing_support::ListeningPorts();
  // Each test composes the bus anew: one process may run them all.
  value_bus::ResetValueBus();
  opcua::RegisterValueSinks();
  value_bus::SealValueBus();
  started_ = true;
  opcua::Start_OPC_UA();
  ASSERT_TRUE(OpcUaServerEnabled) << "server library not loaded from " << UaLibDir;
  port_ = testing_support::NewListeningPort(listeners);
  ASSERT_NE(port_, 0) << "the server does not listen";
}

std::vector<std::string> UaServerFixture::RunClient(const std::string& steps_json, int timeout_s) {
  return testing_support::NodeUaFindings(testing_support::RunNodeUaClient(
      BROVANE_NODE, BROVANE_NODE_DIR, Url(), steps_json, timeout_s));
}

}  // namespace ua_test
