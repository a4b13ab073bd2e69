// What each kind of variable does with a written value and with a source
// value: one row per kind.
#include <gtest/gtest.h>

#include <future>
#include <ostream>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/perem.h"
#include "core/value_bus.h"
#include "core/values.h"
#include "platform/files.h"
#include "tests/core/perem_fixture.h"

namespace value_bus = core::value_bus;
using core::pkIniParam;
using core::pkLocked;
using core::pkModbusWrite;
using core::pkNoFormula;
using core::pkNoFormula2;
using core::pkOpcUaClient;
using core::pkPlain;
using core::pkPlainAlt;
using core::pkPolled;
using core::pkWriteIgnored;
using core::SetNewValueToPerem;
using core::Tx2;
using core::UpdatePeremByIndex;
using core::Value_Old;

namespace {

using testing_support::PeremTable;
using testing_support::SinkRecorder;

struct KindRow {
  uint8_t kind;
  // SetNewValueToPerem("v", "7") on a variable holding "1":
  std::string value_after_write;
  std::vector<std::string> calls_on_write;
  bool saved_to_ini;
  // UpdatePeremByIndex("v", 1, "5") with the formula "x+1+nosuch":
  bool update_holds_lock;
  std::string value_after_update;
  std::string spread_on_update;
};

void PrintTo(const KindRow& row, std::ostream* os) {
  *os << "kind " << static_cast<int>(row.kind);
}

class ValueKindTest : public ::testing::TestWithParam<KindRow> {
 protected:
  Tx2& AddVariable() {
    Tx2& p = table_.Add("v", GetParam().kind, "1", kFormula);
    p.Source = "params.ini";
    p.Item = "Main";
    p.Key = "K";
    Value_Old[1].Set("1");
    return p;
  }

  // The formula is applied (x+1) and fails (an unknown name), so a row shows
  // both whether the kind applies formulas and what it spreads on failure.
  static constexpr const char* kFormula = "x+1+nosuch";
  PeremTable table_;
  SinkRecorder hooks_;
};

TEST_P(ValueKindTest, WrittenValue) {
  const KindRow& row = GetParam();
  hooks_.Install();
  Tx2& p = AddVariable();
  SetNewValueToPerem("v", "7");
  EXPECT_EQ(p.Value.Get(), row.value_after_write);
  EXPECT_EQ(hooks_.Calls(), row.calls_on_write);
  EXPECT_EQ(platform::FileExists(table_.dir().File("params.ini")), row.saved_to_ini);
  if (row.saved_to_ini) {
    EXPECT_EQ(table_.dir().Read("params.ini"), "[Main]\nK=7\n");
  }
  // Only a polled variable's spreading moves Value_Old on a write.
  EXPECT_EQ(Value_Old[1].Get(), row.kind == pkPolled ? row.value_after_write : "1");
}

TEST_P(ValueKindTest, SourceValue) {
  const KindRow& row = GetParam();
  Tx2& p = AddVariable();
  bool lock_held = false;
  std::string spread;
  testing_support::FunctionSink coil([&](int32_t, const std::string& value) {
    spread = value;
    // Another thread cannot take the lock while it is held here.
    lock_held = !std::async(std::launch::async, [&] {
                   const bool got = p.Lock.try_lock();
                   if (got) p.Lock.unlock();
                   return got;
                 }).get();
  });
  value_bus::RegisterSlaveCoils(coil);
  UpdatePeremByIndex("v", 1, "5");
  EXPECT_EQ(lock_held, row.update_holds_lock);
  EXPECT_EQ(p.Value.Get(), row.value_after_update);
  EXPECT_EQ(spread, row.spread_on_update);
  EXPECT_EQ(Value_Old[1].Get(), row.value_after_update);
}

const std::vector<std::string> kNone;

INSTANTIATE_TEST_SUITE_P(
    Kinds, ValueKindTest,
    ::testing::Values(
        KindRow{pkPlain, "7", kNone, false, false, "6", "???"},
        KindRow{pkPolled, "8", {"SlaveCoil 1 ???"}, false, true, "6", "???"},
        KindRow{pkNoFormula, "7", kNone, false, false, "5", "5"},
        KindRow{pkPlainAlt, "7", kNone, false, false, "6", "???"},
        KindRow{pkWriteIgnored, "1", kNone, false, false, "6", "???"},
        KindRow{pkIniParam, "7", kNone, true, false, "6", "6"},
        KindRow{pkNoFormula2, "7", kNone, false, false, "5", "5"},
        KindRow{pkLocked, "7", kNone, false, true, "6", "???"},
        KindRow{pkModbusWrite, "1", {"QueueModbusWrite 1 7"}, false, false, "6", "???"},
        KindRow{pkOpcUaClient, "1", {"WriteUAClientTag 1 7"}, false, true, "6", "???"},
        KindRow{99, "7", kNone, false, false, "6", "???"}));

}  // namespace
