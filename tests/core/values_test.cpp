#include "core/values.h"
#include "platform/cp1251.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/perem.h"
#include "core/ua_time.h"
#include "core/value_bus.h"
#include "core/value_text.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "tests/core/perem_fixture.h"

namespace value_bus = core::value_bus;
using core::CutStoredFraction;
using core::DateTimeToUATime;
using core::FormulaContext;
using core::Izmen_perem_m;
using core::kMaxValueTextLength;
using core::ObjectContextOn;
using core::OpcUaServerEnabled;
using core::Perem;
using core::PeremCount;
using core::pkIniParam;
using core::pkModbusWrite;
using core::pkPlain;
using core::pkPolled;
using core::ResolveFormulaOperand;
using core::SetFormulaContext;
using core::SetNewValueToPerem;
using core::SetProgramPaths;
using core::TFind_Val;
using core::TFormulaContext;
using core::Tx2;
using core::UpdatePeremByIndex;
using core::Value_Old;
using core::WriteIniParam;
using core::WriteResult;

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::PeremTable;
using testing_support::SinkRecorder;

// hooks_ records each output call as a text line, and the OPC UA server is on so its pushes appear
// in the record.
class ValuesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hooks_.Install();
    OpcUaServerEnabled = true;
  }
  std::string ServiceLog() const { return table_.dir().Read("log_service.txt"); }

  PeremTable table_;
  SinkRecorder hooks_;
};

TEST_F(ValuesTest, SourceTrueAndFalseAreStoredAsDigits) {
  Tx2& p = table_.Add("v", pkPolled);
  // A source "True" is stored as "1", and Value_Old follows the stored text.
  UpdatePeremByIndex("v", 1, "True");
  EXPECT_EQ(p.Value.Get(), "1");
  EXPECT_EQ(Value_Old[1].Get(), "1");
  UpdatePeremByIndex("v", 1, "False");
  EXPECT_EQ(p.Value.Get(), "0");
}

TEST_F(ValuesTest, SourceTinyExponentIsStoredAsZero) {
  Tx2& p = table_.Add("v", pkPolled);
  // "E-" appears after the first character, so the number counts as too small and is stored as
  // "0".
  UpdatePeremByIndex("v", 1, "1.2E-7");
  EXPECT_EQ(p.Value.Get(), "0");
  UpdatePeremByIndex("v", 1, "E-5");  // "E-" at the first position changes nothing
  EXPECT_EQ(p.Value.Get(), "E-5");
  UpdatePeremByIndex("v", 1, "E-5E-3");  // only the first occurrence counts
  EXPECT_EQ(p.Value.Get(), "E-5E-3");
}

// A written "True" stays as written, unlike a source value. Only the polled variable spreads it,
// so the plain one adds no call.
TEST_F(ValuesTest, WrittenTrueIsStoredAsIsAndSpreadOnlyForPolled) {
  Tx2& polled = table_.Add("coil", pkPolled);
  Tx2& plain = table_.Add("plain", pkPlain);
  SetNewValueToPerem("coil", "True");
  SetNewValueToPerem("plain", "True");
  EXPECT_EQ(polled.Value.Get(), "True");
  EXPECT_EQ(plain.Value.Get(), "True");
  // "True" is 1 on every output, the OPC UA server's number included.
  EXPECT_THAT(hooks_.Calls(),
              ElementsAre("UaSetValue 10 1 0 1 0", "UaSetValue 10 1 0 1 0", "SlaveCoil 1 True"));
}

TEST_F(ValuesTest, InvalidSourceValueOfFormulaVariableSpreadsBadQuality) {
  Tx2& p = table_.Add("v", pkPolled, "5", "x*2");
  p.WriteHistory = true;
  p.LogEvents = true;
  Value_Old[1].Set("5");
  UpdatePeremByIndex("v", 1, "??");
  EXPECT_EQ(p.Value.Get(), "??");
  EXPECT_EQ(Value_Old[1].Get(), "??");
  EXPECT_THAT(hooks_.Calls(), ElementsAre("UaSetQuality 1 0x80000000", "UaSetQuality 1 0x80000000",
                                          "SlaveCoil 1 ???"));
}

TEST_F(ValuesTest, FormulaResultIsCutInTheTableButSpreadWithAllDigits) {
  Tx2& p = table_.Add("v", pkPolled, "", "x*1");
  p.WriteHistory = true;
  p.LogEvents = true;
  Value_Old[1].Set("2");
  // x*1 of 3.14159 is stored as "3.14", but every output gets all the digits.
  UpdatePeremByIndex("v", 1, "3.14159");
  EXPECT_EQ(p.Value.Get(), "3.14");
  EXPECT_EQ(Value_Old[1].Get(), "3.14");
  EXPECT_THAT(hooks_.Calls(),
              ElementsAre("UaSetValue 10 1 0 3.14159 0", "UaSetValue 10 1 0 3.14159 0",
                          "SlaveCoil 1 3.14159", "History v 1 valid 3.14159",
                          "RegEvent v 1 3.14159 [] full"));
  // The next source value is compared with the cut text.
  hooks_.Clear();
  UpdatePeremByIndex("v", 1, "3.14");
  EXPECT_THAT(hooks_.Calls(), IsEmpty());
}

TEST_F(ValuesTest, ExponentFormResultKeepsItsExponent) {
  Tx2& p = table_.Add("v", pkPolled, "", "x*0.00001");
  // 1.2345 * 0.00001 = 1.2345E-5; the stored text keeps the exponent and cuts only the mantissa,
  // to 1.23.
  UpdatePeremByIndex("v", 1, "1.2345");
  EXPECT_EQ(p.Value.Get(), "1.23E-5");
  EXPECT_THAT(hooks_.Calls(),
              ElementsAre("UaSetValue 10 1 0 1.2345E-5 0", "UaSetValue 10 1 0 1.2345E-5 0",
                          "SlaveCoil 1 1.2345E-5"));
}

TEST(CutStoredFraction, Cases) {
  // The fraction is truncated to two digits, never rounded: -0.001 becomes "-0.00". Shorter
  // fractions are left as they are.
  EXPECT_EQ(CutStoredFraction("3.14159"), "3.14");
  EXPECT_EQ(CutStoredFraction("2.5"), "2.5");
  EXPECT_EQ(CutStoredFraction("-0.001"), "-0.00");
  EXPECT_EQ(CutStoredFraction("42"), "42");
  EXPECT_EQ(CutStoredFraction("1.2345E-5"), "1.23E-5");
  // In exponent form, the cut applies to the mantissa and the exponent is appended again.
  EXPECT_EQ(CutStoredFraction("1.23456789012346E15"), "1.23E15");
  EXPECT_EQ(CutStoredFraction("1.2E-5"), "1.2E-5");
  EXPECT_EQ(CutStoredFraction("1E20"), "1E20");
  EXPECT_EQ(CutStoredFraction("ab.cdEfg"), "ab.cd");  // not a number: a plain cut
}

TEST_F(ValuesTest, FormulaNamingMissingVariableStoresResultButSpreadsFailure) {
  Tx2& p = table_.Add("v", pkPolled, "", "x+1+nosuch");
  // The unknown name does not stop a result (5+1 = 6 is stored), but the formula counts as failed,
  // so the outputs get bad quality.
  UpdatePeremByIndex("v", 1, "5");
  EXPECT_EQ(p.Value.Get(), "6");
  EXPECT_THAT(hooks_.Calls(), ElementsAre("UaSetQuality 1 0x80000000", "UaSetQuality 1 0x80000000",
                                          "SlaveCoil 1 ???"));
}

TEST_F(ValuesTest, RepeatedSourceValueDoesNotSpread) {
  table_.Add("v", pkPolled);
  UpdatePeremByIndex("v", 1, "7");
  hooks_.Clear();
  // The same source text as before spreads nothing.
  UpdatePeremByIndex("v", 1, "7");
  EXPECT_THAT(hooks_.Calls(), IsEmpty());
}

TEST_F(ValuesTest, UnchangedFormulaResultMakesOnlyTheFirstOpcUaPush) {
  table_.Add("v", pkPolled, "", "x*0");
  UpdatePeremByIndex("v", 1, "1");
  hooks_.Clear();
  // The source changed from 1 to 2, so the first OPC UA push still happens, but the result 0
  // equals the old one, so nothing else follows.
  UpdatePeremByIndex("v", 1, "2");
  EXPECT_THAT(hooks_.Calls(), ElementsAre("UaSetValue 10 1 0 0 0"));
}

TEST_F(ValuesTest, OpcUaPushArguments) {
  Tx2& discrete = table_.Add("d", pkPlain);
  discrete.Discrete = true;
  table_.Add("a", pkPlain);
  table_.clock().Set({2026, 3, 4, 5, 6, 7, 890});
  UpdatePeremByIndex("d", 1, "1");
  UpdatePeremByIndex("a", 2, "1.5");
  UpdatePeremByIndex("a", 2, "3000000000");
  UpdatePeremByIndex("a", 2, "-12");
  // In these pushes the first number is 0 for the Discrete variable and 10 for the others. An
  // integer such as -12 also fills the third field, while 1.5 and 3000000000 leave it 0.
  EXPECT_THAT(hooks_.Calls(),
              ElementsAre("UaSetValue 0 1 1 1 0", "UaSetValue 0 1 1 1 0", "SlaveCoil 1 1",
                          "UaSetValue 10 2 0 1.5 0", "UaSetValue 10 2 0 1.5 0", "SlaveCoil 2 1.5",
                          "UaSetValue 10 2 0 3000000000 0", "UaSetValue 10 2 0 3000000000 0",
                          "SlaveCoil 2 3000000000", "UaSetValue 10 2 -12 -12 0",
                          "UaSetValue 10 2 -12 -12 0", "SlaveCoil 2 -12"));
  // Both the source and the server timestamps are the fixed clock time in UA ticks.
  const int64_t now = DateTimeToUATime(table_.clock().Now());
  EXPECT_EQ(hooks_.last_source_time(), now);
  EXPECT_EQ(hooks_.last_server_time(), now);
}

TEST_F(ValuesTest, NothingGoesToOpcUaWhileTheServerIsOff) {
  OpcUaServerEnabled = false;
  table_.Add("v", pkPolled);
  UpdatePeremByIndex("v", 1, "4");
  // With the server off, the OPC UA pushes are skipped and only the coil remains.
  EXPECT_THAT(hooks_.Calls(), ElementsAre("SlaveCoil 1 4"));
}

TEST_F(ValuesTest, JournalNeedsAValidOldValueAndHistoryAValidNewOne) {
  Tx2& p = table_.Add("v", pkPolled);
  p.WriteHistory = true;
  p.LogEvents = true;
  OpcUaServerEnabled = false;
  UpdatePeremByIndex("v", 1, "1");  // old value "" is invalid
  UpdatePeremByIndex("v", 1, "??");
  UpdatePeremByIndex("v", 1, "0");  // old value "??" is invalid
  UpdatePeremByIndex("v", 1, "1");
  EXPECT_THAT(hooks_.Calls(), ElementsAre("SlaveCoil 1 1", "History v 1 valid 1", "SlaveCoil 1 ??",
                                          "SlaveCoil 1 0", "History v 1 valid 0", "SlaveCoil 1 1",
                                          "History v 1 valid 1", "RegEvent v 1 1 [] full"));
}

TEST_F(ValuesTest, IzmenWithAnotherNameSkipsFormulaAndOutputsButKeepsRecords) {
  Tx2& p = table_.Add("v", pkPolled, "5", "x*2");
  p.WriteHistory = true;
  // The name does not match index 1, so the formula and outputs are skipped and the value stays 5,
  // but history is still recorded under the given name.
  Izmen_perem_m("other", 1, "5", "", "");
  EXPECT_EQ(p.Value.Get(), "5");
  EXPECT_THAT(hooks_.Calls(), ElementsAre("History other 1 valid 5"));
}

TEST_F(ValuesTest, ObjectContextAndScriptSetTheFormulaContext) {
  Tx2& obj = table_.Add("obj", pkPolled, "", "x*10");
  obj.ObjectTitle = "T";
  obj.ObjectCode = "C";
  obj.ObjectExtra = "E";
  Tx2& scripted = table_.Add("scripted", pkPolled);
  scripted.Script = "12345";
  Value_Old[1].Set("3");

  // With ObjectContextOn off, the object fields leave the context untouched, and Value_Old[1]
  // becomes 4*10 = 40.
  UpdatePeremByIndex("obj", 1, "4");  // ObjectContextOn is off
  EXPECT_EQ(FormulaContext().CurName, "");
  UpdatePeremByIndex("scripted", 2, "9");  // a script of 5 characters is too short
  EXPECT_EQ(FormulaContext().CurName, "");

  ObjectContextOn = true;
  UpdatePeremByIndex("obj", 1, "5");
  TFormulaContext c = FormulaContext();
  // With it on, CurValueOld is the previous result 40 and CurValue is 5*10 = 50.
  EXPECT_EQ(c.CurName, "obj");
  EXPECT_EQ(c.CurIndex, 1);
  EXPECT_EQ(c.CurValueOld, "40");
  EXPECT_EQ(c.CurValue, "50");

  // Six characters are long enough. The old context value "9" is the earlier source value of this
  // variable, which has no formula.
  scripted.Script = "123456";
  UpdatePeremByIndex("scripted", 2, "8");
  c = FormulaContext();
  EXPECT_EQ(c.CurName, "scripted");
  EXPECT_EQ(c.CurValueOld, "9");
  EXPECT_EQ(c.CurValue, "8");
}

TEST_F(ValuesTest, UpdateActsOnlyOnMatchingNameAndIndex) {
  Tx2& p = table_.Add("v", pkPolled, "1");
  // Nothing happens unless both the name and the index match: a wrong name, index 0, an index
  // beyond the count and a negative index are all ignored.
  UpdatePeremByIndex("w", 1, "2");
  UpdatePeremByIndex("v", 0, "2");
  UpdatePeremByIndex("v", 2, "2");
  UpdatePeremByIndex("v", -1, "2");
  UpdatePeremByIndex("", 2, "2");  // an unused entry's empty name is never matched
  EXPECT_EQ(p.Value.Get(), "1");
  EXPECT_THAT(hooks_.Calls(), IsEmpty());
}

TEST_F(ValuesTest, FirstOfTwoNamesakesIsWritten) {
  Tx2& first = table_.Add("v", pkPlain, "1");
  Tx2& second = table_.Add("v", pkPlain, "1");
  // Only the first entry of a duplicated name is written.
  SetNewValueToPerem("v", "2");
  EXPECT_EQ(first.Value.Get(), "2");
  EXPECT_EQ(second.Value.Get(), "1");
  // An unknown name changes nothing and logs nothing.
  SetNewValueToPerem("nosuch", "2");
  EXPECT_EQ(ServiceLog(), "");
}

// Mended: a failing formula left the variable on its old value, called good
// by every output, and its failure ended the hand-over of the other tags.
TEST_F(ValuesTest, FailingFormulaMarksTheVariableInvalidAndIsLoggedOnceAMinute) {
  Tx2& p = table_.Add("v", pkPolled, "", "1/x");
  p.WriteHistory = true;
  Value_Old[1].Set("1");
  // 1/0 fails, but no exception reaches the caller.
  EXPECT_NO_THROW(UpdatePeremByIndex("v", 1, "0"));
  EXPECT_EQ(p.Value.Get(), "??");
  EXPECT_EQ(Value_Old[1].Get(), "??");
  EXPECT_THAT(hooks_.Calls(), ElementsAre("UaSetQuality 1 0x80000000", "UaSetQuality 1 0x80000000",
                                          "SlaveCoil 1 ???"));
  hooks_.Clear();
  UpdatePeremByIndex("v", 1, "0");  // the same failure again: one line, no new change
  EXPECT_THAT(hooks_.Calls(), ElementsAre("UaSetQuality 1 0x80000000"));
  const std::string line = "Ошибка Izmen_perem_m v Floating point division by zero\n"_w;
  const std::string log = ServiceLog();
  ASSERT_NE(log.find(line), std::string::npos);
  // The failure line appears exactly once in the log.
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos);
  // Once a minute has passed, the limiter lets a second copy of the line through.
  table_.clock().Advance(60 * 1000);
  UpdatePeremByIndex("v", 1, "0");
  EXPECT_NE(ServiceLog().find(line, ServiceLog().find(line) + 1), std::string::npos);
  hooks_.Clear();
  // 1/4 = 0.25 is a good value again, so it spreads with history.
  UpdatePeremByIndex("v", 1, "4");
  EXPECT_EQ(p.Value.Get(), "0.25");
  EXPECT_THAT(hooks_.Calls(), ElementsAre("UaSetValue 10 1 0 0.25 0", "UaSetValue 10 1 0 0.25 0",
                                          "SlaveCoil 1 0.25", "History v 1 valid 0.25"));
}

TEST_F(ValuesTest, FailingWriteIsLoggedAndNeverThrown) {
  table_.Add("v", pkPolled, "", "1/x");
  SetNewValueToPerem("v", "0");
  EXPECT_NE(ServiceLog().find("Ошибка Izmen_perem_m v Floating point division by zero\n"_w),
            std::string::npos);
  EXPECT_EQ(Perem[1].Value.Get(), "??");
}

TEST_F(ValuesTest, FailingSinkOnWriteIsLogged) {
  value_bus::ResetValueBus();
  testing_support::FunctionSink device_writes([](int32_t, const std::string&) {
    throw platform::ConvertError("'abc' is not a valid number");
  });
  value_bus::RegisterDeviceWrites(device_writes);
  table_.Add("v", pkModbusWrite, "1");
  // The device write sink threw, so the write reports kFailed, is logged, and the variable keeps
  // "1".
  EXPECT_EQ(SetNewValueToPerem("v", "5"), WriteResult::kFailed);
  EXPECT_NE(ServiceLog().find("Ошибка SetNewValueToPerem 'abc' is not a valid number"_w),
            std::string::npos);
  EXPECT_EQ(Perem[1].Value.Get(), "1");
}

// A writer that answers its client (OPC UA) learns whether the value was
// applied: a set-point the device write refuses, a text that is no value and
// a value that leaves the variable "??" are refused.
TEST_F(ValuesTest, AWriteSaysWhetherTheValueWasApplied) {
  value_bus::ResetValueBus();
  struct Int16Device final : value_bus::VariableSink {
    Int16Device() { SetReady(true); }
    void Put(int32_t, const std::string&) override {}
    // Take answers whether the device accepts the value; 70000 exceeds 32767 and is refused.
    bool Take(int32_t, const std::string& value) override {
      return std::fabs(core::NumberOfValue(value)) <= 32767;
    }
  } device;
  value_bus::RegisterDeviceWrites(device);
  table_.Add("plain", pkPlain, "1");
  table_.Add("w", pkModbusWrite);
  table_.Add("f", pkPolled, "", "1/x");
  const struct {
    const char* name;
    const char* value;
    WriteResult result;
  } cases[] = {
      {"plain", "5", WriteResult::kTaken},   {"plain", "abc", WriteResult::kRefused},
      {"w", "70000", WriteResult::kRefused}, {"w", "-5", WriteResult::kTaken},
      {"f", "0", WriteResult::kRefused},     {"f", "4", WriteResult::kTaken},
      {"none", "1", WriteResult::kRefused},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SetNewValueToPerem(c.name, c.value), c.result) << c.name << " " << c.value;
}

// A writer that must answer before the value is applied (an IEC-104
// command) learns the refusals of SetNewValueToPerem beforehand, and the
// check applies nothing: no variable changes, no device write is queued.
TEST_F(ValuesTest, AWriteCheckedBeforehandIsRefusedAsItWouldBeAndNothingIsApplied) {
  value_bus::ResetValueBus();
  struct Int16Device final : value_bus::VariableSink {
    Int16Device() { SetReady(true); }
    // Put and Take both count, so passed_on shows whether any value reached the device.
    void Put(int32_t, const std::string&) override { ++passed_on; }
    bool Take(int32_t, const std::string&) override { return ++passed_on > 0; }
    // Refuses is the beforehand check, and it refuses the same range as the device in the test
    // above.
    bool Refuses(int32_t, const std::string& value) override {
      return std::fabs(core::NumberOfValue(value)) > 32767;
    }
    int passed_on = 0;
  } device;
  struct Int16Registers final : value_bus::VariableSink {
    Int16Registers() { SetReady(true); }
    void Put(int32_t, const std::string&) override {}
    // Carries tells whether the slave registers could hold a number; it refuses 1e20 for "r".
    bool Carries(int32_t, double number) const override { return std::fabs(number) <= 32767; }
  } registers;
  value_bus::RegisterDeviceWrites(device);
  value_bus::RegisterSlaveRegisters(registers);
  table_.Add("plain", pkPlain, "1");
  table_.Add("w", pkModbusWrite);
  table_.Add("f", pkPolled, "1", "1/x");
  table_.Add("r", pkPolled, "1").SlaveTable = core::stRegisters;
  // x*1000 turns 40 into 40000, too large for the registers, while 4 gives 4000, which fits.
  table_.Add("scaled", pkPolled, "1", "x*1000").SlaveTable = core::stRegisters;
  const struct {
    const char* name;
    const char* value;
    bool refused;
  } cases[] = {
      {"plain", "5", false},  {"plain", "abc", true}, {"w", "70000", true}, {"w", "-5", false},
      {"f", "0", true},       {"f", "4", false},      {"r", "1e20", true},  {"r", "5", false},
      {"scaled", "40", true}, {"scaled", "4", false}, {"none", "1", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(core::WriteWouldBeRefused(c.name, c.value), c.refused) << c.name << " " << c.value;
  // Every variable still holds its first value; index 2, "w", was added without one and holds "".
  for (int32_t i = 1; i <= PeremCount; ++i) EXPECT_EQ(Perem[i].Value.Get(), i == 2 ? "" : "1");
  EXPECT_EQ(device.passed_on, 0);
}

// Mended: a text that is no number was stored, and written to a device as 0.
TEST_F(ValuesTest, WrittenTextsThatAreNoValueAreRefusedWithOneLineAMinute) {
  value_bus::ResetValueBus();
  std::vector<std::string> device;
  testing_support::FunctionSink device_writes(
      [&](int32_t, const std::string& value) { device.push_back(value); });
  value_bus::RegisterDeviceWrites(device_writes);
  Tx2& analog = table_.Add("a", pkPlain, "5");
  table_.Add("w", pkModbusWrite, "5");
  Tx2& discrete = table_.Add("d", pkPlain, "0");
  discrete.Discrete = true;
  const char* no_values[] = {"nan",   "-nan",   "NaN", "inf", "-inf", "Infinity",
                             "1e999", "-1e999", "abc", "",    " 7",   "7 ",
                             "1,5",   "0x10",   "??",  "???", "12abc"};
  for (const char* text : no_values) {
    SetNewValueToPerem("a", text);
    SetNewValueToPerem("w", text);
    SetNewValueToPerem("d", text);
  }
  // A discrete variable takes only True, False, 1 or 0, so these numbers are refused as well.
  for (const char* text : {"2", "-1", "1.0", "0.5", "1e0"}) SetNewValueToPerem("d", text);
  EXPECT_EQ(analog.Value.Get(), "5");
  EXPECT_EQ(discrete.Value.Get(), "0");
  EXPECT_THAT(device, IsEmpty());
  const std::string log = ServiceLog();
  // Each variable got 17 or more refusals, yet its line appears only once within the minute.
  for (const std::string name : {"a", "w", "d"}) {
    const std::string line = "Значение отвергнуто: "_w + name + " ";
    ASSERT_NE(log.find(line), std::string::npos) << name;
    EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << name;
  }
  // Numbers, the denormals and the extremes among them, are values.
  const char* values[] = {"1.7976931348623157e308",
                          "-1.7976931348623157e308",
                          "4.9e-324",
                          "3.4028234e38",
                          "-0",
                          "+7",
                          ".5",
                          "True"};
  for (const char* text : values) {
    SetNewValueToPerem("a", text);
    // An accepted value is stored exactly as written, exponent and sign included.
    EXPECT_EQ(analog.Value.Get(), text);
  }
  for (const char* text : {"True", "False", "1", "0"}) {
    SetNewValueToPerem("d", text);
    EXPECT_EQ(discrete.Value.Get(), text);
  }
}

// Mended: a written "True" reached the OPC UA server as Boolean false.
TEST_F(ValuesTest, ADiscreteStateReadsTheSameOnEveryOutput) {
  Tx2& p = table_.Add("d", pkPolled, "0");
  p.Discrete = true;
  // The coil gets the written text, while OPC UA gets 1 or 0 for the same state.
  SetNewValueToPerem("d", "True");
  SetNewValueToPerem("d", "False");
  SetNewValueToPerem("d", "1");
  EXPECT_THAT(hooks_.Calls(),
              ElementsAre("UaSetValue 0 1 1 1 0", "UaSetValue 0 1 1 1 0", "SlaveCoil 1 True",
                          "UaSetValue 0 1 0 0 0", "UaSetValue 0 1 0 0 0", "SlaveCoil 1 False",
                          "UaSetValue 0 1 1 1 0", "UaSetValue 0 1 1 1 0", "SlaveCoil 1 1"));
}

// Mended: a value the registers could not hold failed the spreading half way:
// the outputs before the registers kept it as good, and the return to the
// earlier value was never spread (7 -> 1e20 -> 7).
TEST_F(ValuesTest, AValueAnOutputCannotHoldMarksTheVariableInvalidUntilTheNextOne) {
  value_bus::ResetValueBus();
  hooks_.Install();
  Tx2& p = table_.Add("v", pkPolled);
  p.SlaveTable = core::stRegisters;
  // Registers that hold what rounds within 64 bits.
  struct IntegerRegisters final : value_bus::VariableSink {
    void Put(int32_t, const std::string& value) override { held.push_back(value); }
    // Numbers at or beyond 1e18 do not fit.
    bool Carries(int32_t, double number) const override { return std::fabs(number) < 1e18; }
    std::vector<std::string> held;
  } slave;
  slave.SetReady(true);
  const std::vector<std::string>& held = slave.held;
  value_bus::RegisterSlaveRegisters(slave);
  for (const char* text : {"7", "1E20", "1E20", "7"}) UpdatePeremByIndex("v", 1, text);
  EXPECT_EQ(p.Value.Get(), "7");
  EXPECT_THAT(held, ElementsAre("7", "??", "7"));
  EXPECT_THAT(hooks_.Calls(),
              ElementsAre("UaSetValue 10 1 7 7 0", "UaSetValue 10 1 7 7 0", "IecMeasured 1 7",
                          "UaSetQuality 1 0x80000000", "UaSetQuality 1 0x80000000",
                          "IecMeasured 1 ??", "UaSetQuality 1 0x80000000", "UaSetValue 10 1 7 7 0",
                          "UaSetValue 10 1 7 7 0", "IecMeasured 1 7"));
  EXPECT_NE(ServiceLog().find("Ошибка Izmen_perem_m v значение 1E20 не помещается"_w),
            std::string::npos);
}

// Mended: an output that failed kept Value_Old on the value before, so the
// return to it never reached the outputs that had taken the failed one.
TEST_F(ValuesTest, AfterAFailedOutputTheNextValueReachesEveryOutput) {
  value_bus::ResetValueBus();
  hooks_.Install();
  Tx2& p = table_.Add("v", pkPolled);
  p.SlaveTable = core::stRegisters;
  std::vector<std::string> measured;
  testing_support::FunctionSink iec([&](int32_t, const std::string& value) {
    measured.push_back(value);
    // Only the value 30 makes the IEC output throw.
    if (value == "30") throw std::runtime_error("no point");
  });
  value_bus::RegisterIecMeasured(iec);
  for (const char* text : {"5", "30", "5"}) UpdatePeremByIndex("v", 1, text);
  // After the failed 30, the next 5 still differs from what the outputs took and reaches IEC, and
  // Value_Old ends on 5.
  EXPECT_THAT(measured, ElementsAre("5", "30", "5"));
  EXPECT_EQ(Value_Old[1].Get(), "5");
}

// Mended: a value naming itself recursed without end and killed the process.
TEST_F(ValuesTest, SelfNamingValueFailsLikeAnyFailingFormula) {
  // "loop" holds its own name as its value, so reading it as an operand names itself again.
  table_.Add("loop", pkPlain, "loop");
  table_.Add("v", pkPolled, "", "x+loop");
  EXPECT_NO_THROW(UpdatePeremByIndex("v", 2, "1"));
  EXPECT_EQ(Perem[2].Value.Get(), "??");
  SetNewValueToPerem("v", "2");
  EXPECT_NE(ServiceLog().find("Ошибка Izmen_perem_m v Formula nests too deeply"_w),
            std::string::npos);
}

// Mended: after a write to a polled variable the outputs show the written
// value, so the next polled value that differs from it must be spread, even
// when it equals the value polled before the write.
TEST_F(ValuesTest, PolledValueAfterAWriteIsSpread) {
  OpcUaServerEnabled = false;
  table_.Add("v", pkPolled);
  UpdatePeremByIndex("v", 1, "0");
  // The write spreads 1 and moves Value_Old to it, so the next poll of 0 counts as a change.
  SetNewValueToPerem("v", "1");
  EXPECT_EQ(Value_Old[1].Get(), "1");
  UpdatePeremByIndex("v", 1, "0");  // the device has not switched yet
  UpdatePeremByIndex("v", 1, "1");  // now it has
  EXPECT_THAT(hooks_.Calls(),
              ElementsAre("SlaveCoil 1 0", "SlaveCoil 1 1", "SlaveCoil 1 0", "SlaveCoil 1 1"));
}

// Mended: a write to a polled variable ran without its lock, so a poll of it
// at that moment could leave the outputs on the written value.
TEST_F(ValuesTest, WriteToAPolledVariableHoldsItsLockWhileItSpreads) {
  value_bus::ResetValueBus();
  bool held_elsewhere = false;
  testing_support::FunctionSink coils([&](int32_t, const std::string&) {
    // A second thread tries the lock, since the writing thread may itself hold it.
    held_elsewhere = std::async(std::launch::async, [] {
                       const bool free = Perem[1].Lock.try_lock();
                       if (free) Perem[1].Lock.unlock();
                       return !free;
                     }).get();
  });
  value_bus::RegisterSlaveCoils(coils);
  table_.Add("v", pkPolled);
  SetNewValueToPerem("v", "1");
  EXPECT_TRUE(held_elsewhere);
  // The write to the polled variable moved Value_Old to the written value.
  EXPECT_EQ(Value_Old[1].Get(), "1");
}

// Value texts are formula operands: their length is bounded where they enter.
TEST_F(ValuesTest, ValueTextsLongerThanTheBoundAreRefused) {
  Tx2& written = table_.Add("w", pkPlain, "old");
  Tx2& polled = table_.Add("p", pkPolled);
  // The boundary case is exactly kMaxValueTextLength bytes, which is accepted; one more is
  // refused.
  const std::string longest(kMaxValueTextLength, '7');
  const std::string too_long(kMaxValueTextLength + 1, '7');
  SetNewValueToPerem("w", longest);
  EXPECT_EQ(written.Value.Get(), longest);
  SetNewValueToPerem("w", too_long);
  // A written text that is too long is refused and logged, and the old value stays.
  EXPECT_EQ(written.Value.Get(), longest);
  EXPECT_NE(ServiceLog().find("Ошибка SetNewValueToPerem значение длиннее 255 байт: w"_w),
            std::string::npos);
  UpdatePeremByIndex("p", 2, longest);
  EXPECT_EQ(polled.Value.Get(), longest);
  UpdatePeremByIndex("p", 2, too_long);
  EXPECT_EQ(polled.Value.Get(), "??");
}

// ---- INI-backed variables.

class IniParamTest : public ValuesTest {
 protected:
  // An INI variable is saved to file, in section Main, under key.
  Tx2& AddIni(const std::string& name, const std::string& file, const std::string& key) {
    Tx2& p = table_.Add(name, pkIniParam);
    p.Source = file;
    p.Item = "Main";
    p.Key = key;
    return p;
  }
};

TEST_F(IniParamTest, NumbersAndBooleansAreSaved) {
  AddIni("speed", "params.ini", "Speed");
  SetNewValueToPerem("speed", "2.5");
  EXPECT_EQ(table_.dir().Read("params.ini"), "[Main]\nSpeed=2.5\n");
  SetNewValueToPerem("speed", "True");
  // Booleans are saved as 1 and 0, while the variable keeps the written "False".
  EXPECT_EQ(table_.dir().Read("params.ini"), "[Main]\nSpeed=1\n");
  SetNewValueToPerem("speed", "False");
  EXPECT_EQ(table_.dir().Read("params.ini"), "[Main]\nSpeed=0\n");
  EXPECT_EQ(Perem[1].Value.Get(), "False");
}

TEST_F(IniParamTest, TextsThatAreNoNumberAreNotSaved) {
  AddIni("speed", "params.ini", "Speed");
  SetNewValueToPerem("speed", "fast");
  SetNewValueToPerem("speed", "-12345");  // the marker of a failed conversion
  EXPECT_EQ(Perem[1].Value.Get(), "-12345");
  SetNewValueToPerem("speed", "2,5");  // no number: not even stored
  // No text in this test was saved, so the file was never created.
  EXPECT_FALSE(platform::FileExists(table_.dir().File("params.ini")));
  EXPECT_EQ(Perem[1].Value.Get(), "-12345");
}

TEST_F(IniParamTest, EveryVariableOfTheNameIsSaved) {
  AddIni("speed", "a.ini", "One");
  AddIni("speed", "b.ini", "Two");
  Tx2& other_kind = AddIni("speed", "c.ini", "Three");
  other_kind.Kind = pkPlain;
  // WriteIniParam saves every pkIniParam variable of the name; the one changed to pkPlain writes
  // no file.
  WriteIniParam("speed", "3");
  EXPECT_EQ(table_.dir().Read("a.ini"), "[Main]\nOne=3\n");
  EXPECT_EQ(table_.dir().Read("b.ini"), "[Main]\nTwo=3\n");
  EXPECT_FALSE(platform::FileExists(table_.dir().File("c.ini")));
}

// Mended: the file name comes from the project file and must not reach
// outside the program directory.
TEST_F(IniParamTest, FileNameWithAPathWritesNothing) {
  const std::string inside = table_.dir().path() + "/sub";
  platform::ForceDirectories(inside);
  // The program directory moves into sub, so "../escape.ini" would land where the next check
  // looks.
  SetProgramPaths(inside);
  for (const std::string& bad :
       std::vector<std::string>{"../escape.ini", "..", "x/y.ini", "x\\y.ini",
                                std::string("a\0b.ini", 7), "", "/tmp/abs.ini"}) {
    // Slot 1 is cleared and the count zeroed so each name is tried on a fresh single variable.
    Perem[1].Reset();
    PeremCount = 0;
    AddIni("p", bad, "K");
    SetNewValueToPerem("p", "1");
  }
  EXPECT_FALSE(platform::FileExists(table_.dir().File("escape.ini")));
  EXPECT_FALSE(platform::FileExists(inside + "/x"));
  // Refused file names log nothing.
  EXPECT_EQ(ServiceLog(), "");
  // A bare name works.
  Perem[1].Reset();
  PeremCount = 0;
  AddIni("p", "ok.ini", "K");
  SetNewValueToPerem("p", "1");
  EXPECT_TRUE(platform::FileExists(inside + "/ok.ini"));
}

// Mended: a Modbus master writing the bound register could rewrite any file of
// the program directory; only the project's own INI files may be written.
TEST_F(IniParamTest, OnlyTheProjectsOwnIniFilesAreWritten) {
  // Some .ini names are refused too (cnf.ini in any case, load.ini, an empty stem), as are other
  // extensions and a trailing ".bak".
  const std::vector<std::string> refused = {"main.gpr", "Modbus.cfg", "cnf.ini",
                                            "CNF.INI",  "load.ini",   "brovane",
                                            "libx.so",  ".ini",       "params.ini.bak"};
  for (const std::string& source : refused) {
    table_.dir().Write(source, "keep");
    Perem[1].Reset();
    PeremCount = 0;
    AddIni("p", source, "K");
    SetNewValueToPerem("p", "1");
    EXPECT_EQ(table_.dir().Read(source), "keep") << source;
  }
  // Both of these are written, whatever the case of the extension.
  for (const std::string source : {"params.ini", "Tuning.INI"}) {
    Perem[1].Reset();
    PeremCount = 0;
    AddIni("p", source, "K");
    SetNewValueToPerem("p", "1");
    EXPECT_EQ(table_.dir().Read(source), "[Main]\nK=1\n") << source;
  }
  EXPECT_EQ(ServiceLog(), "");
}

TEST(FormulaOperand, Words) {
  PeremTable table;
  table.Add("t", pkPlain, "True");
  table.Add("n", pkPlain, "");
  table.Add("s", pkPlain, "abc");
  // The context fields are the current name, the index, the old value and the current value.
  SetFormulaContext({"c", 2, "old", "cur"});
  struct Case {
    std::string word;
    int32_t status;
    std::string value;
    int32_t index;
  };
  // Each reserved word has two spellings and both case forms of its first letter; "VALUE" is not
  // one of them. A variable "t" holding "True" resolves to "1" with its index. An empty value
  // gives "NULL" with status 1, a non-number gives its text with status 1, and the case-differing
  // "T" is not found.
  for (const Case& c : std::vector<Case>{{"Всегда"_w, 0, "1", 0},
                                         {"всегда"_w, 0, "1", 0},
                                         {"Value", 0, "cur", 0},
                                         {"value", 0, "cur", 0},
                                         {"Текущая_переменная"_w, 0, "cur", 0},
                                         {"текущая_переменная"_w, 0, "cur", 0},
                                         {"Value_Old", 0, "old", 0},
                                         {"value_old", 0, "old", 0},
                                         {"Тек_пер_стар_зн-е"_w, 0, "old", 0},
                                         {"тек_пер_стар_зн-е"_w, 0, "old", 0},
                                         {"VALUE", 1, "", 0},
                                         {"t", 0, "1", 1},
                                         {"n", 1, "NULL", 2},
                                         {"s", 1, "abc", 3},
                                         {"T", 1, "", 0}}) {
    TFind_Val r;
    // Status starts at 7 so that every case shows it being overwritten.
    r.status = 7;
    ResolveFormulaOperand(r, c.word);
    EXPECT_EQ(r.status, c.status) << c.word;
    EXPECT_EQ(r.value, c.value) << c.word;
    EXPECT_EQ(r.index, c.index) << c.word;
  }
  EXPECT_EQ(Perem[1].Value.Get(), "True");  // the lookup leaves the table alone
}

}  // namespace
