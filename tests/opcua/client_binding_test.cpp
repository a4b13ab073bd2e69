#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>

#include "core/globals.h"
#include "core/perem.h"
#include "core/service_log.h"
#include "core/value_bus.h"
#include "core/values.h"
#include "opcua/opcua.h"
#include "platform/cp1251.h"
#include "platform/process.h"
#include "tests/opcua/node_server.h"
#include "tests/support/fresh_process.h"
#include "tests/support/loopback.h"
#include "tests/support/outside_tools.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace value_bus = core::value_bus;
using core::OPCUA_clienst_drivers;
using core::OpcUaClientCount;
using core::OpcUaNoAnonymous;
using core::OpcUaServerEnabled;
using core::OpcUaServerPassword;
using core::OpcUaServerPort;
using core::OpcUaServerUser;
using core::OpcUaServerWritable;
using core::Perem;
using core::PeremCount;
using core::pkOpcUaClient;
using core::pkPolled;
using core::RebuildPeremNameIndex;
using core::ServiceLogRepeats;
using core::SetNewValueToPerem;
using core::TOPCUA_clienst_drivers;
using core::Tx2;
using core::UaLibDir;
using core::UpdatePeremByIndex;

namespace ua_test {
namespace {

using testing_support::WaitUntil;

struct ClientVariable {
  std::string name;
  std::string source;
  std::string ns;
  std::string item;
};

// Variables of the node server (tests/opcua/node/server.js), one per kind
// of node id and type, and one whose connection does not exist.
const std::vector<ClientVariable> kPlant = {
    {"Level", "plant", "1", "n=5077"},      {"Pump", "plant", "1", "Pump"},
    {"Count", "plant", "2", "Count"},       {"Broken", "plant", "2", "n=7"},
    {"Setpoint", "plant", "2", "Setpoint"}, {"Flag", "plant", "1", "Flag"},
    {"Stray", "elsewhere", "1", "Pump"},
};

class UaClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::NeedNodeOpcua(BROVANE_NODE_DIR, BROVANE_REQUIRE_NODE);
    if (IsSkipped() || HasFatalFailure()) return;
    ServiceLogRepeats().Reset();
  }

  void TearDown() override {
    if (server_) server_->Thaw();
    ServiceLogRepeats().Reset();
    if (!started_) return;
    opcua::Stop_UA_clients();
    EXPECT_TRUE(WaitUntil([] { return opcua::UaClientThreadsAlive() == 0; }));
  }

  std::string Log() const { return program_.dir().Read("log_service.txt"); }

  // The first start takes a port the kernel picks; a server started again
  // takes the same one, where the clients look for it.
  void StartServer() {
    server_ = std::make_unique<NodeServer>(port_);
    ASSERT_TRUE(server_->WaitReady()) << server_->Output();
    port_ = server_->Port();
  }

  // The variables at the head of the table, as the project file lists them.
  static void PutFirst(const std::vector<ClientVariable>& variables) {
    for (size_t i = 0; i < variables.size(); ++i) {
      Tx2& p = Perem[i + 1];
      p.Name = variables[i].name;
      p.Source = variables[i].source;
      p.Namespace = variables[i].ns;
      p.Item = variables[i].item;
      p.Kind = pkOpcUaClient;
    }
    RebuildPeremNameIndex();
  }

  void StartClients(const std::vector<ClientVariable>& variables, const std::string& user = "",
                    const std::string& password = "", const std::string& url = "") {
    PeremCount = static_cast<int32_t>(variables.size());
    PutFirst(variables);
    OpcUaClientCount = 1;
    OPCUA_clienst_drivers.assign(2, {});
    TOPCUA_clienst_drivers& c = OPCUA_clienst_drivers[1];
    c.Name = "plant";
    c.ServerUrl = url.empty() ? "opc.tcp://127.0.0.1:" + std::to_string(port_) : url;
    c.User = user;
    c.Password = password;
    c.AnonymousLogin = user.empty();
    UaLibDir = BROVANE_UA_LIB_DIR;
    value_bus::ResetValueBus();
    opcua::RegisterClientValueSinks();
    value_bus::SealValueBus();
    opcua::BindUAClientTags();
    started_ = true;
  }

  static std::string Value(int32_t i) { return Perem[static_cast<size_t>(i)].Value.Get(); }
  static bool Shows(int32_t i, const std::string& text) {
    return WaitUntil([&] { return Value(i) == text; });
  }

  testing_support::ProgramDirFixture program_;
  int port_ = 0;
  bool started_ = false;
  std::unique_ptr<NodeServer> server_;
};

TEST_F(UaClientTest, ValuesOfEachTypeAndNodeIdReachTheirVariables) {
  StartServer();
  StartClients(kPlant);
  EXPECT_EQ(Value(7), "") << "bound to no connection, yet set";
  ASSERT_TRUE(Shows(1, "3.5"));
  EXPECT_TRUE(Shows(2, "1"));
  EXPECT_TRUE(Shows(3, "42"));
  EXPECT_EQ(Perem[7].UaDriver, 0);
  server_->Command(R"({"set":"ns=1;s=Pump","value":false})");
  server_->Command(R"({"set":"ns=2;s=Count","value":-7})");
  server_->Command(R"({"set":"ns=1;i=5077","value":0.1})");
  EXPECT_TRUE(Shows(2, "0"));
  EXPECT_TRUE(Shows(3, "-7"));
  EXPECT_TRUE(Shows(1, "0.1"));
}

TEST_F(UaClientTest, FirstNotificationWithoutValueStillLearnsTheType) {
  StartServer();
  StartClients(kPlant);
  ASSERT_TRUE(Shows(1, "3.5"));
  EXPECT_EQ(Value(4), "??");
  server_->Command(R"({"set":"ns=2;i=7","value":2.25})");
  EXPECT_TRUE(Shows(4, "2.25"));
}

TEST_F(UaClientTest, BadStatusGivesNoValue) {
  StartServer();
  StartClients(kPlant);
  ASSERT_TRUE(Shows(3, "42"));
  server_->Command(R"({"bad":"ns=2;s=Count"})");
  EXPECT_TRUE(Shows(3, "??"));
  server_->Command(R"({"set":"ns=2;s=Count","value":5})");
  EXPECT_TRUE(Shows(3, "5"));
}

TEST_F(UaClientTest, WritesFromTheServiceReachTheServer) {
  StartServer();
  StartClients(kPlant);
  ASSERT_TRUE(Shows(5, "0"));
  ASSERT_TRUE(Shows(6, "0"));
  SetNewValueToPerem("Setpoint", "12.5");
  SetNewValueToPerem("Flag", "True");
  EXPECT_TRUE(WaitUntil([&] {
    return server_->Saw(R"("written":"ns=2;s=Setpoint","value":12.5)");
  })) << server_->Output();
  EXPECT_TRUE(WaitUntil([&] { return server_->Saw(R"("written":"ns=1;s=Flag","value":true)"); }))
      << server_->Output();
  EXPECT_TRUE(Shows(5, "12.5")) << "the written value comes back by the subscription";
  SetNewValueToPerem("Stray", "1");  // bound to nothing: no write, no failure
}

// Every number type of the server reaches its variable as a number text, and
// a write goes back as the node's own type.
TEST_F(UaClientTest, NumbersOfEveryTypeReadAndWritten) {
  struct Case {
    const char* item;
    const char* shown;
    const char* write;
    const char* written;  // as the server prints it
  };
  const Case cases[] = {
      {"TSByte", "-128", "-5", "-5"},
      {"TByte", "255", "7", "7"},
      {"TInt16", "-12", "-300", "-300"},
      {"TUInt16", "65535", "60000", "60000"},
      {"TUInt32", "4000000000", "4000000001", "4000000001"},
      {"TInt64", "-9000000000", "-9000000001", R"("-9000000001")"},
      {"TUInt64", "18000000000", "18000000001", R"("18000000001")"},
      {"TFloat", "0.1", "2.5", "2.5"},
  };
  std::vector<ClientVariable> variables;
  for (const Case& c : cases) variables.push_back({c.item, "plant", "1", c.item});
  StartServer();
  StartClients(variables);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].item);
    EXPECT_TRUE(Shows(static_cast<int32_t>(i + 1), cases[i].shown)) << Value(i + 1);
  }
  for (const Case& c : cases) SetNewValueToPerem(c.item, c.write);
  for (const Case& c : cases) {
    const std::string line =
        std::string(R"("written":"ns=1;s=)") + c.item + R"(","value":)" + c.written + "}";
    EXPECT_TRUE(WaitUntil([&] { return server_->Saw(line); })) << line << "\n" << server_->Output();
  }
  EXPECT_EQ(Log().find("запись не отправлена"_w), std::string::npos) << Log();
}

// Every number type at its edges and one step past them: a value the
// node's type holds reaches the server exactly; any other is refused
// (BadOutOfRange, one log line a minute for the connection), and nothing
// else is sent in its place. The server reports a write that changes its
// node's value, so a refused write comes where a value sent in its place
// would show. Writes go out in order: once the last one (to TDouble) is
// there, every other has come.
TEST_F(UaClientTest, WritesAtTheEdgesOfEveryTypeAreSentExactlyOrRefused) {
  struct Case {
    const char* item;
    std::vector<const char*> writes;
    std::vector<const char*> received;  // every write, as the server prints it
  };
  const Case cases[] = {
      {"Flag",
       {"1", "2", "0", "1", "-1", "0", "1", "0.5", "True", "0"},
       {"true", "false", "true", "false", "true", "true", "false"}},
      {"TSByte", {"3", "127", "128", "-128", "-129", "2.5", "5"}, {"3", "127", "-128", "5"}},
      {"TByte", {"3", "255", "256", "0", "-1", "2.5", "5"}, {"3", "255", "0", "5"}},
      {"TInt16",
       {"3", "32767", "32768", "-32768", "-32769", "2.5", "5"},
       {"3", "32767", "-32768", "5"}},
      {"TUInt16", {"3", "65535", "65536", "0", "-1", "2.5", "5"}, {"3", "65535", "0", "5"}},
      {"TInt32",
       {"3", "2147483647", "2147483648", "-2147483648", "-2147483649", "3000000000", "1e10",
        "-1e10", "2.5", "5"},
       {"3", "2147483647", "-2147483648", "5"}},
      {"TUInt32",
       {"3", "4294967295", "4294967296", "0", "-1", "1e10", "2.5", "5"},
       {"3", "4294967295", "0", "5"}},
      // Beyond 2^53 a Double holds only some integers: those are sent, a
      // text that reads as a neighbour of its number is refused.
      {"TInt64",
       {"3", "-9223372036854775808", "-9223372036854775809", "9223372036854775807",
        "9223372036854774784", "9007199254740993", "1e18", "2.5", "5"},
       {R"("3")", R"("-9223372036854775808")", R"("9223372036854774784")",
        R"("1000000000000000000")", R"("5")"}},
      {"TUInt64",
       {"3", "18446744073709549568", "18446744073709551615", "18446744073709551616", "0", "-1",
        "1e19", "2.5", "5"},
       {R"("3")", R"("18446744073709549568")", R"("0")", R"("10000000000000000000")", R"("5")"}},
      {"TFloat",
       {"3", "3.4028234663852886e38", "3.5e38", "-3.4028234663852886e38", "-3.5e38", "1e-50", "0.1",
        "5"},
       {"3", "3.4028234663852886e+38", "-3.4028234663852886e+38", "0.10000000149011612", "5"}},
      {"TDouble",
       {"3", "1e308", "-1.7976931348623157e308", "1e309", "5"},
       {"3", "1e+308", "-1.7976931348623157e+308", "5"}},  // the last one written
  };
  std::vector<ClientVariable> variables;
  for (const Case& c : cases) variables.push_back({c.item, "plant", "1", c.item});
  StartServer();
  StartClients(variables);
  for (size_t i = 0; i < std::size(cases); ++i)
    ASSERT_TRUE(WaitUntil([&] { return Value(static_cast<int32_t>(i + 1)) != "??"; }))
        << cases[i].item << " has no type yet";
  for (const Case& c : cases)
    for (const char* value : c.writes) SetNewValueToPerem(c.item, value);
  // Each write the server takes, not each change of value: a refused value
  // sent as the one before it would change nothing.
  const auto written_to = [](const char* item) {
    return std::string(R"({"write":"ns=1;s=)") + item + R"(","value":)";
  };
  const Case& last = cases[std::size(cases) - 1];
  ASSERT_TRUE(WaitUntil([&] {
    return server_->Saw(written_to(last.item) + last.received.back() + "}");
  })) << server_->Output();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    const std::string written = written_to(c.item);
    std::vector<std::string> expected;
    for (const char* value : c.received) expected.push_back(written + value + "}");
    std::vector<std::string> got;
    for (const std::string& line : platform::SplitLines(server_->Output()))
      if (line.starts_with(written)) got.push_back(line);
    EXPECT_EQ(got, expected);
  }
  const std::string log = Log();
  const std::string refused = "OPC UA клиент plant: запись не отправлена "_w;
  EXPECT_NE(log.find("значение вне диапазона типа узла"_w), std::string::npos) << log;
  EXPECT_EQ(log.find(refused), log.rfind(refused)) << "one line a minute\n" << log;
}

TEST_F(UaClientTest, NotANumberFromTheServerIsNoValue) {
  StartServer();
  StartClients({{"Level", "plant", "1", "n=5077"}, {"Odd", "plant", "1", "TNaN"}});
  ASSERT_TRUE(Shows(1, "3.5"));
  EXPECT_TRUE(Shows(2, "??"));
  server_->Command(R"({"set":"ns=1;i=5077","value":4})");
  EXPECT_TRUE(Shows(1, "4")) << "the connection goes on";
}

// The project's names are Windows-1251; the server's node is named in UTF-8.
TEST_F(UaClientTest, CyrillicStringNodeIdIsSentAsUtf8) {
  StartServer();
  StartClients({{"Pressure", "plant", "1", "Давление"_w}});
  EXPECT_TRUE(Shows(1, "7.5"));
}

// A server that stops answering keeps its connection open: the writers (the
// main loop, the HMI, the Modbus slave) must not wait for it, and the writes
// it cannot take are logged once, not once each.
TEST_F(UaClientTest, WritesToAFrozenServerReturnAtOnceAndAreLoggedOnce) {
  StartServer();
  StartClients(kPlant);
  ASSERT_TRUE(Shows(5, "0"));
  server_->Freeze();
  constexpr int kWrites = 400;  // more than the connection queues
  auto slowest = std::chrono::steady_clock::duration::zero();
  for (int i = 0; i < kWrites; ++i) {
    const auto start = std::chrono::steady_clock::now();
    SetNewValueToPerem("Setpoint", std::to_string(i));
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
  }
  // A write that waited for the server would take the call time-out (5 s).
  EXPECT_LT(slowest, std::chrono::milliseconds(1000));
  const std::string log = Log();
  const std::string refused = "OPC UA клиент plant: запись не отправлена Setpoint: "_w;
  EXPECT_NE(log.find(refused + "очередь записи заполнена"_w), std::string::npos) << log;
  EXPECT_EQ(log.find(refused), log.rfind(refused)) << "one line a minute\n" << log;
  EXPECT_TRUE(Shows(5, "??")) << "the frozen server is found out by its missing answers";
  SetNewValueToPerem("Setpoint", "1");
  EXPECT_EQ(Log().find(refused), Log().rfind(refused));
}

TEST_F(UaClientTest, StoppedServerGivesNoValueAndReconnectWhenBack) {
  StartServer();
  StartClients(kPlant);
  ASSERT_TRUE(Shows(3, "42"));
  server_->Kill();
  EXPECT_TRUE(Shows(3, "??"));
  EXPECT_TRUE(Shows(1, "??"));
  StartServer();
  EXPECT_TRUE(Shows(3, "42"));
  EXPECT_TRUE(Shows(1, "3.5"));
}

TEST_F(UaClientTest, DroppedSecureChannelIsReopened) {
  StartServer();
  StartClients(kPlant);
  ASSERT_TRUE(Shows(3, "42"));
  server_->Command(R"({"drop":true})");
  ASSERT_TRUE(WaitUntil([&] { return server_->Saw(R"({"done":"{\"drop\":true}"})"); }));
  server_->Command(R"({"set":"ns=2;s=Count","value":99})");
  EXPECT_TRUE(Shows(3, "99"));
}

// Service to service: our own server library publishes the source variables
// and the client binding of the same service reads and writes them by name,
// with a user-name login. The server refuses requests without a time stamp,
// as other stacks do.
class OwnServerTest : public UaClientTest {
 protected:
  void SetUp() override { ServiceLogRepeats().Reset(); }
};

TEST_F(OwnServerTest, UserNameLoginReadAndWrite) {
  const std::vector<ClientVariable> client = {
      {"Mirror", "plant", "1", "Src"},
      {"SwMirror", "plant", "1", "Sw"},
  };
  PeremCount = 4;
  for (int32_t i = 3; i <= 4; ++i) {
    Perem[static_cast<size_t>(i)].Name = i == 3 ? "Src" : "Sw";
    Perem[static_cast<size_t>(i)].Kind = pkPolled;
    Perem[static_cast<size_t>(i)].Discrete = i == 4;
  }
  UaLibDir = BROVANE_UA_LIB_DIR;
  OpcUaServerEnabled = true;
  OpcUaServerWritable = true;
  OpcUaNoAnonymous = true;
  OpcUaServerUser = "operator";
  OpcUaServerPassword = "secret";
  OpcUaServerPort = 0;  // the kernel picks it; found among the process's listeners
  const std::set<int> listeners = testing_support::ListeningPorts();
  value_bus::ResetValueBus();
  opcua::RegisterValueSinks();
  // The client variables come first; the server's ones stay in the table.
  PutFirst(client);
  opcua::Start_OPC_UA();
  ASSERT_TRUE(OpcUaServerEnabled);
  port_ = testing_support::NewListeningPort(listeners);
  ASSERT_NE(port_, 0) << "the server does not listen";
  UpdatePeremByIndex("Src", 3, "21.5");
  UpdatePeremByIndex("Sw", 4, "1");

  OpcUaClientCount = 1;
  OPCUA_clienst_drivers.assign(2, {});
  OPCUA_clienst_drivers[1] = {"plant", "opc.tcp://127.0.0.1:" + std::to_string(port_), "operator",
                              "secret", false};
  opcua::RegisterClientValueSinks();
  value_bus::SealValueBus();
  opcua::BindUAClientTags();
  started_ = true;
  EXPECT_TRUE(Shows(1, "21.5"));
  EXPECT_TRUE(Shows(2, "1"));
  UpdatePeremByIndex("Src", 3, "-3");
  EXPECT_TRUE(Shows(1, "-3"));
  SetNewValueToPerem("Mirror", "7.25");
  EXPECT_TRUE(Shows(3, "7.25")) << "written through the client into the server's variable";
  EXPECT_TRUE(Shows(1, "7.25"));
  opcua::Stop_UA_clients();
  opcua::StopOpcUaServer();
  started_ = false;
  EXPECT_TRUE(WaitUntil([] { return opcua::UaClientThreadsAlive() == 0; }));
  EXPECT_EQ(program_.dir().Read("log_service.txt").find("secret"), std::string::npos);
}

// The binding starts a thread per connection once it has bound the tags. In
// a process that ran the other tests first the library is loaded and they
// run: end them before the tables they read are reset.
void StopClientsOfAnEarlierLoad() {
  opcua::Stop_UA_clients();
  EXPECT_TRUE(WaitUntil([] { return opcua::UaClientThreadsAlive() == 0; }));
}

// Lengths the library cannot take are refused with a line in the log,
// before anything is connected.
TEST(UaClientLimits, OverlongNodeIdAndLoginAreRefusedWithALogLine) {
  constexpr int kStartRefused = 0;
  constexpr int kStartedAnyway = 1;
  testing_support::ProgramDirFixture program;
  PeremCount = 2;
  Perem[1].Name = "Long";
  Perem[1].Kind = pkOpcUaClient;
  Perem[1].Source = "plant";
  Perem[1].Item = std::string(350, 'x');
  Perem[2].Name = "Fits";
  Perem[2].Kind = pkOpcUaClient;
  Perem[2].Source = "other";
  Perem[2].Item = std::string(349, 'x');
  RebuildPeremNameIndex();
  OpcUaClientCount = 2;
  OPCUA_clienst_drivers.assign(3, {});
  OPCUA_clienst_drivers[1] = {"plant", "opc.tcp://127.0.0.1:1", "", "", true};
  OPCUA_clienst_drivers[2] = {"other", std::string(200, 'u'), std::string(100, 'n'),
                              "hidden-password" + std::string(36, 'p'), false};
  UaLibDir = program.dir().path();  // no library there, unless loaded before
  value_bus::ResetValueBus();
  opcua::BindUAClientTags();
  const std::string log = program.dir().Read("log_service.txt");
  EXPECT_NE(log.find("Long"), std::string::npos) << log;
  EXPECT_EQ(log.find("Fits"), std::string::npos) << log;
  EXPECT_NE(log.find("other"), std::string::npos) << log;
  EXPECT_EQ(log.find("hidden-password"), std::string::npos) << "a password never reaches the log";
  EXPECT_EQ(Perem[1].Value.Get(), "??");
  EXPECT_EQ(Perem[1].UaDriver, 1);
  StopClientsOfAnEarlierLoad();
  // The client library, once loaded, stays loaded for the life of the
  // process, so only a process that never loaded it shows a start without it.
  const testing_support::FreshProcessDeathTests fresh;
  EXPECT_EXIT(std::_Exit(opcua::Start_UA_clients() == 1 && opcua::UaClientThreadsAlive() == 0
                             ? kStartRefused
                             : kStartedAnyway),
              testing::ExitedWithCode(kStartRefused), "");
}

TEST(UaClientLimits, ConnectionsBeyondTheTableAreRefusedWithALogLine) {
  testing_support::ProgramDirFixture program;
  constexpr int32_t kTooMany = 901;
  PeremCount = 1;
  Perem[1].Name = "Last";
  Perem[1].Kind = pkOpcUaClient;
  Perem[1].Source = "c901";
  Perem[1].Item = "n=1";
  RebuildPeremNameIndex();
  OpcUaClientCount = kTooMany;
  OPCUA_clienst_drivers.assign(kTooMany + 1, {});
  for (int32_t c = 1; c <= kTooMany; ++c)
    OPCUA_clienst_drivers[static_cast<size_t>(c)].Name = "c" + std::to_string(c);
  UaLibDir = program.dir().path();
  value_bus::ResetValueBus();
  opcua::BindUAClientTags();
  EXPECT_NE(program.dir().Read("log_service.txt").find("900"), std::string::npos);
  EXPECT_EQ(Perem[1].UaDriver, 0) << "the 901st connection is not bound";
  StopClientsOfAnEarlierLoad();
}

}  // namespace
}  // namespace ua_test
