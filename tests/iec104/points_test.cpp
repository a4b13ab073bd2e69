// The information-object table: change marks, value encodings, the scan of
// changed points, the signal list's capacity, and the value-bus sinks that
// turn a changed variable into its point.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/perem.h"
#include "core/value_bus.h"
#include "iec104/iec104.h"
#include "iec104/mess_buff.h"
#include "iec104/station.h"
#include "iec104/tag_signals.h"
#include "tests/iec104/station_fixture.h"
#include "tests/support/temp_dir.h"

namespace value_bus = core::value_bus;
using core::IecOn;
using core::IecPort;
using core::IecSlaveCreated;
using core::itDouble;
using core::MBConnTS;
using core::MBConnTSCount;
using core::Perem;
using core::pmModbus;
using core::PublishToSlaveAndIec;
using iec104::TTagSignal;

namespace iec104_test {
namespace {

using iec104::TTagSignalList;

TEST(TagSignalTest, FirstValueMarksEvenWhenEqualToTheStart) {
  TTagSignal p;
  p.SetTS(0, 0, 1, 0);
  EXPECT_TRUE(p.Changed.exchange(false));
  p.SetTS(0, 0, 1, 1000);  // a new time alone is no change
  EXPECT_FALSE(p.Changed.load());
  p.SetTS(0, 0x80, 1, 0);  // quality is
  EXPECT_TRUE(p.Changed.exchange(false));
}

TEST(TagSignalTest, EncodingsReadBack) {
  TTagSignal p;
  p.SetTIT(0, 0.1, 0);
  EXPECT_EQ(p.GetValue().RealValue, static_cast<double>(0.1F));
  p.SetTIT(0, 1e-8, 0);
  EXPECT_EQ(p.GetValue().RealValue, 0.0);
  p.SetTIT(0, 12.5, 45000.5);
  p.SetTIT(0, 12.5, 0);
  EXPECT_EQ(p.GetValue().Time, 45000.5) << "time 0 keeps the time";
  TTagSignal d;
  d.SetTS(2, 0, 2, 0);
  EXPECT_EQ(d.ValueCopy().DataCategory->Id, iec104::TagCategName::dcn_DoubleTS);
  EXPECT_EQ(d.GetValue().IntValue, 2);
  TTagSignal never;
  EXPECT_EQ(never.GetValue().Quality, 0x80);
  EXPECT_FALSE(never.GetValue().HasTime);
}

// Mended: a value beyond the single range went out as +Inf with quality 0;
// FLT_MAX's 15-digit text went out as +Inf too.
TEST(TagSignalTest, MeasuredValuesBeyondTheSingleRangeAreMarked) {
  const double fmax = std::numeric_limits<float>::max();
  const struct {
    double value;
    uint8_t quality;
    double sent;
  } cases[] = {
      {3.40282346638529e38, 0, fmax},
      {-3.40282346638529e38, 0, -fmax},
      {1e308, iec104::kQualityOverflow, fmax},
      {-1.7976931348623157e308, iec104::kQualityOverflow, -fmax},
      {1e39, iec104::kQualityOverflow, fmax},
      {std::numeric_limits<double>::infinity(), 0x81, 0},
      {std::nan(""), 0x80, 0},
      // A denormal single is below what a measured value shows: 0 goes out.
      {1.4e-45, 0, 0},
      {7, 0, 7},
  };
  for (const auto& c : cases) {
    TTagSignal p;
    p.SetTIT(0, c.value, 0);
    const iec104::TPointValue v = p.GetValue();
    EXPECT_EQ(v.Quality, c.quality) << c.value;
    EXPECT_EQ(v.RealValue, c.sent) << c.value;
  }
}

TEST(TagSignalListTest, DuplicateAddressIsLeftOutAndSaidInTheRing) {
  iec104::CreateMessBuff();
  TTagSignalList list;
  TTagSignal a, b;
  a.Init("A", 1, 10, nullptr, 0);
  b.Init("B", 1, 10, nullptr, 1);
  EXPECT_TRUE(list.Add(a));
  EXPECT_FALSE(list.Add(b));
  EXPECT_EQ(list.Count(), 1);
  const iec104::TMessBuff& ring = *iec104::MessBuff();
  const std::string last = ring.Text(ring.Count() - 1);
  EXPECT_NE(last.find("AsduAddress=0001 ObjAddress=00000A"), std::string::npos) << last;
  EXPECT_EQ(list.FindByAddr(1, 11, nullptr), -1);
}

// Every marked point comes back exactly once per sweep, and a point marked
// behind the scan during a sweep comes in the next one: the scan resumes
// where it stopped instead of starting again from the front.
TEST(TagSignalListTest, ChangedScanResumesAndFindsEveryMarkOnce) {
  TTagSignalList list;
  for (int i = 0; i < 10; ++i) {
    TTagSignal p;
    p.Init("p" + std::to_string(i), 1, i + 1, nullptr, i);
    list.Add(p);
  }
  for (int i : {7, 2, 5}) list.Items(i)->SetTS(1, 0, 1, 0);
  std::vector<int> got;
  TTagSignal* slot = nullptr;
  ASSERT_TRUE(list.NextChanged(&slot));
  got.push_back(slot->SignalIndex);
  list.Items(0)->SetTS(1, 0, 1, 0);  // behind the scan
  while (list.NextChanged(&slot)) got.push_back(slot->SignalIndex);
  EXPECT_EQ(got, (std::vector<int>{2, 5, 7}));
  ASSERT_TRUE(list.NextChanged(&slot));
  EXPECT_EQ(slot->SignalIndex, 0);
  EXPECT_FALSE(list.NextChanged(&slot));
}

class StationTables : public ::testing::Test {
 protected:
  testing_support::ProgramDirFixture program_;
};

// More signals than the list holds used to end the process without a word,
// and the standby copy restarted it into the same end: the excess is refused
// with a log line and the station goes on.
TEST_F(StationTables, ExcessSignalsAreRefusedWithALogLine) {
  std::vector<IecVar> vars;
  for (int i = 0; i < iec104::TArmSignals::kCapacity + 5; ++i)
    vars.push_back({"v" + std::to_string(i), i + 1});
  DescribeIecVariables(vars);
  iec104::TArmSignals signals;
  iec104::BuildSignals(signals);
  EXPECT_EQ(signals.Count(), iec104::TArmSignals::kCapacity);
  EXPECT_NE(program_.dir().Read("log_service.txt").find("15000"), std::string::npos);
}

TEST_F(StationTables, SignalsSkipUnpublishedEntriesAndShareAddressesWithOnePoint) {
  DescribeIecVariables({{"a", 10, IecVar::Discrete, 500}, {"m", 10, IecVar::Measured}});
  MBConnTS.push_back({"noiec", "", 11, 0, 0, 0, 0, true});
  MBConnTS.push_back({"zero", "", 0, 0, 0, 0, 0, false});
  MBConnTSCount = 3;
  iec104::TArmSignals signals;
  iec104::BuildSignals(signals);
  ASSERT_EQ(signals.Count(), 2);
  EXPECT_TRUE(signals.Item(0)->HasTU());
  EXPECT_EQ(signals.FindByTU(1, 500), signals.Item(0));
  EXPECT_FALSE(signals.Item(1)->HasTU());
  iec104::CreateMessBuff();
  iec104::TTagSignalList points;
  iec104::BuildPoints(signals, points);
  EXPECT_EQ(points.Count(), 1);
}

// The sinks of the value bus, as the spreading calls them.
class SinkTest : public StationTables {
 protected:
  void SetUp() override {
    IecOn = true;
    IecPort = 0;
    IecSlaveCreated = true;
    value_bus::ResetValueBus();
    iec104::RegisterValueSinks();
  }
  void TearDown() override {
    iec104::Stop_IEC_104_Slave();
    value_bus::ResetValueBus();
    IecSlaveCreated = false;
  }
  void Set(int32_t i, const std::string& value) {
    Perem[i].Value.Set(value);
    PublishToSlaveAndIec(i, value);
  }
  iec104::TPointValue Point(int32_t i) { return Perem[i].TagSignal.load()->GetValue(); }
};

TEST_F(SinkTest, ChangedVariablesSetTheirPoints) {
  DescribeIecVariables(
      {{"s", 10}, {"d", 11, IecVar::Discrete, 0, itDouble}, {"m", 20, IecVar::Measured}});
  iec104::Start_IEC_104_Slave();
  ASSERT_TRUE(iec104::StationStarted());
  EXPECT_EQ(Point(1).Quality, 0x80) << "linked, no value yet";
  Set(1, "1");
  EXPECT_EQ(Point(1).IntValue, 1);
  EXPECT_EQ(Point(1).Quality, 0);
  Set(1, "??");
  EXPECT_EQ(Point(1).IntValue, 1) << "the last valid value, invalid";
  EXPECT_EQ(Point(1).Quality, 0x80);
  Set(2, "1");
  EXPECT_EQ(Point(2).IntValue, 2);
  Set(2, "0");
  EXPECT_EQ(Point(2).IntValue, 1);
  Set(3, "7.5");
  EXPECT_EQ(Point(3).RealValue, 7.5);
  Set(3, "???");
  EXPECT_EQ(Point(3).RealValue, 7.5);
  EXPECT_EQ(Point(3).Quality, 0x80);
}

TEST_F(SinkTest, ModbusOnlyVariableNeverReachesItsPoint) {
  DescribeIecVariables({{"s", 10}});
  Perem[1].PublishMode = pmModbus;
  iec104::Start_IEC_104_Slave();
  Set(1, "1");
  EXPECT_EQ(Perem[1].TagSignal.load(), nullptr);
}

TEST_F(SinkTest, StationOffStartsNothing) {
  IecOn = false;
  DescribeIecVariables({{"s", 10}});
  iec104::Start_IEC_104_Slave();
  EXPECT_FALSE(iec104::StationStarted());
  EXPECT_EQ(iec104::ListenPort(), 0);
  Set(1, "1");
  EXPECT_EQ(Perem[1].TagSignal.load(), nullptr);
}

}  // namespace
}  // namespace iec104_test
