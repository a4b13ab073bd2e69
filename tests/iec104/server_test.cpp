// The controlled-station server driven through a link by the test master:
// interrogation, spontaneous data, commands and their mirrors, and the
// hand-over of commands to the main loop.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/perem.h"
#include "core/service_log.h"
#include "core/value_bus.h"
#include "iec104/iec104.h"
#include "iec104/mess_buff.h"
#include "iec104/station.h"
#include "platform/cp1251.h"
#include "tests/iec104/link_harness.h"
#include "tests/iec104/station_fixture.h"
#include "tests/peers/hex.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace value_bus = core::value_bus;
using core::ExchangeRunning;
using core::FindPeremIndex;
using core::IecOn;
using core::IecSlaveCreated;
using core::IecT0;
using core::itDouble;
using core::Perem;
using core::PeremCount;
using core::PublishToSlaveAndIec;

namespace iec104_test {
namespace {

using test_peers::Iec104Frame;
using test_peers::ToHex;

// Copies the leading four bytes of an object's element into a float. For a measured value these
// bytes are the short float, and the byte after them (element[4]) is its quality descriptor, which
// the tests check on their own.
float FloatOf(const std::vector<uint8_t>& e) {
  float f = 0;
  std::memcpy(&f, e.data(), sizeof f);
  return f;
}

// A station without a listener: its server, one link to the test master
// over the loop transport, and the variables of the project.
class ServerFixture : public ::testing::Test {
 protected:
  // The order matters. The variables and mapping tables are filled first, then signals are built
  // from them and points from the signals, and only then the server over both. Build may run again
  // in one test: it clears the points and any undelivered bytes, and replaces the server.
  void Build(const std::vector<IecVar>& vars, LinkSettings settings = {}) {
    DescribeIecVariables(vars);
    iec104::CreateMessBuff();
    station_.Points.Clear();
    to_station_.clear();
    iec104::BuildSignals(station_.Signals);
    iec104::BuildPoints(station_.Signals, station_.Points);
    station_.Server = std::make_unique<iec104::TIecPUServ>(
        Params(settings), station_.Signals, station_.Points, iec104::ServerOptions{});
    // Perem is indexed from 1 to PeremCount. Each variable whose slave address is a point of
    // common address 1 gets that point's IEC type and is tied to it, so publishing a value reaches
    // the point.
    for (int32_t i = 1; i <= PeremCount; ++i) {
      iec104::TTagSignal* point = nullptr;
      if (station_.Points.FindByAddr(1, Perem[i].SlaveAddress, &point) >= 0) {
        point->SetIecType(Perem[i].IecType);
        Perem[i].TagSignal = point;
      }
    }
    // The link uses the loop transport, so the master's bytes come in only through Deliver, and
    // the station's replies go straight to master_.
    client_ = station_.Server->Clients.Acquire("127.0.0.1", "", true);
    link_ = station_.Server->ConnectSocket(client_, &transport_, "127.0.0.1", 50000);
    station_.Started = true;
  }
  void SetUp() override {
    // IecOn and IecT0 are put back in TearDown. ExchangeRunning keeps the value set here.
    saved_ = {IecOn, IecT0};
    IecOn = true;
    IecT0 = 30;
    ExchangeRunning = true;
    IecSlaveCreated = true;
    // The bus is emptied before the IEC sinks are registered, so each test starts with only those
    // sinks, and Set reaches the station through them.
    value_bus::ResetValueBus();
    iec104::RegisterValueSinks();
  }
  void TearDown() override {
    value_bus::ResetValueBus();
    IecOn = saved_.first;
    IecT0 = saved_.second;
    IecSlaveCreated = false;
  }
  // Swapping empties to_station_, so the next Deliver carries only newer bytes. Everything the
  // master sent since the last call arrives as one read; the malformed-length and fourth-execute
  // tests depend on this.
  void Deliver() {
    std::vector<uint8_t> block;
    block.swap(to_station_);
    station_.Server->Receive(&transport_, block);
  }
  // One idle step of the link, then its frames as the master reads them.
  std::vector<Iec104Frame> Step() {
    // Sends whatever the link owes, such as replies, interrogation answers and marked changes. S
    // and U frames are dropped here: the STARTDT con after StartDataTransfer is read and
    // discarded.
    iec104::ServeIecSession(station_, link_);
    std::vector<Iec104Frame> out;
    for (Iec104Frame& f : master_.TakeFrames())
      if (f.kind == Iec104Frame::Kind::I) out.push_back(std::move(f));
    return out;
  }
  void StartDataTransfer() {
    master_.StartDtAct();
    Deliver();
    Step();
  }
  // The variable is set and published. A change leaves only after MarkChangedStations and a Step.
  void Set(const std::string& name, const std::string& value) {
    const int32_t i = FindPeremIndex(name);
    Perem[i].Value.Set(value);
    PublishToSlaveAndIec(i, value);
  }

  testing_support::ProgramDirFixture program_;
  testing_support::FakeClock clock_;
  // first holds IecOn and second holds IecT0, as saved in SetUp.
  std::pair<bool, int32_t> saved_;
  std::vector<uint8_t> to_station_;
  // The master's output is buffered in to_station_. Nothing reaches the station until Deliver.
  test_peers::Iec104Master master_{[this](std::span<const uint8_t> b) {
    to_station_.insert(to_station_.end(), b.begin(), b.end());
  }};
  // Declared after master_ because it is built with it, and members are initialised in declaration
  // order.
  LoopTransport transport_{master_};
  iec104::Station station_;
  // These stay -1 until Build acquires a client record and connects the link.
  int32_t client_ = -1;
  int32_t link_ = -1;
};

TEST_F(ServerFixture, InterrogationAnswersEveryPointOnceInGroupsOf15And7) {
  std::vector<IecVar> vars;
  for (int i = 0; i < 20; ++i) vars.push_back({"s" + std::to_string(i), 100 + i});
  for (int i = 0; i < 3; ++i)
    vars.push_back({"d" + std::to_string(i), 200 + i, IecVar::Discrete, 0, itDouble});
  for (int i = 0; i < 9; ++i) vars.push_back({"m" + std::to_string(i), 300 + i, IecVar::Measured});
  Build(vars);
  Set("s3", "1");
  Set("d1", "1");
  Set("m2", "12.5");
  StartDataTransfer();
  master_.Interrogation(1);
  Deliver();
  const std::vector<Iec104Frame> frames = Step();
  EXPECT_TRUE(master_.TakeFrames().empty()) << "no confirmation of the interrogation itself";

  std::map<uint32_t, Iec104Frame::Object> seen;
  std::vector<std::pair<int, int>> shape;  // type, count
  for (const Iec104Frame& f : frames) {
    EXPECT_EQ(f.cause, 20);
    EXPECT_EQ(f.common_address, 1);
    ASSERT_TRUE(f.objects_complete);
    shape.emplace_back(f.type_id, f.count);
    // emplace fails on a repeated address, so each of the 32 addresses must come exactly once.
    for (const auto& o : f.objects) EXPECT_TRUE(seen.emplace(o.ioa, o).second) << o.ioa;
  }
  // Traced: 20 single points are sent as 15 and then 5 in type 1. The 3 double points fit one type
  // 3 frame. The 9 measured values are sent as 7 and then 2 in type 13. Types come in that order.
  const std::vector<std::pair<int, int>> expected = {{1, 15}, {1, 5}, {3, 3}, {13, 7}, {13, 2}};
  EXPECT_EQ(shape, expected);
  ASSERT_EQ(seen.size(), 32U);
  // s3 at address 103 was set to "1" and reads 01. s0 at 100 was never set.
  EXPECT_EQ(ToHex(seen[103].element), "01");
  EXPECT_EQ(ToHex(seen[100].element), "80") << "no value yet: invalid";
  // d1 at 201 was set to "1", which goes out as double-point state 2.
  EXPECT_EQ(ToHex(seen[201].element), "02");
  // m2 at 302 carries 12.5 with quality 0. m0 at 300, never set, has quality 0x80.
  EXPECT_EQ(FloatOf(seen[302].element), 12.5F);
  EXPECT_EQ(seen[302].element[4], 0);
  EXPECT_EQ(seen[300].element[4], 0x80);
}

TEST_F(ServerFixture, ChangeGoesOutSpontaneousWithTimeAndOnlyOnce) {
  Build({{"a", 10}, {"m", 20, IecVar::Measured}});
  StartDataTransfer();
  Set("a", "1");
  Set("m", "2.5");
  // Changes leave only once the station is marked. Without this call the Step below would send
  // nothing.
  iec104::MarkChangedStations(station_);
  const std::vector<Iec104Frame> frames = Step();
  ASSERT_EQ(frames.size(), 2U);
  // Spontaneous changes go out as time-tagged types: 30 for the single point and 36 for the float,
  // each with a seven-byte time.
  EXPECT_EQ(frames[0].type_id, 30);
  EXPECT_EQ(frames[0].cause, 3);
  EXPECT_EQ(ToHex(frames[0].objects[0].element), "01");
  EXPECT_EQ(frames[0].objects[0].time.size(), 7U);
  EXPECT_EQ(frames[1].type_id, 36);
  EXPECT_EQ(FloatOf(frames[1].objects[0].element), 2.5F);
  // A second mark finds nothing new, because the changes were already sent.
  iec104::MarkChangedStations(station_);
  EXPECT_TRUE(Step().empty());
  Set("a", "1");  // same value: no change
  iec104::MarkChangedStations(station_);
  EXPECT_TRUE(Step().empty());
}

TEST_F(ServerFixture, StopDtHoldsChangesAndStartDtReleasesThem) {
  Build({{"a", 10}});
  StartDataTransfer();
  // After STOPDT the change below is kept rather than sent or lost. STARTDT then releases it as a
  // single spontaneous frame.
  master_.StopDtAct();
  Deliver();
  Step();
  Set("a", "1");
  iec104::MarkChangedStations(station_);
  EXPECT_TRUE(Step().empty());
  master_.StartDtAct();
  Deliver();
  const std::vector<Iec104Frame> frames = Step();
  ASSERT_EQ(frames.size(), 1U);
  EXPECT_EQ(frames[0].cause, 3);
}

struct SelectExecuteCase {
  const char* name;
  std::vector<uint8_t> select;
  std::vector<uint8_t> execute;
  // The text the variable holds after ApplyIecCommands.
  const char* applied;
};

TEST_F(ServerFixture, SelectThenExecuteReachesTheVariable) {
  const SelectExecuteCase cases[] = {
      {"single", test_peers::SingleCommandAsdu(1, 5010, true, true),
       test_peers::SingleCommandAsdu(1, 5010, true, false), "1"},
      {"double", test_peers::DoubleCommandAsdu(1, 5010, 1, true),
       test_peers::DoubleCommandAsdu(1, 5010, 1, false), "0"},
      {"set-point", test_peers::FloatSetPointAsdu(1, 5020, 0.1F, true),
       test_peers::FloatSetPointAsdu(1, 5020, 0.1F, false), "0.100000001490116"},
  };
  for (const SelectExecuteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Perem outlives Build, so both values are cleared to make the check below see only this
    // case's command.
    Perem[1].Value.Set("");
    Perem[2].Value.Set("");
    // Each case gets a fresh server and link, and the end of the loop tears the link down again.
    Build({{"a", 10, IecVar::Discrete, 5010}, {"m", 20, IecVar::Measured, 5020}});
    StartDataTransfer();
    master_.SendAsdu(c.select);
    Deliver();
    std::vector<Iec104Frame> frames = Step();
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(frames[0].cause, 7);
    EXPECT_EQ(station_.Server->ServerTU.Count(), 0) << "a select stores nothing";
    master_.SendAsdu(c.execute);
    Deliver();
    frames = Step();
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(frames[0].cause, 7);
    EXPECT_FALSE(frames[0].negative);
    // Byte 0 of an ASDU is its type, and the mirror keeps the command's type.
    EXPECT_EQ(frames[0].type_id, c.execute[0]);
    iec104::ApplyIecCommands(station_);
    // Type 50 is the float set-point, aimed at m (Perem[2]); the other commands go to a
    // (Perem[1]). Double state 1 applies as "0", and 0.1F applies as its exact float value printed
    // to 15 digits.
    const int32_t target = c.execute[0] == 50 ? 2 : 1;
    EXPECT_EQ(Perem[target].Value.Get(), c.applied);
    // Resetting the master, reopening the transport, disconnecting the link and releasing the
    // client record leave nothing for the next case's Build to trip over.
    master_.Reset();
    transport_.Reopen();
    station_.Server->DisconnectSocket(&transport_);
    station_.Server->Clients.Release(client_);
  }
}

TEST_F(ServerFixture, UnknownAddressAndBadDoubleStateGetTheirMirrors) {
  Build({{"a", 10, IecVar::Discrete, 5010}, {"b", 11}});
  StartDataTransfer();
  // Three commands arrive in one read and get three mirrors in order: unknown address 9999 gives
  // 47 negative, double state 3 gives 45 positive, and a point without a command object gives 47
  // negative.
  master_.SingleCommand(1, 9999, true, false);
  master_.SendAsdu(test_peers::DoubleCommandAsdu(1, 5010, 3, false));
  master_.SingleCommand(1, 11, true, false);  // a point without a command object
  Deliver();
  const std::vector<Iec104Frame> frames = Step();
  ASSERT_EQ(frames.size(), 3U);
  EXPECT_EQ(frames[0].cause, 47);
  EXPECT_TRUE(frames[0].negative);
  EXPECT_EQ(frames[1].cause, 45);
  EXPECT_FALSE(frames[1].negative);
  EXPECT_EQ(frames[2].cause, 47);
  EXPECT_TRUE(frames[2].negative);
  // None of the three is stored for the main loop.
  EXPECT_EQ(station_.Server->ServerTU.Count(), 0);
}

// Every command the station can be sent, by type, cause octet (with its
// negative and test bits) and the kind of signal its object belongs to: what
// the mirror carries, and whether the variable changed. Only an activation
// without the test bit, on a signal of the command's own kind, acts.
TEST_F(ServerFixture, CommandsActOnlyWhenTheySayActivateOnAnObjectOfTheirKind) {
  constexpr uint32_t kPoint = 5010;     // the command object of the point signal "a"
  constexpr uint32_t kMeasured = 5020;  // the command object of the measured value "m"
  // These are OR-ed into the cause octet: activation 6, deactivation 8, the test bit 0x80 and the
  // negative bit 0x40. For example, 6 | 0x80 is a test activation.
  constexpr int kAct = 6, kDeact = 8, kTest = 0x80, kNegative = 0x40;
  struct Case {
    const char* name;
    std::vector<uint8_t> asdu;
    int cause;  // of the mirror
    bool negative;
    bool test;
    const char* a;  // the variables after the exchange ("" unchanged)
    const char* m;
  };
  using test_peers::DoubleCommandAsdu;
  using test_peers::FloatSetPointAsdu;
  using test_peers::FloatSetPointBitsAsdu;
  using test_peers::SingleCommandAsdu;
  // Builds a set-point on m from raw IEEE bits, so NaNs, infinities and subnormals are sent
  // exactly. A float literal could not spell their payloads.
  const auto Bits = [](uint32_t bits, bool select, int cause) {
    return FloatSetPointBitsAsdu(1, kMeasured, bits, select, cause);
  };
  const Case cases[] = {
      {"single execute", SingleCommandAsdu(1, kPoint, true, false, kAct), 7, false, false, "1", ""},
      {"single select", SingleCommandAsdu(1, kPoint, true, true, kAct), 7, false, false, "", ""},
      {"single deactivation", SingleCommandAsdu(1, kPoint, true, false, kDeact), 9, false, false,
       "", ""},
      {"single deactivation of a selection", SingleCommandAsdu(1, kPoint, true, true, kDeact), 9,
       false, false, "", ""},
      {"single test execute", SingleCommandAsdu(1, kPoint, true, false, kAct | kTest), 7, false,
       true, "", ""},
      {"single test select", SingleCommandAsdu(1, kPoint, true, true, kAct | kTest), 7, false, true,
       "", ""},
      {"single test deactivation", SingleCommandAsdu(1, kPoint, true, false, kDeact | kTest), 9,
       false, true, "", ""},
      {"single spontaneous", SingleCommandAsdu(1, kPoint, true, false, 3), 45, true, false, "", ""},
      {"single confirmation sent back", SingleCommandAsdu(1, kPoint, true, false, 7), 45, true,
       false, "", ""},
      {"single termination sent back", SingleCommandAsdu(1, kPoint, true, false, 10), 45, true,
       false, "", ""},
      {"single activation with the negative bit",
       SingleCommandAsdu(1, kPoint, true, false, kAct | kNegative), 45, true, false, "", ""},
      {"single test spontaneous", SingleCommandAsdu(1, kPoint, true, false, 3 | kTest), 45, true,
       true, "", ""},
      {"single on a measured value", SingleCommandAsdu(1, kMeasured, true, false, kAct), 47, true,
       false, "", ""},
      {"single deactivation on an unknown object", SingleCommandAsdu(1, 9999, true, false, kDeact),
       47, true, false, "", ""},
      {"double execute", DoubleCommandAsdu(1, kPoint, 2, false, kAct), 7, false, false, "1", ""},
      {"double deactivation", DoubleCommandAsdu(1, kPoint, 2, false, kDeact), 9, false, false, "",
       ""},
      {"double test execute", DoubleCommandAsdu(1, kPoint, 1, false, kAct | kTest), 7, false, true,
       "", ""},
      {"double spontaneous", DoubleCommandAsdu(1, kPoint, 2, false, 3), 45, true, false, "", ""},
      {"double undefined state", DoubleCommandAsdu(1, kPoint, 3, false, kAct), 45, false, false, "",
       ""},
      {"double undefined state under test", DoubleCommandAsdu(1, kPoint, 0, false, kAct | kTest),
       45, false, true, "", ""},
      {"double on a measured value", DoubleCommandAsdu(1, kMeasured, 2, false, kAct), 47, true,
       false, "", ""},
      {"set-point execute", FloatSetPointAsdu(1, kMeasured, 55.5F, false, kAct), 7, false, false,
       "", "55.5"},
      {"set-point select", FloatSetPointAsdu(1, kMeasured, 55.5F, true, kAct), 7, false, false, "",
       ""},
      {"set-point deactivation", FloatSetPointAsdu(1, kMeasured, 55.5F, false, kDeact), 9, false,
       false, "", ""},
      {"set-point test execute", FloatSetPointAsdu(1, kMeasured, 55.5F, false, kAct | kTest), 7,
       false, true, "", ""},
      {"set-point periodic", FloatSetPointAsdu(1, kMeasured, 55.5F, false, 1), 45, true, false, "",
       ""},
      {"set-point on a point", FloatSetPointAsdu(1, kPoint, 55.5F, false, kAct), 47, true, false,
       "", ""},
      {"set-point test on a point", FloatSetPointAsdu(1, kPoint, 55.5F, false, kAct | kTest), 47,
       true, true, "", ""},
      // A set-point that is no number is refused: nothing could carry it out.
      {"set-point quiet NaN", Bits(0x7FC00000, false, kAct), 7, true, false, "", ""},
      {"set-point signalling NaN", Bits(0x7F800001, false, kAct), 7, true, false, "", ""},
      {"set-point negative NaN", Bits(0xFFFFFFFF, false, kAct), 7, true, false, "", ""},
      {"set-point +Inf", Bits(0x7F800000, false, kAct), 7, true, false, "", ""},
      {"set-point -Inf", Bits(0xFF800000, false, kAct), 7, true, false, "", ""},
      {"set-point NaN select", Bits(0x7FC00000, true, kAct), 7, true, false, "", ""},
      {"set-point NaN test execute", Bits(0x7FC00000, false, kAct | kTest), 7, true, true, "", ""},
      {"set-point NaN deactivation", Bits(0x7FC00000, false, kDeact), 9, false, false, "", ""},
      {"set-point NaN on a point", FloatSetPointBitsAsdu(1, kPoint, 0x7FC00000, false, kAct), 47,
       true, false, "", ""},
      // Every finite single is a number the variable takes.
      {"set-point largest single", Bits(0x7F7FFFFF, false, kAct), 7, false, false, "",
       "3.40282346638529E38"},
      {"set-point lowest single", Bits(0xFF7FFFFF, false, kAct), 7, false, false, "",
       "-3.40282346638529E38"},
      {"set-point smallest subnormal", Bits(0x00000001, false, kAct), 7, false, false, "",
       "1.40129846432482E-45"},
      {"set-point negative zero", Bits(0x80000000, false, kAct), 7, false, false, "", "0"},
  };
  // Unlike the select-then-execute test, one link serves every case, so each case must leave it
  // usable for the next.
  Build({{"a", 10, IecVar::Discrete, kPoint}, {"m", 20, IecVar::Measured, kMeasured}});
  StartDataTransfer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables start empty, so "" in a case means the command changed nothing.
    Perem[1].Value.Set("");
    Perem[2].Value.Set("");
    master_.SendAsdu(c.asdu);
    Deliver();
    const std::vector<Iec104Frame> frames = Step();
    ASSERT_EQ(frames.size(), 1U);
    const Iec104Frame& f = frames[0];
    EXPECT_EQ(f.type_id, c.asdu[0]);
    EXPECT_EQ(f.cause, c.cause);
    EXPECT_EQ(f.negative, c.negative);
    EXPECT_EQ(f.test, c.test);
    ASSERT_TRUE(f.objects_complete);
    ASSERT_EQ(f.objects.size(), 1U);
    // The mirror carries the command's own object: address and element.
    const std::vector<uint8_t> object(c.asdu.begin() + 6, c.asdu.end());
    // The mirror's raw frame adds the six-byte APCI in front of a body as long as the command's
    // own.
    EXPECT_EQ(f.raw.size(), 6 + c.asdu.size());
    EXPECT_EQ(ToHex(std::vector<uint8_t>(f.raw.end() - static_cast<std::ptrdiff_t>(object.size()),
                                         f.raw.end())),
              ToHex(object));
    // Only an activation without the test bit, on its own kind of object, stores anything. For
    // example, bits 0x7F7FFFFF apply as 3.40282346638529E38, and negative zero applies as "0".
    iec104::ApplyIecCommands(station_);
    EXPECT_EQ(Perem[1].Value.Get(), c.a);
    EXPECT_EQ(Perem[2].Value.Get(), c.m);
  }
}

// Frames in front of a malformed one in the same read are answered; only
// then is the link closed. A command among them acts and is confirmed.
TEST_F(ServerFixture, FramesBeforeABadLengthAreAnsweredBeforeTheLinkCloses) {
  Build({{"a", 10, IecVar::Discrete, 5010}});
  // No StartDataTransfer here: STARTDT act, a command and a frame whose length octet 2 is shorter
  // than the four control octets all go in one read.
  master_.StartDtAct();
  master_.SingleCommand(1, 5010, true, false);
  master_.SendRaw(test_peers::FromHex("68 02 01 00"));
  Deliver();
  // Taken directly rather than through Step, because Receive itself answered before closing. The U
  // frame is kept here.
  const std::vector<Iec104Frame> frames = master_.TakeFrames();
  ASSERT_EQ(frames.size(), 2U);
  EXPECT_EQ(frames[0].kind, Iec104Frame::Kind::U);
  EXPECT_EQ(frames[0].u_function, 0x08);
  EXPECT_EQ(frames[1].kind, Iec104Frame::Kind::I);
  EXPECT_EQ(frames[1].cause, 7);
  EXPECT_FALSE(frames[1].negative);
  EXPECT_FALSE(transport_.IsConnected());
  // Although the link is closed, the confirmed command was stored and still applies.
  iec104::ApplyIecCommands(station_);
  EXPECT_EQ(Perem[1].Value.Get(), "1");
}

// An ON and then an OFF within one exchange must leave the variable OFF.
TEST_F(ServerFixture, CommandsAreAppliedInTheOrderReceived) {
  Build({{"a", 10, IecVar::Discrete, 5010}});
  StartDataTransfer();
  // Both commands go in one read. They are stored in arrival order, so applying them in order
  // leaves OFF.
  master_.SingleCommand(1, 5010, true, false);
  master_.SingleCommand(1, 5010, false, false);
  Deliver();
  Step();
  iec104::ApplyIecCommands(station_);
  EXPECT_EQ(Perem[1].Value.Get(), "0");
}

// A command that fails as it is applied (here a set-point that is no number,
// stored as no received command can be) is refused with one log line; the
// commands around it apply and the exchange goes on.
TEST_F(ServerFixture, ACommandThatFailsToApplyIsLoggedAndTheOthersApply) {
  // Earlier failures are forgotten, so the first failure here is written out rather than counted
  // as a repeat.
  core::ServiceLogRepeats().Reset();
  Build({{"a", 10, IecVar::Discrete, 5010}, {"m", 20, IecVar::Measured, 5020}});
  const iec104::TArmRec* a = station_.Signals.FindByTU(1, 5010);
  const iec104::TArmRec* m = station_.Signals.FindByTU(1, 5020);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(m, nullptr);
  // m starts at 5, so an unchanged 5 shows the NaN set-point was refused and not applied.
  Perem[2].Value.Set("5");
  // Round 0 queues a with 0 and then 1, and round 1 queues 1 and then 0. The final value of a
  // differs between rounds, so it proves both commands around the failing one applied, in order.
  for (int round = 0; round < 2; ++round) {
    iec104::TServerTU& waiting = station_.Server->ServerTU;
    ASSERT_TRUE(waiting.Add(a, round, 0, 0));
    ASSERT_TRUE(waiting.Add(m, 0, 1, std::numeric_limits<double>::quiet_NaN()));
    ASSERT_TRUE(waiting.Add(a, 1 - round, 0, 0));
    EXPECT_NO_THROW(iec104::ApplyIecCommands(station_));
    EXPECT_EQ(Perem[1].Value.Get(), round == 0 ? "1" : "0");
    EXPECT_EQ(Perem[2].Value.Get(), "5");
    // The failed command leaves the queue with the others; it is not retried.
    EXPECT_EQ(station_.Server->ServerTU.Count(), 0);
  }
  // The second failure, within the minute, is only counted.
  const std::string log = program_.dir().Read("log_service.txt");
  // The expected log line names the variable m.
  const std::string line = "Ошибка команды IEC-104 m: "_w;
  const size_t first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  // Two failures, one logged line: the second falls within the repeat window and is only counted.
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
  // Cleared again so later tests log their own first failures.
  core::ServiceLogRepeats().Reset();
}

TEST_F(ServerFixture, FourthExecuteBeforeTheExchangeIsDroppedWithoutReply) {
  Build({{"a", 10, IecVar::Discrete, 5010}});
  StartDataTransfer();
  // Four executes arrive in one read. Three are stored and mirrored, and the fourth gets no frame
  // at all.
  for (int i = 0; i < 4; ++i) master_.SingleCommand(1, 5010, true, false);
  Deliver();
  EXPECT_EQ(Step().size(), 3U);
  EXPECT_EQ(station_.Server->ServerTU.Count(), 3);
}

// A master that gets no confirmation repeats the command; had the first one
// been stored, the equipment would be operated twice.
TEST_F(ServerFixture, ExecuteIsStoredOnlyWhenItsConfirmationIsQueued) {
  LinkSettings settings;
  settings.k = 2;
  Build({{"a", 10, IecVar::Discrete, 5010}, {"b", 11}, {"c", 12}}, settings);
  master_.SetAckPolicy(test_peers::Iec104Master::AckPolicy::Never);
  StartDataTransfer();
  master_.Interrogation(1);
  Deliver();
  Set("b", "1");
  Set("c", "1");
  iec104::MarkChangedStations(station_);
  Step();  // the interrogation answer
  Step();  // the two changes: the window of 2 is full
  ASSERT_TRUE(station_.Server->Link(link_).s_APDUBuf.IsFull());
  // The command's own N(R) acknowledges nothing, so the window stays full.
  master_.SendAsduWith(test_peers::SingleCommandAsdu(1, 5010, true, false), master_.vs(), 0);
  Deliver();
  // The confirmation could not be queued, so the command is not stored. A repeat from the master
  // then cannot operate the equipment twice.
  EXPECT_EQ(station_.Server->ServerTU.Count(), 0);
  EXPECT_TRUE(Step().empty());
}

}  // namespace
}  // namespace iec104_test
