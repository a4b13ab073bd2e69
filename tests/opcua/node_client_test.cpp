/*
 * Drives the gateway's OPC UA server from an outside client. Each test starts the server over a
 * list of variables with StartServer and sets gateway values with UpdatePeremByIndex. It then runs
 * a client on a JSON array of commands and checks the output lines RunClient returns, one per
 * command as each SizeIs check expects. Results are checked from both sides: in the client's JSON
 * replies and in the Perem table that writes land in. Raw socket helpers hold connections open
 * without a session to fill the server's places, and NumberAfter pulls numbers out of the client's
 * JSON.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/globals.h"
#include "core/perem.h"
#include "core/values.h"
#include "opcua/opcua.h"
#include "opcua/stack/ua_limits.h"
#include "platform/cp1251.h"
#include "tests/opcua/stack/ua_requests.h"
#include "tests/opcua/ua_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

using core::Perem;
using core::pkLocked;
using core::pkNoFormula;
using core::pkPlain;
using core::pkPolled;
using core::UpdatePeremByIndex;

namespace ua_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;

// Adds nothing to UaServerFixture; it only gives these tests their own name.
class NodeClientTest : public UaServerFixture {};

// Five variables at positions 1 to 5, which are the indices UpdatePeremByIndex and Perem use below
// (Level is Perem[2], Scaled is Perem[3]). Pump, with its second field true, reads back as Boolean
// and the rest as Double. Scaled carries the text x*2, and Missing is never given a value.
const std::vector<Variable> kPlant = {
    {"Pump", true, ""},    {"Level", false, ""},   {"Scaled", false, "x*2"},
    {"Broken", false, ""}, {"Missing", false, ""},
};

TEST_F(NodeClientTest, BrowseReadWriteReachTheVariables) {
  StartServer(kPlant);
  UpdatePeremByIndex("Pump", 1, "1");
  UpdatePeremByIndex("Level", 2, "3.5");
  UpdatePeremByIndex("Broken", 4, "??");

  // Seven commands, so seven output lines: a browse, two reads, four writes. The last write sends
  // a Boolean to a Double variable on purpose.
  const auto out = RunClient(R"([
    {"do":"browse","node":"ns=1;i=80000"},
    {"do":"read","nodes":["ns=1;s=Pump","ns=1;s=Level","ns=1;s=Broken","ns=1;s=Missing"]},
    {"do":"write","node":"ns=1;s=Level","type":"Double","value":12.5},
    {"do":"write","node":"ns=1;s=Pump","type":"Boolean","value":false},
    {"do":"write","node":"ns=1;s=Scaled","type":"Double","value":4},
    {"do":"read","nodes":["ns=1;s=Scaled","ns=1;s=Level"]},
    {"do":"write","node":"ns=1;s=Level","type":"Boolean","value":true}
  ])");
  // ASSERT rather than EXPECT, because every out[i] below would read past the end if a command
  // produced no line.
  ASSERT_THAT(out, SizeIs(7));
  EXPECT_THAT(out[0], HasSubstr(R"("names":["Pump","Level","Scaled","Broken","Missing"])"));
  EXPECT_THAT(out[1],
              HasSubstr(R"({"status":"Good","value":true,"dataType":"Boolean","source":1)"));
  EXPECT_THAT(out[1], HasSubstr(R"({"status":"Good","value":3.5,"dataType":"Double","source":1)"));
  EXPECT_THAT(out[1], HasSubstr(R"({"status":"Bad","value":null,"dataType":"Null","source":1)"));
  // No value in the project file: bad from the start.
  EXPECT_THAT(out[1], HasSubstr(R"({"status":"Bad","value":null,"dataType":"Null","source")"));
  // A variable with no value reads plainly Bad; the waiting-for-initial-data status must not
  // appear for it.
  EXPECT_THAT(out[1], Not(HasSubstr("BadWaitingForInitialData")));
  EXPECT_THAT(out[2], HasSubstr(R"("status":"Good")"));
  EXPECT_THAT(out[3], HasSubstr(R"("status":"Good")"));
  EXPECT_THAT(out[4], HasSubstr(R"("status":"Good")"));
  EXPECT_EQ(Perem[2].Value.Get(), "12.5");
  EXPECT_EQ(Perem[1].Value.Get(), "0");
  // The client wrote 4 and the gateway stores 8, so the write passed through Scaled's x*2 on its
  // way in.
  EXPECT_EQ(Perem[3].Value.Get(), "8") << "the written value went through the formula";
  EXPECT_THAT(out[5], HasSubstr(R"({"status":"Good","value":8,)"));
  EXPECT_THAT(out[5], HasSubstr(R"({"status":"Good","value":12.5,)"));
  // A Boolean written to the Double Level is refused with a type mismatch rather than converted.
  EXPECT_THAT(out[6], HasSubstr(R"("status":"BadTypeMismatch")"));
}

// Checks the attributes a client reads of a Double variable and what the Server object reports:
// its namespaces, its server URI, its state and its path.
TEST_F(NodeClientTest, AttributesAndServerObject) {
  StartServer(kPlant);
  const auto out = RunClient(R"([{"do":"attributes","node":"ns=1;s=Level"},{"do":"server"}])");
  ASSERT_THAT(out, SizeIs(2));
  EXPECT_THAT(out[0], HasSubstr(R"("NodeClass":"2")"));
  EXPECT_THAT(out[0], HasSubstr(R"("DataType":"ns=0;i=11")"));
  EXPECT_THAT(out[0], HasSubstr(R"("AccessLevel":"3","UserAccessLevel":"3")"));
  EXPECT_THAT(out[0], HasSubstr(R"("ValueRank":"-1")"));
  EXPECT_THAT(out[1],
              HasSubstr(R"("namespaces":["http://opcfoundation.org/UA/","urn:brovane:gateway"])"));
  EXPECT_THAT(out[1], HasSubstr(R"("state":0,"statusState":0)"));
  EXPECT_THAT(out[1], HasSubstr(R"("servers":["urn:brovane:gateway:server"])"));
  EXPECT_THAT(out[1], HasSubstr(R"("serverPath":"ns=0;i=2253")"));
}

// With writable false, a write is refused, the stored text stays "3.5", and the access levels read
// 1 where the writable server of AttributesAndServerObject reports 3.
TEST_F(NodeClientTest, ReadOnlyServerRefusesWrites) {
  StartServer(kPlant, /*writable=*/false);
  UpdatePeremByIndex("Level", 2, "3.5");
  const auto out = RunClient(R"([
    {"do":"write","node":"ns=1;s=Level","type":"Double","value":1},
    {"do":"attributes","node":"ns=1;s=Level"}])");
  ASSERT_THAT(out, SizeIs(2));
  EXPECT_THAT(out[0], HasSubstr(R"("status":"BadNotWritable")"));
  EXPECT_EQ(Perem[2].Value.Get(), "3.5");
  EXPECT_THAT(out[1], HasSubstr(R"("AccessLevel":"1","UserAccessLevel":"1")"));
}

// Arguments after the plant: writable, no_anonymous, then the user name and password that are
// accepted.
TEST_F(NodeClientTest, AnonymousRefusedUserNameChecked) {
  StartServer(kPlant, true, /*no_anonymous=*/true, "operator", "s3cret");
  const auto out = RunClient(R"([{"do":"login"},
    {"do":"login","user":"operator","password":"s3cret"},
    {"do":"login","user":"operator","password":"wrong"}])");
  ASSERT_THAT(out, SizeIs(3));
  // The first login carries no user, which no_anonymous turns away.
  EXPECT_THAT(out[0], HasSubstr(R"("error")"));
  EXPECT_THAT(out[1], HasSubstr(R"("status":"Good")"));
  EXPECT_THAT(out[2], HasSubstr(R"("error")"));
}

// The service log in a folder of its own, kept until the server is stopped.
class NodeClientLogTest : public NodeClientTest {
 protected:
  // Declared as a member, so it is built before the test body and lives until the fixture is
  // destroyed; log_service.txt is read from its directory.
  testing_support::ProgramDirFixture program_;
};

// With anonymous login barred and an empty user and password configured, no login gets in, not
// even one with empty credentials.
TEST_F(NodeClientLogTest, NoUserConfiguredLetsNoOneIn) {
  StartServer(kPlant, true, /*no_anonymous=*/true, "", "");
  const auto out = RunClient(R"([{"do":"login"},{"do":"login","user":"","password":""},
    {"do":"login","user":"operator","password":""}])");
  ASSERT_THAT(out, SizeIs(3));
  // Each of the three logins, anonymous, empty and named, must fail.
  for (const std::string& line : out) EXPECT_THAT(line, HasSubstr(R"("error")"));
  const std::string log = platform::Cp1251ToUtf8(program_.dir().Read("log_service.txt"));
  const std::string said = "анонимный вход запрещён, а имя пользователя или пароль не заданы";
  ASSERT_NE(log.find(said), std::string::npos) << log;
  // A second search that starts one past the first hit finds nothing, so the warning was logged
  // exactly once even though three logins were refused.
  EXPECT_EQ(log.find(said, log.find(said) + 1), std::string::npos) << "once";
}

// no_anonymous false: the login without a user gets in, while a wrong password for the named user
// is still refused.
TEST_F(NodeClientTest, AnonymousAcceptedWhenAllowed) {
  StartServer(kPlant, true, false, "operator", "s3cret");
  const auto out = RunClient(R"([{"do":"login"},
    {"do":"login","user":"operator","password":"wrong"}])");
  ASSERT_THAT(out, SizeIs(2));
  EXPECT_THAT(out[0], HasSubstr(R"("status":"Good")"));
  EXPECT_THAT(out[1], HasSubstr(R"("error")"));
}

// A value changed on the gateway side must reach a subscribed client within one publishing
// interval of 200.
TEST_F(NodeClientTest, SubscriptionSeesAChangeWithinAPublishingInterval) {
  StartServer(kPlant);
  UpdatePeremByIndex("Level", 2, "1");
  testing_support::TempDir dir;
  const std::string signal = dir.File("subscribed");
  // The change comes from the gateway side once the client holds the first
  // value.
  std::thread changer([signal] {
    // The client creates the signal file once it holds the first value. Waiting for that file
    // means the change to 2 cannot arrive before the subscription exists, so the client sees both
    // values.
    if (testing_support::WaitUntil([&] { return std::filesystem::exists(signal); }))
      UpdatePeremByIndex("Level", 2, "2");
  });
  const auto out = RunClient(R"([{"do":"subscribe","node":"ns=1;s=Level","interval":200,)"
                             R"("signal":")" +
                             signal + R"("}])");
  // Joined before any ASSERT can return early, because a std::thread destroyed while joinable ends
  // the program.
  changer.join();
  ASSERT_THAT(out, SizeIs(1));
  EXPECT_THAT(out[0], HasSubstr(R"("values":[1,2])"));
  // The server kept the requested interval of 200 instead of revising it.
  EXPECT_THAT(out[0], HasSubstr(R"("revised":200)"));
  // "latency": is 10 characters long, so substr(at + 10) starts at the digits that stoi reads.
  const auto at = out[0].find(R"("latency":)");
  ASSERT_NE(at, std::string::npos) << out[0];
  // One publishing interval, with a generous margin for a busy machine.
  EXPECT_LT(std::stoi(out[0].substr(at + 10)), 200 + 1000) << out[0];
}

// 3000 variables are read in one request, which needs chunked messages. A browse with max 1000
// returns the 3000 names over 3 replies, which is 2 continuation points.
TEST_F(NodeClientTest, LargeReadAndBrowseUseChunksAndContinuationPoints) {
  constexpr int kCount = 3000;
  std::vector<Variable> many;
  std::string nodes;
  for (int i = 1; i <= kCount; ++i) {
    many.push_back({"Variable_number_" + std::to_string(i), false, ""});
    // Builds the JSON node list, with a comma before every entry but the first.
    nodes += (i > 1 ? ",\"ns=1;s=" : "\"ns=1;s=") + many.back().name + "\"";
  }
  StartServer(many);
  // Each variable i gets the text of i, so the first read value is 1 and the last is 3000.
  for (int i = 1; i <= kCount; ++i)
    UpdatePeremByIndex(many[static_cast<size_t>(i - 1)].name, i, std::to_string(i));
  const auto out = RunClient(R"([{"do":"read","nodes":[)" + nodes +
                             R"(]},{"do":"browse","node":"ns=1;i=80000","max":1000}])");
  ASSERT_THAT(out, SizeIs(2));
  EXPECT_THAT(out[0], HasSubstr(R"({"status":"Good","value":1,)"));
  EXPECT_THAT(out[0], HasSubstr(R"({"status":"Good","value":3000,)"));
  EXPECT_THAT(out[0], Not(HasSubstr("Bad"))) << out[0].substr(0, 300);
  EXPECT_THAT(out[1], HasSubstr(R"("Variable_number_1","Variable_number_2")"));
  EXPECT_THAT(out[1], HasSubstr(R"("Variable_number_3000"],"continuations":2})"));
}

// A folder of every variable of the largest project comes in one reply
// when the client sets no limit; the client's limit still gets continuation
// points.
TEST_F(NodeClientTest, BrowseOfTheLargestFolderTakesOneReply) {
  // 15000 variables, which the test comment names as the largest project.
  constexpr int kCount = 15000;
  std::vector<Variable> many;
  for (int i = 1; i <= kCount; ++i) many.push_back({"v" + std::to_string(i), false, ""});
  StartServer(many);
  const auto out = RunClient(R"([{"do":"browse","node":"ns=1;i=80000","max":0},
    {"do":"browse","node":"ns=1;i=80000","max":1000}])");
  ASSERT_THAT(out, SizeIs(2));
  for (const std::string& browsed : out) {
    EXPECT_THAT(browsed, HasSubstr(R"({"status":"Good","names":["v1","v2",)"));
    EXPECT_THAT(browsed, HasSubstr(R"("v15000"],"continuations":)"));
  }
  // With max 0 all 15000 names come in one reply and no continuation point is used.
  EXPECT_THAT(out[0], HasSubstr(R"("continuations":0})"));
  // With max 1000, the 15000 names take 15 replies: 1 from the browse and 14 from continuation
  // points.
  EXPECT_THAT(out[1], HasSubstr(R"("continuations":14})"));
}

// What a standard client reads of the Server object when it connects, each
// Good and holding the limit the server enforces.
TEST_F(NodeClientTest, ServerCapabilitiesAreReadable) {
  // The client reads the standard node ids listed in one request, then asks for discovery.
  StartServer(kPlant);
  const auto out = RunClient(R"([{"do":"standard","ids":[2735,11705,11707,11710,11711,11712,
    11714,12165,12166,12167,12168,11709,11713,2736,2737,2272,11702,11703,12911,2269,2271,3704,
    2267,2994,2254,2255,2259,2260,2992,2993,3709]},{"do":"discovery"}])");
  ASSERT_THAT(out, SizeIs(2));
  EXPECT_THAT(out[0], Not(HasSubstr("Bad")));
  // The six ids checked against it must report the same per-request operation limit that
  // opcua::kMaxOperationsPerRequest sets.
  const std::string operations = std::to_string(opcua::kMaxOperationsPerRequest);
  EXPECT_THAT(out[0], HasSubstr(R"("2735":{"status":"Good","value":16})"));
  for (const char* id : {"11705", "11707", "11710", "11711", "11712", "11714"})
    EXPECT_THAT(out[0],
                HasSubstr("\"" + std::string(id) + R"(":{"status":"Good","value":)" + operations));
  for (const char* id : {"12165", "12168", "11709", "11713", "2736", "11703"})
    EXPECT_THAT(out[0], HasSubstr("\"" + std::string(id) + R"(":{"status":"Good","value":0})"));
  EXPECT_THAT(out[0], HasSubstr(R"("2267":{"status":"Good","value":255})"));
  EXPECT_THAT(out[0], HasSubstr(R"("2269":{"status":"Good","value":["http://opcfoundation.org/)"));
  EXPECT_THAT(out[0], HasSubstr(R"("2271":{"status":"Good","value":[]})"));
  // Discovery names the URL the client came by.
  EXPECT_EQ(out[1], R"({"servers":[[")" + Url() + R"("]],"endpoints":[[")" + Url() + R"("]]})");
}

// Opens a plain TCP connection to the server on the loopback address and returns the descriptor.
// The connect result is only an EXPECT, so a failure is reported and the test goes on.
int ConnectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Whether the server has closed the connection (what it sent before is
// dropped).
bool ClosedByServer(int fd) {
  // Reads without blocking until the socket reports end or an error. Data that arrives is thrown
  // away and the loop reads again.
  char buffer[256];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    // A zero-byte read is the peer's orderly close.
    if (n == 0) return true;
    // EAGAIN or EWOULDBLOCK means the connection is open with nothing pending. Any other error,
    // such as a reset, counts as closed.
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

// A connection that says hello and opens its secure channel, then nothing
// more: it holds a place without ever logging in.
int OpenChannelOnly(int port) {
  const int fd = ConnectTo(port);
  // The hello and the open-channel request are sent in one write.
  const std::string hello_and_open = HelloFrame() + OpenFrame(1);
  EXPECT_EQ(send(fd, hello_and_open.data(), hello_and_open.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(hello_and_open.size()));
  std::string answers;
  EXPECT_TRUE(testing_support::WaitUntil([&] {
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) answers.append(buffer, static_cast<size_t>(n));
    // Done once the acknowledgement and the open-channel reply have both arrived, which is two
    // parsed replies. Bytes gather in answers because a reply may come split across reads.
    return ParseReplies(answers).size() == 2;
  }));
  return fd;
}

// Every place taken by connections that never log in, half of them with an
// open secure channel: a client still gets in at once, in place of the
// oldest of them, and the rest go once they have been without a session for
// ten seconds.
TEST_F(NodeClientTest, ConnectionsWithoutASessionGiveWayToAClient) {
  // 64 connections, as many as the test comment says fill every place the server has.
  constexpr int kPlaces = 64;
  StartServer(kPlant);
  UpdatePeremByIndex("Level", 2, "3.5");
  std::vector<int> held;
  for (int i = 0; i < kPlaces; ++i)
    held.push_back(i % 2 == 0 ? OpenChannelOnly(Port()) : ConnectTo(Port()));
  const auto start = std::chrono::steady_clock::now();
  // The client tries once: a place it is refused is an error.
  const auto out = RunClient(R"([{"do":"read","nodes":["ns=1;s=Level"]}])");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_THAT(out, SizeIs(1));
  EXPECT_THAT(out[0], HasSubstr(R"({"status":"Good","value":3.5,)"));
  // The client took a place, so the oldest held connection must already be closed.
  EXPECT_TRUE(ClosedByServer(held[0])) << "the oldest gave way";
  // Unless the machine was so slow that their own time ran out meanwhile,
  // the newest are still there.
  if (took < std::chrono::seconds(8)) {
    // The newest connection is checked only when the client finished within 8 seconds. Past that,
    // the ten-second limit for a connection without a session could have closed it on its own.
    EXPECT_FALSE(ClosedByServer(held[kPlaces - 1]));
  }
  for (const int fd : held) {
    EXPECT_TRUE(
        testing_support::WaitUntil([&] { return ClosedByServer(fd); }, std::chrono::seconds(40)));
    close(fd);
  }
}

// A deadband is refused, never accepted and ignored; a filter that only
// names its trigger is taken (every change is reported).
TEST_F(NodeClientTest, DeadbandFiltersAreRefused) {
  // The expected results match the items in order. A deadband of either kind on the Double Level
  // is unsupported, and any deadband on the Boolean Pump is not allowed. A trigger alone with
  // deadband 0 is Good for triggers 0, 1 and 2, an aggregate filter is unsupported, and an item
  // with no filter is Good.
  StartServer(kPlant);
  const auto out = RunClient(R"([{"do":"filters","items":[
    {"node":"ns=1;s=Level","trigger":1,"deadband":1,"value":1.0},
    {"node":"ns=1;s=Level","trigger":1,"deadband":2,"value":10},
    {"node":"ns=1;s=Pump","trigger":1,"deadband":1,"value":1.0},
    {"node":"ns=1;s=Level","trigger":0,"deadband":0,"value":0},
    {"node":"ns=1;s=Level","trigger":1,"deadband":0,"value":0},
    {"node":"ns=1;s=Level","trigger":2,"deadband":0,"value":0},
    {"node":"ns=1;s=Level","aggregate":true},
    {"node":"ns=1;s=Level"}]}])");
  ASSERT_THAT(out, SizeIs(1));
  EXPECT_THAT(out[0],
              HasSubstr(R"({"results":["BadMonitoredItemFilterUnsupported",)"
                        R"("BadMonitoredItemFilterUnsupported","BadFilterNotAllowed",)"
                        R"("Good","Good","Good","BadMonitoredItemFilterUnsupported","Good"]})"));
}

// The client loses its connection, reconnects with retry, and must find the same session with its
// subscription still delivering values.
TEST_F(NodeClientTest, SessionComesBackOnANewConnectionWithItsSubscription) {
  StartServer(kPlant);
  UpdatePeremByIndex("Level", 2, "1");
  testing_support::TempDir dir;
  const std::string signal = dir.File("restored");
  // The change comes from the gateway side once the client has its session
  // back on a new connection.
  std::thread changer([signal] {
    // Waits up to 60 seconds, longer than the default, because the client has to reconnect before
    // it creates the signal file.
    if (testing_support::WaitUntil([&] { return std::filesystem::exists(signal); },
                                   std::chrono::seconds(60)))
      UpdatePeremByIndex("Level", 2, "2");
  });
  // RunClient gets 60 as a fourth argument to match the longer run. "awaited":2 is the value the
  // client waits for after reconnecting.
  const auto out = RunClient(R"([{"do":"reconnect","retry":true,"node":"ns=1;s=Level",)"
                             R"("awaited":2,"signal":")" +
                                 signal + R"("}])",
                             60);
  changer.join();
  ASSERT_THAT(out, SizeIs(1));
  EXPECT_THAT(out[0], HasSubstr(R"("sameSession":true)"));
  // The list of values the client reports ends with 2, the change made after the session came
  // back.
  EXPECT_THAT(out[0], HasSubstr(R"(,2])"));
}

// After StopOpcUaServer a new client cannot even log in.
TEST_F(NodeClientTest, ServiceStopEndsTheServer) {
  StartServer(kPlant);
  opcua::StopOpcUaServer();
  const auto out = RunClient(R"([{"do":"login"}])");
  ASSERT_THAT(out, SizeIs(1));
  EXPECT_THAT(out[0], HasSubstr(R"("error")"));
}

// The number after "name": in json from position from on; -1 when absent.
int64_t NumberAfter(const std::string& json, const std::string& name, size_t from = 0) {
  // Looks for the quoted name followed by a colon, starting at position from.
  const size_t at = json.find("\"" + name + "\":", from);
  if (at == std::string::npos) return -1;
  // Skips the opening quote, the name, the closing quote and the colon. For "source" found at p,
  // stoll starts at p + 9, and stoll stops at the first character that is not part of the number.
  return std::stoll(json.substr(at + name.size() + 3));
}

// Wall-clock milliseconds since the epoch, the scale the client's "source" times are compared
// against.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Variables as a project file gives them, of several kinds; the client
// reads them before any value changes.
TEST_F(NodeClientTest, ProjectValuesAreReadableFromTheStartAndWritesAreShown) {
  const std::vector<Variable> demo = {
      {"PumpRun", true, "", "1", pkLocked},          {"RawTemp", false, "", "652", pkPlain},
      {"Setpoint", false, "", "70", pkPlain},        {"BoilerTemp", false, "x*0.1", "??", pkPolled},
      {"TempLimit", false, "", "80.5", pkNoFormula}, {"PumpFault", true, "", "0", pkNoFormula},
  };
  // before and after bracket StartServer, the only window in which the start time stamps can be
  // taken.
  const int64_t before = NowMs();
  StartServer(demo);
  const int64_t after = NowMs();
  const auto out = RunClient(R"([
    {"do":"read","nodes":["ns=1;s=PumpRun","ns=1;s=RawTemp","ns=1;s=Setpoint",
      "ns=1;s=BoilerTemp","ns=1;s=TempLimit","ns=1;s=PumpFault"]},
    {"do":"write","node":"ns=1;s=Setpoint","type":"Double","value":65.5},
    {"do":"read","nodes":["ns=1;s=Setpoint"]}
  ])");
  ASSERT_THAT(out, SizeIs(3));
  EXPECT_THAT(out[0], HasSubstr(R"({"status":"Good","value":true,"dataType":"Boolean")"));
  EXPECT_THAT(out[0], HasSubstr(R"({"status":"Good","value":652,"dataType":"Double")"));
  EXPECT_THAT(out[0], HasSubstr(R"({"status":"Good","value":70,"dataType":"Double")"));
  EXPECT_THAT(out[0], HasSubstr(R"({"status":"Bad","value":null)"));
  EXPECT_THAT(out[0], HasSubstr(R"({"status":"Good","value":80.5,"dataType":"Double")"));
  EXPECT_THAT(out[0], HasSubstr(R"({"status":"Good","value":false,"dataType":"Boolean")"));
  // Time-stamped with the start (a second of margin for the clock's
  // resolution).
  size_t at = 0;
  for (size_t i = 0; i < demo.size(); ++i) {
    // Each search starts one past the previous hit, so the loop visits the "source" fields in
    // order, one per variable.
    at = out[0].find("\"source\":", at + 1);
    ASSERT_NE(at, std::string::npos);
    // Reads the number at this hit, not the first one in the line.
    const int64_t source = NumberAfter(out[0], "source", at);
    EXPECT_GE(source, before - 1000) << demo[i].name;
    EXPECT_LE(source, after + 1000) << demo[i].name;
  }
  EXPECT_THAT(out[1], HasSubstr(R"("status":"Good")"));
  EXPECT_EQ(Perem[3].Value.Get(), "65.5");
  EXPECT_THAT(out[2], HasSubstr(R"({"status":"Good","value":65.5,"dataType":"Double")"));
}

// Mended: NaN and infinities were answered Good and changed nothing, and
// DBL_MAX came back as 0.0 (its 15-digit text lay beyond DBL_MAX).
TEST_F(NodeClientTest, WritesOfValuesAtTheEdges) {
  // Level is Perem[1]. Command has kind pkModbusWrite and no value. Every case writes to both and
  // must give both the same status.
  const std::vector<Variable> plant = {
      {"Level", false, "", "3.5", pkPolled},
      {"Command", false, "", "", core::pkModbusWrite},
  };
  StartServer(plant);
  // One row per edge value: the status both writes must get, the text Level holds afterwards, and
  // how the read shows it.
  const struct {
    const char* value;  // the Double as JavaScript reads the text
    const char* status;
    const char* stored;  // the variable's text afterwards
    const char* read;    // the value read back
  } cases[] = {
      {"NaN", "BadOutOfRange", "3.5", "3.5"},
      {"Infinity", "BadOutOfRange", "3.5", "3.5"},
      {"-Infinity", "BadOutOfRange", "3.5", "3.5"},
      {"1.7976931348623157e308", "Good", "1.79769313486231E308", "1.79769313486231e+308"},
      {"-1.7976931348623157e308", "Good", "-1.79769313486231E308", "-1.79769313486231e+308"},
      {"3.4028234663852886e38", "Good", "3.40282346638529E38", "3.40282346638529e+38"},
      {"5e-324", "Good", "4.94065645841247E-324", "5e-324"},
      {"7", "Good", "7", "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto out = RunClient(
        std::string(R"([{"do":"write","node":"ns=1;s=Level","type":"Double","value":")") + c.value +
        R"("},{"do":"write","node":"ns=1;s=Command","type":"Double","value":")" + c.value +
        R"("},{"do":"read","nodes":["ns=1;s=Level"]}])");
    ASSERT_THAT(out, SizeIs(3));
    EXPECT_THAT(out[0], HasSubstr(std::string(R"("status":")") + c.status + '"'));
    EXPECT_THAT(out[1], HasSubstr(std::string(R"("status":")") + c.status + '"'));
    // The refused cases leave 3.5. Accepted values are stored with 15 significant digits:
    // 1.7976931348623157e308 becomes 1.79769313486231E308, which is rounded down, stays a finite
    // double and reads back as 1.79769313486231e+308. 5e-324 is stored as 4.94065645841247E-324
    // and still reads back as 5e-324.
    EXPECT_EQ(Perem[1].Value.Get(), c.stored);
    EXPECT_THAT(out[2], HasSubstr(std::string(R"({"status":"Good","value":)") + c.read + ","));
  }
}

TEST_F(NodeClientTest, AGenericClientNamesTheTypes) {
  StartServer(kPlant);
  // For each node, the client gathers its type definition, the chain of data types up to
  // BaseDataType, the folders of the types and the built-in type.
  const auto out = RunClient(R"([{"do":"typeNames","node":"ns=1;s=Level"},
    {"do":"typeNames","node":"ns=1;s=Pump"},{"do":"typeNames","node":"ns=0;i=2259"},
    {"do":"typeNames","node":"ns=1;i=80000"}])");
  ASSERT_THAT(out, SizeIs(4));
  const std::string folders = R"("typeFolders":["ObjectTypes","VariableTypes","DataTypes"])";
  EXPECT_THAT(out[0], HasSubstr(R"({"typeDefinition":"BaseDataVariableType",)"
                                R"("dataTypes":["Double","Number","BaseDataType"],)" +
                                folders + R"(,"builtIn":"Double"})"));
  EXPECT_THAT(out[1], HasSubstr(R"("dataTypes":["Boolean","BaseDataType"])"));
  EXPECT_THAT(out[1], HasSubstr(R"("builtIn":"Boolean")"));
  // The server state node has its own enumerated data type, carried as Int32 on the wire.
  EXPECT_THAT(out[2], HasSubstr(R"("dataTypes":["ServerState","Enumeration","BaseDataType"])"));
  EXPECT_THAT(out[2], HasSubstr(R"("builtIn":"Int32")"));
  // A folder has FolderType and no data types.
  EXPECT_THAT(out[3], HasSubstr(R"({"typeDefinition":"FolderType","dataTypes":[])"));
}

TEST_F(NodeClientTest, ServerStatusIsLive) {
  StartServer(kPlant);
  const auto out = RunClient(R"([{"do":"clock"}])");
  ASSERT_THAT(out, SizeIs(1));
  // The clock command's output holds two samples; the second starts at "second":. Every search
  // from this position reads the second sample.
  const size_t second = out[0].find(R"("second":)");
  ASSERT_NE(second, std::string::npos) << out[0];
  for (const char* clock : {"current", "statusCurrent"}) {
    SCOPED_TRACE(clock);
    const int64_t first_time = NumberAfter(out[0], clock);
    const int64_t second_time = NumberAfter(out[0], clock, second);
    // The two current times lie at least 1000 and less than 10000 apart, so the clock moved
    // between the samples instead of repeating a stored value.
    EXPECT_GE(second_time - first_time, 1000);
    EXPECT_LT(second_time - first_time, 10000);
  }
  const int64_t start = NumberAfter(out[0], "start");
  // The start time is the same in both samples and equal to statusStart, and it is no later than
  // the current time.
  EXPECT_EQ(NumberAfter(out[0], "start", second), start);
  EXPECT_EQ(NumberAfter(out[0], "statusStart"), start);
  EXPECT_LE(start, NumberAfter(out[0], "current"));
  EXPECT_EQ(NumberAfter(out[0], "state"), 0);
  EXPECT_THAT(out[0], HasSubstr(R"("product":"brovane OPC UA server")"));
}

}  // namespace
}  // namespace ua_test
