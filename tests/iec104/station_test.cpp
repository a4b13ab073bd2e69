// The running station on real loopback sockets, read by the test master:
// interrogation, spontaneous changes, commands into variables, the
// connection limit, the allow-list, STOPDT/STARTDT and the silence cut.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/perem.h"
#include "core/project_file.h"
#include "core/value_bus.h"
#include "iec104/iec104.h"
#include "platform/files.h"
#include "tests/iec104/station_fixture.h"
#include "tests/peers/endpoints.h"
#include "tests/peers/hex.h"
#include "tests/peers/iec104_master.h"
#include "tests/support/iec104_receive.h"
#include "tests/support/temp_dir.h"

namespace value_bus = core::value_bus;
using core::ExchangeRunning;
using core::FindPeremIndex;
using core::IecK;
using core::IecOn;
using core::IecPort;
using core::IecSlaveCreated;
using core::IecT0;
using core::IecT1;
using core::IecT2;
using core::IecT3;
using core::IecW;
using core::IecWriteBuffer;
using core::IpFilterOn;
using core::itDouble;
using core::LoadProjectFile;
using core::Perem;
using core::PublishToSlaveAndIec;
using core::RazrIP;
using core::RazrIPCount;
using core::StationAddress;

namespace iec104_test {
namespace {

using test_peers::Iec104Frame;
using Clock = std::chrono::steady_clock;

constexpr int kWaitMs = 8000;

// The test master on a TCP connection to the station. While it waits it
// also plays the main loop: the station's exchange runs between reads.
class TcpMaster {
 public:
  explicit TcpMaster(int port, const char* from_ip = nullptr)
      : client_(port, from_ip), master_([this](std::span<const uint8_t> b) {
          client_.Send({reinterpret_cast<const char*>(b.data()), b.size()});
        }) {}

  test_peers::Iec104Master& master() { return master_; }
  bool connected() const { return client_.connected(); }
  bool ClosedByPeer(int ms = kWaitMs) { return client_.ClosedByPeer(ms); }

  // Reads until pred holds for the frames received so far.
  bool WaitFor(const std::function<bool(const std::vector<Iec104Frame>&)>& pred, int ms = kWaitMs) {
    return testing_support::ReadIecFramesUntil(client_, master_, frames_, pred,
                                               std::chrono::milliseconds(ms),
                                               [] { iec104::Exchange_IEC_104_Slave(); });
  }
  bool StartDt() {
    master_.StartDtAct();
    return WaitFor([](const auto& fs) {
      for (const auto& f : fs)
        if (f.kind == Iec104Frame::Kind::U && f.u_function == 0x08) return true;
      return false;
    });
  }
  std::vector<Iec104Frame> IFrames() const {
    std::vector<Iec104Frame> out;
    for (const auto& f : frames_)
      if (f.kind == Iec104Frame::Kind::I) out.push_back(f);
    return out;
  }
  void Forget() { frames_.clear(); }

 private:
  test_peers::LoopbackClient client_;
  test_peers::Iec104Master master_;
  std::vector<Iec104Frame> frames_;
};

size_t ObjectsWithCause(const std::vector<Iec104Frame>& fs, int cause) {
  size_t n = 0;
  for (const auto& f : fs)
    if (f.kind == Iec104Frame::Kind::I && f.cause == cause) n += f.objects.size();
  return n;
}

class StationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    IecOn = true;
    IecPort = 0;
    IecK = 12;
    IecW = 8;
    IecT0 = 30;
    IecT1 = 15;
    IecT2 = 10;
    IecT3 = 20;
    IecSlaveCreated = true;
    ExchangeRunning = true;
    // As the service runs the station: what a connection sends waits in its
    // write buffer until the connection's next idle step.
    IecWriteBuffer = true;
    value_bus::ResetValueBus();
    iec104::RegisterValueSinks();
  }
  void Start(const std::vector<IecVar>& vars) {
    DescribeIecVariables(vars);
    iec104::Start_IEC_104_Slave();
    port_ = iec104::ListenPort();
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    iec104::Stop_IEC_104_Slave();
    // The connection threads read the settings until they are done.
    const auto end = Clock::now() + std::chrono::milliseconds(kWaitMs);
    while (iec104::ConnectionCount() > 0 && Clock::now() < end) poll(nullptr, 0, 10);
    value_bus::ResetValueBus();
    IecSlaveCreated = false;
    IecWriteBuffer = false;
    IpFilterOn = false;
  }
  void Set(const std::string& name, const std::string& value) {
    const int32_t i = FindPeremIndex(name);
    Perem[i].Value.Set(value);
    PublishToSlaveAndIec(i, value);
  }

  testing_support::ProgramDirFixture program_;
  int port_ = 0;
};

TEST_F(StationTest, InterrogationChangeAndCommandsOverTcp) {
  std::vector<IecVar> vars;
  for (int i = 0; i < 40; ++i) vars.push_back({"s" + std::to_string(i), 1000 + i});
  vars.push_back({"pump", 2000, IecVar::Discrete, 6000});
  vars.push_back({"valve", 2001, IecVar::Discrete, 6001, itDouble});
  vars.push_back({"level", 3000, IecVar::Measured, 7000});
  Start(vars);
  Set("s5", "1");
  Set("level", "4.25");
  TcpMaster m(port_);
  ASSERT_TRUE(m.StartDt());
  m.master().Interrogation(1);
  ASSERT_TRUE(m.WaitFor([](const auto& fs) { return ObjectsWithCause(fs, 20) >= 43; }));
  std::map<uint32_t, std::pair<int, std::vector<uint8_t>>> seen;
  for (const auto& f : m.IFrames())
    for (const auto& o : f.objects)
      if (f.cause == 20) {
        EXPECT_TRUE(seen.emplace(o.ioa, std::pair{f.type_id, o.element}).second);
      }
  ASSERT_EQ(seen.size(), 43U);
  EXPECT_EQ(seen[1005].first, 1);
  EXPECT_EQ(seen[1005].second, std::vector<uint8_t>{0x01});
  EXPECT_EQ(seen[1006].second, std::vector<uint8_t>{0x80});
  EXPECT_EQ(seen[2001].first, 3);
  EXPECT_EQ(seen[3000].first, 13);

  m.Forget();
  Set("s7", "1");
  // The two values set before the master came are owed as changes as well.
  const auto s7_arrived = [](const std::vector<Iec104Frame>& fs) {
    for (const auto& f : fs)
      for (const auto& o : f.objects)
        if (f.kind == Iec104Frame::Kind::I && f.cause == 3 && o.ioa == 1007 && f.type_id == 30)
          return true;
    return false;
  };
  ASSERT_TRUE(m.WaitFor(s7_arrived));

  struct Cmd {
    std::vector<uint8_t> select, execute;
    const char* var;
    const char* value;
  };
  const Cmd cmds[] = {
      {test_peers::SingleCommandAsdu(1, 6000, true, true),
       test_peers::SingleCommandAsdu(1, 6000, true, false), "pump", "1"},
      {test_peers::DoubleCommandAsdu(1, 6001, 2, true),
       test_peers::DoubleCommandAsdu(1, 6001, 2, false), "valve", "1"},
      {test_peers::FloatSetPointAsdu(1, 7000, 12.5F, true),
       test_peers::FloatSetPointAsdu(1, 7000, 12.5F, false), "level", "12.5"},
  };
  for (const Cmd& c : cmds) {
    SCOPED_TRACE(c.var);
    m.Forget();
    m.master().SendAsdu(c.select);
    ASSERT_TRUE(m.WaitFor([](const auto& fs) { return ObjectsWithCause(fs, 7) >= 1; }));
    m.master().SendAsdu(c.execute);
    ASSERT_TRUE(m.WaitFor([&](const auto& fs) {
      return ObjectsWithCause(fs, 7) >= 2 && Perem[FindPeremIndex(c.var)].Value.Get() == c.value;
    }));
  }
  m.Forget();
  m.master().SingleCommand(1, 6999, true, false);
  ASSERT_TRUE(m.WaitFor([](const auto& fs) { return ObjectsWithCause(fs, 47) >= 1; }));
  EXPECT_TRUE(m.IFrames()[0].negative);
}

TEST_F(StationTest, StopDtHoldsChangesUntilStartDt) {
  Start({{"a", 10}});
  TcpMaster m(port_);
  ASSERT_TRUE(m.StartDt());
  m.master().StopDtAct();
  ASSERT_TRUE(m.WaitFor([](const auto& fs) {
    for (const auto& f : fs)
      if (f.kind == Iec104Frame::Kind::U && f.u_function == 0x20) return true;
    return false;
  }));
  Set("a", "1");
  EXPECT_FALSE(m.WaitFor([](const auto& fs) { return ObjectsWithCause(fs, 3) >= 1; }, 600));
  m.master().StartDtAct();
  EXPECT_TRUE(m.WaitFor([](const auto& fs) { return ObjectsWithCause(fs, 3) >= 1; }));
}

// STARTDT act and a bad length octet in one segment: the master gets its
// STARTDT con before the station closes the connection.
TEST_F(StationTest, StartDtBeforeABadLengthIsAnsweredThenTheLinkCloses) {
  Start({{"a", 10}});
  TcpMaster m(port_);
  m.master().SendRaw(test_peers::FromHex("68 04 07 00 00 00 68 02 01 00"));
  EXPECT_TRUE(m.WaitFor([](const auto& fs) {
    for (const auto& f : fs)
      if (f.kind == Iec104Frame::Kind::U && f.u_function == 0x08) return true;
    return false;
  }));
  EXPECT_TRUE(m.ClosedByPeer());
}

TEST_F(StationTest, TwelveMastersAtOnceAndTheThirteenthRefused) {
  Start({{"a", 10}});
  std::vector<std::unique_ptr<TcpMaster>> masters;
  for (int i = 0; i < 12; ++i) {
    masters.push_back(std::make_unique<TcpMaster>(port_));
    ASSERT_TRUE(masters.back()->StartDt()) << i;
  }
  TcpMaster extra(port_);
  EXPECT_TRUE(extra.ClosedByPeer());
  Set("a", "1");
  for (auto& m : masters)
    EXPECT_TRUE(m->WaitFor([](const auto& fs) { return ObjectsWithCause(fs, 3) >= 1; }));
  EXPECT_EQ(iec104::Links().size(), 12U);
}

TEST_F(StationTest, PeerOutsideTheAllowListIsRefused) {
  IpFilterOn = true;
  RazrIPCount = 1;
  RazrIP[1].IP = "127.0.0.2";
  Start({{"a", 10}});
  TcpMaster stranger(port_, "127.0.0.3");
  EXPECT_TRUE(stranger.ClosedByPeer());
  TcpMaster known(port_, "127.0.0.2");
  EXPECT_TRUE(known.StartDt());
}

// The client table frees a record with the last connection of its address:
// a long run with many peers in turn never stops serving new ones.
TEST_F(StationTest, MorePeersInTurnThanClientRecordsAreAllServed) {
  Start({{"a", 10}});
  for (int i = 0; i < 20; ++i) {
    const std::string ip = "127.0.1." + std::to_string(i + 1);
    {
      TcpMaster m(port_, ip.c_str());
      ASSERT_TRUE(m.StartDt()) << ip;
    }
    const auto end = Clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!iec104::Clients().empty() && Clock::now() < end) poll(nullptr, 0, 10);
    ASSERT_TRUE(iec104::Clients().empty()) << "the record of " << ip << " is freed";
  }
}

TEST_F(StationTest, SilentMasterIsCut) {
  IecT0 = 1;
  Start({{"a", 10}});
  TcpMaster m(port_);
  ASSERT_TRUE(m.StartDt());
  EXPECT_TRUE(m.ClosedByPeer());
}

// The demo project's IEC-104 points (the pump's run and fault signals)
// answer an interrogation, and a change of one arrives as it happens.
TEST_F(StationTest, DemoPointsAnswerAnInterrogation) {
  const auto bytes =
      platform::ReadWholeFile(testing_support::InTree(BROVANE_DEMO_DIR, "/main.gpr"));
  ASSERT_TRUE(bytes);
  program_.dir().Write("main.gpr", *bytes);
  LoadProjectFile();
  ASSERT_TRUE(IecOn);
  IecPort = 0;  // the demo's 2404 may be taken on this machine
  iec104::Start_IEC_104_Slave();
  port_ = iec104::ListenPort();
  ASSERT_GT(port_, 0);
  ASSERT_GE(iec104::PointCount(), 2);
  const int32_t run = FindPeremIndex("PumpRun");
  ASSERT_GT(run, 0);
  Set("PumpRun", "1");
  TcpMaster m(port_);
  ASSERT_TRUE(m.StartDt());
  m.master().Interrogation(StationAddress);
  ASSERT_TRUE(m.WaitFor([](const auto& fs) { return ObjectsWithCause(fs, 20) >= 2; }));
  std::set<uint32_t> ioas;
  for (const auto& f : m.IFrames())
    if (f.cause == 20)
      for (const auto& o : f.objects) ioas.insert(o.ioa);
  EXPECT_TRUE(ioas.count(static_cast<uint32_t>(Perem[run].SlaveAddress)));
}

// The demo's command objects: a single command to the pump's run signal and
// a set-point to the temperature set-point, each selected, then executed.
// The pump runs in the demo, so the command stops it.
TEST_F(StationTest, DemoCommandObjectsReachTheirVariables) {
  const auto bytes =
      platform::ReadWholeFile(testing_support::InTree(BROVANE_DEMO_DIR, "/main.gpr"));
  ASSERT_TRUE(bytes);
  program_.dir().Write("main.gpr", *bytes);
  LoadProjectFile();
  IecPort = 0;
  iec104::Start_IEC_104_Slave();
  port_ = iec104::ListenPort();
  ASSERT_GT(port_, 0);
  TcpMaster m(port_);
  ASSERT_TRUE(m.StartDt());
  struct Cmd {
    std::vector<uint8_t> select, execute;
    const char* var;
    const char* value;
  };
  const Cmd cmds[] = {
      {test_peers::SingleCommandAsdu(1, 6000, false, true),
       test_peers::SingleCommandAsdu(1, 6000, false, false), "PumpRun", "0"},
      {test_peers::FloatSetPointAsdu(1, 7000, 75.5F, true),
       test_peers::FloatSetPointAsdu(1, 7000, 75.5F, false), "Setpoint", "75.5"},
  };
  for (const Cmd& c : cmds) {
    SCOPED_TRACE(c.var);
    ASSERT_NE(Perem[FindPeremIndex(c.var)].Value.Get(), c.value);
    m.Forget();
    m.master().SendAsdu(c.select);
    ASSERT_TRUE(m.WaitFor([](const auto& fs) { return ObjectsWithCause(fs, 7) >= 1; }));
    m.master().SendAsdu(c.execute);
    EXPECT_TRUE(m.WaitFor([&](const auto& fs) {
      return ObjectsWithCause(fs, 7) >= 2 && Perem[FindPeremIndex(c.var)].Value.Get() == c.value;
    }));
    for (const auto& f : m.IFrames()) EXPECT_FALSE(f.negative);
  }
}

}  // namespace
}  // namespace iec104_test
