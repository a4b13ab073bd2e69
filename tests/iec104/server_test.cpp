// The controlled-station server driven through a link by the test master:
// interrogation, spontaneous data, commands and their mirrors, and the
// hand-over of commands to the main loop.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "core/globals.h"
#include "core/perem.h"
#include "core/value_bus.h"
#include "iec104/iec104.h"
#include "iec104/mess_buff.h"
#include "iec104/station.h"
#include "tests/iec104/link_harness.h"
#include "tests/iec104/station_fixture.h"
#include "tests/peers/hex.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace iec104_test {
namespace {

using test_peers::Iec104Frame;
using test_peers::ToHex;

float FloatOf(const std::vector<uint8_t>& e) {
  float f = 0;
  std::memcpy(&f, e.data(), sizeof f);
  return f;
}

// A station without a listener: its server, one link to the test master
// over the loop transport, and the variables of the project.
class ServerFixture : public ::testing::Test {
 protected:
  void Build(const std::vector<IecVar>& vars, LinkSettings settings = {}) {
    DescribeIecVariables(vars);
    iec104::CreateMessBuff();
    station_.Points.Clear();
    to_station_.clear();
    iec104::BuildSignals(station_.Signals);
    iec104::BuildPoints(station_.Signals, station_.Points);
    station_.Server = std::make_unique<iec104::TIecPUServ>(
        Params(settings), station_.Signals, station_.Points, iec104::ServerOptions{});
    for (int32_t i = 1; i <= PeremCount; ++i) {
      TTagSignal* point = nullptr;
      if (station_.Points.FindByAddr(1, Perem[i].SlaveAddress, &point) >= 0) {
        point->SetIecType(Perem[i].IecType);
        Perem[i].TagSignal = point;
      }
    }
    client_ = station_.Server->Clients.Acquire("127.0.0.1", "", true);
    link_ = station_.Server->ConnectSocket(client_, &transport_, "127.0.0.1", 50000);
    station_.Started = true;
  }
  void SetUp() override {
    saved_ = {IecOn, IecT0};
    IecOn = true;
    IecT0 = 30;
    ExchangeRunning = true;
    IecSlaveCreated = true;
    value_bus::ResetValueBus();
    iec104::RegisterValueSinks();
  }
  void TearDown() override {
    value_bus::ResetValueBus();
    IecOn = saved_.first;
    IecT0 = saved_.second;
    IecSlaveCreated = false;
  }
  void Deliver() {
    std::vector<uint8_t> block;
    block.swap(to_station_);
    station_.Server->Receive(&transport_, block);
  }
  // One idle step of the link, then its frames as the master reads them.
  std::vector<Iec104Frame> Step() {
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
  void Set(const std::string& name, const std::string& value) {
    const int32_t i = FindPeremIndex(name);
    Perem[i].Value.Set(value);
    PublishToSlaveAndIec(i, value);
  }

  testing_support::ProgramDirFixture program_;
  testing_support::FakeClock clock_;
  std::pair<bool, int32_t> saved_;
  std::vector<uint8_t> to_station_;
  test_peers::Iec104Master master_{[this](std::span<const uint8_t> b) {
    to_station_.insert(to_station_.end(), b.begin(), b.end());
  }};
  LoopTransport transport_{master_};
  iec104::Station station_;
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
    for (const auto& o : f.objects) EXPECT_TRUE(seen.emplace(o.ioa, o).second) << o.ioa;
  }
  const std::vector<std::pair<int, int>> expected = {{1, 15}, {1, 5}, {3, 3}, {13, 7}, {13, 2}};
  EXPECT_EQ(shape, expected);
  ASSERT_EQ(seen.size(), 32U);
  EXPECT_EQ(ToHex(seen[103].element), "01");
  EXPECT_EQ(ToHex(seen[100].element), "80") << "no value yet: invalid";
  EXPECT_EQ(ToHex(seen[201].element), "02");
  EXPECT_EQ(FloatOf(seen[302].element), 12.5F);
  EXPECT_EQ(seen[302].element[4], 0);
  EXPECT_EQ(seen[300].element[4], 0x80);
}

TEST_F(ServerFixture, ChangeGoesOutSpontaneousWithTimeAndOnlyOnce) {
  Build({{"a", 10}, {"m", 20, IecVar::Measured}});
  StartDataTransfer();
  Set("a", "1");
  Set("m", "2.5");
  iec104::MarkChangedStations(station_);
  const std::vector<Iec104Frame> frames = Step();
  ASSERT_EQ(frames.size(), 2U);
  EXPECT_EQ(frames[0].type_id, 30);
  EXPECT_EQ(frames[0].cause, 3);
  EXPECT_EQ(ToHex(frames[0].objects[0].element), "01");
  EXPECT_EQ(frames[0].objects[0].time.size(), 7U);
  EXPECT_EQ(frames[1].type_id, 36);
  EXPECT_EQ(FloatOf(frames[1].objects[0].element), 2.5F);
  iec104::MarkChangedStations(station_);
  EXPECT_TRUE(Step().empty());
  Set("a", "1");  // same value: no change
  iec104::MarkChangedStations(station_);
  EXPECT_TRUE(Step().empty());
}

TEST_F(ServerFixture, StopDtHoldsChangesAndStartDtReleasesThem) {
  Build({{"a", 10}});
  StartDataTransfer();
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

struct CommandCase {
  const char* name;
  std::vector<uint8_t> select;
  std::vector<uint8_t> execute;
  const char* applied;
};

TEST_F(ServerFixture, SelectThenExecuteReachesTheVariable) {
  const CommandCase cases[] = {
      {"single", test_peers::SingleCommandAsdu(1, 5010, true, true),
       test_peers::SingleCommandAsdu(1, 5010, true, false), "1"},
      {"double", test_peers::DoubleCommandAsdu(1, 5010, 1, true),
       test_peers::DoubleCommandAsdu(1, 5010, 1, false), "0"},
      {"set-point", test_peers::FloatSetPointAsdu(1, 5020, 0.1F, true),
       test_peers::FloatSetPointAsdu(1, 5020, 0.1F, false), "0.100000001490116"},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.name);
    Perem[1].Value.Set("");
    Perem[2].Value.Set("");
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
    EXPECT_EQ(frames[0].type_id, c.execute[0]);
    iec104::ApplyIecCommands(station_);
    const int32_t target = c.execute[0] == 50 ? 2 : 1;
    EXPECT_EQ(Perem[target].Value.Get(), c.applied);
    master_.Reset();
    transport_.Reopen();
    station_.Server->DisconnectSocket(&transport_);
    station_.Server->Clients.Release(client_);
  }
}

TEST_F(ServerFixture, UnknownAddressAndBadDoubleStateGetTheirMirrors) {
  Build({{"a", 10, IecVar::Discrete, 5010}, {"b", 11}});
  StartDataTransfer();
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
  EXPECT_EQ(station_.Server->ServerTU.Count(), 0);
}

// An ON and then an OFF within one exchange must leave the variable OFF.
TEST_F(ServerFixture, CommandsAreAppliedInTheOrderReceived) {
  Build({{"a", 10, IecVar::Discrete, 5010}});
  StartDataTransfer();
  master_.SingleCommand(1, 5010, true, false);
  master_.SingleCommand(1, 5010, false, false);
  Deliver();
  Step();
  iec104::ApplyIecCommands(station_);
  EXPECT_EQ(Perem[1].Value.Get(), "0");
}

TEST_F(ServerFixture, FourthExecuteBeforeTheExchangeIsDroppedWithoutReply) {
  Build({{"a", 10, IecVar::Discrete, 5010}});
  StartDataTransfer();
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
  EXPECT_EQ(station_.Server->ServerTU.Count(), 0);
  EXPECT_TRUE(Step().empty());
}

}  // namespace
}  // namespace iec104_test
