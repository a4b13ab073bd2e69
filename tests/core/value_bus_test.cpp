// The order in which a changed value reaches the outputs of the value bus, and
// the rules of the bus: sinks that are not ready are skipped, and nothing is
// registered once the bus is sealed.
#include "core/value_bus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "core/globals.h"
#include "core/perem.h"
#include "core/values.h"
#include "platform/cp1251.h"
#include "tests/core/perem_fixture.h"

namespace value_bus = core::value_bus;
using core::OpcUaServerEnabled;
using core::Perem;
using core::pkPolled;
using core::PublishToSlaveAndIec;
using core::stCoils;
using core::stInputs;
using core::stNone;
using core::stRegisters;
using core::Tx2;
using core::UpdatePeremByIndex;
using core::Value_Old;

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::FunctionSink;
using testing_support::PeremTable;
using testing_support::SinkRecorder;

class ValueBusTest : public ::testing::Test {
 protected:
  // The first variable added takes index 1, the next index 2, and so on.
  int32_t Add(const std::string& name, int32_t slave_table) {
    table_.Add(name).SlaveTable = slave_table;
    return table_.IndexOf(name);
  }
  // Failures of outputs are logged to the service log of the table's program directory.
  std::string ServiceLog() const { return table_.dir().Read("log_service.txt"); }

  PeremTable table_;
  SinkRecorder sinks_;
};

TEST_F(ValueBusTest, RepublishingFollowsTheSlaveTable) {
  // Install turns each output call into a recorded text line, such as "SlaveCoil 1 5" for the
  // index and value.
  sinks_.Install();
  // The calls list the expected order: inputs go to the slave before the IEC point, and registers
  // go to the IEC measured output before the slave. stNone and the unknown table 7 reach nothing.
  const struct {
    int32_t table;
    std::vector<std::string> calls;
  } cases[] = {
      {stCoils, {"SlaveCoil 1 5"}},
      {stInputs, {"SlaveInput 1 5", "IecPoint 1 5"}},
      {stRegisters, {"IecMeasured 1 5", "SlaveRegisters 1 5"}},
      {stNone, {}},
      {7, {}},
  };
  const int32_t v = Add("v", stNone);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    Perem[v].SlaveTable = c.table;
    sinks_.Clear();
    PublishToSlaveAndIec(v, "5");
    EXPECT_EQ(sinks_.Calls(), c.calls);
  }
  sinks_.Clear();
  // Index 0 is never a variable, and 2 is beyond the one variable added; neither reaches any
  // output.
  PublishToSlaveAndIec(0, "5");
  PublishToSlaveAndIec(2, "5");  // beyond PeremCount
  EXPECT_THAT(sinks_.Calls(), IsEmpty());
}

TEST_F(ValueBusTest, ChangedValueReachesEveryOutputInOrder) {
  sinks_.Install();
  // With the OPC UA server on, the expected order is two OPC UA pushes, the IEC measured output,
  // the slave registers, the history, then the event journal.
  OpcUaServerEnabled = true;
  Tx2& p = table_.Add("v", pkPolled, "0");
  p.SlaveTable = stRegisters;
  p.WriteHistory = true;
  p.LogEvents = true;
  // A valid old value lets the event journal entry be written.
  Value_Old[1].Set("0");
  UpdatePeremByIndex("v", 1, "7");
  EXPECT_THAT(sinks_.Calls(),
              ElementsAre("UaSetValue 10 1 7 7 0", "UaSetValue 10 1 7 7 0", "IecMeasured 1 7",
                          "SlaveRegisters 1 7", "History v 1 valid 7", "RegEvent v 1 7 [] full"));
}

TEST_F(ValueBusTest, MeasuredValueFailureIsLoggedAndTheRegistersFollow) {
  FunctionSink measured([](int32_t, const std::string&) { throw std::runtime_error("no point"); });
  std::string written;
  FunctionSink holding([&](int32_t, const std::string& value) { written = value; });
  value_bus::RegisterIecMeasured(measured);
  value_bus::RegisterSlaveRegisters(holding);
  const int32_t v = Add("v", stRegisters);
  // The throw is caught and logged with the output's name, and publishing goes on to the slave
  // registers.
  EXPECT_NO_THROW(PublishToSlaveAndIec(v, "12"));
  EXPECT_EQ(written, "12");
  EXPECT_NE(ServiceLog().find("Ошибка в изменении IEC_104_Slave no point\n"_w), std::string::npos);
}

// Mended: a failing output left the outputs after it without the value.
TEST_F(ValueBusTest, AFailingOutputIsLoggedAndTheOthersStillGetTheValue) {
  FunctionSink failing([](int32_t, const std::string&) { throw std::runtime_error("boom"); });
  std::string after_seen;
  FunctionSink after([&](int32_t, const std::string& value) { after_seen = value; });
  value_bus::RegisterSlaveInputs(failing);
  value_bus::RegisterIecPoint(after);
  // One failing sink stands in for both the slave inputs and the slave registers.
  value_bus::RegisterSlaveRegisters(failing);
  // The result is false when any output threw, yet the IEC point after the failed slave input
  // still got the value.
  EXPECT_FALSE(PublishToSlaveAndIec(Add("in", stInputs), "1"));
  EXPECT_EQ(after_seen, "1");
  EXPECT_FALSE(PublishToSlaveAndIec(Add("reg", stRegisters), "1"));
  EXPECT_NE(ServiceLog().find("Ошибка в изменении Modbus Slave boom\n"_w), std::string::npos);
}

TEST_F(ValueBusTest, SinkDoesNothingUntilReady) {
  std::string seen;
  FunctionSink coil([&](int32_t, const std::string& value) { seen = value; });
  // A sink that is not ready receives nothing; it receives a value only when one is published
  // after it becomes ready.
  coil.SetReady(false);
  value_bus::RegisterSlaveCoils(coil);
  const int32_t v = Add("v", stCoils);
  PublishToSlaveAndIec(v, "1");
  EXPECT_EQ(seen, "");
  coil.SetReady(true);
  PublishToSlaveAndIec(v, "1");
  EXPECT_EQ(seen, "1");
}

TEST_F(ValueBusTest, NoRegistrationAfterTheSeal) {
  FunctionSink sink([](int32_t, const std::string&) {});
  value_bus::RegisterSlaveCoils(sink);
  // Once sealed, every Register call throws logic_error, and ResetValueBus unseals the bus.
  value_bus::SealValueBus();
  EXPECT_TRUE(value_bus::ValueBusSealed());
  EXPECT_THROW(value_bus::RegisterSlaveCoils(sink), std::logic_error);
  EXPECT_THROW(value_bus::RegisterDeviceWrites(sink), std::logic_error);
  value_bus::ResetValueBus();
  EXPECT_FALSE(value_bus::ValueBusSealed());
  EXPECT_NO_THROW(value_bus::RegisterDeviceWrites(sink));
}

}  // namespace
