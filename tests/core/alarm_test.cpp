/*
 * Tests the alarm table against the global variable table. Each test adds variables to Perem,
 * builds the name index and then the alarm table, sets values and runs ScanAlarms. It then reads
 * entries through AlarmsTekEntry and the JSON list through AlarmsJson. The fixture holds a program
 * directory and a fake clock, and tests move that clock between scans to check the times an alarm
 * records. Table-driven tests call ResetGlobalTables before each case, so variable indices and
 * alarm entries start afresh. A variable's AlarmIndex links it to its entry, and an entry's
 * Nomer_tx links back.
 */
#include "core/alarms.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/globals.h"
#include "core/perem.h"
#include "platform/cp1251.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

using core::AlarmCount;
using core::AlarmsJson;
using core::AlarmsTekEntry;
using core::BuildAlarmsJson;
using core::BuildAlarmTable;
using core::KvitirAlarms;
using core::Perem;
using core::PeremCount;
using core::RaiseAlarm;
using core::RebuildPeremNameIndex;
using core::ResetGlobalTables;
using core::ReturnAlarm;
using core::ScanAlarms;
using core::TAlarms_tek;

namespace {

using ::testing::IsNull;

// Each line gets its own newline, so the text ends with one and an empty list gives an empty
// string, matching the expected JSON texts below.
std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

class Alarms : public ::testing::Test {
 protected:
  // The index comes from incrementing PeremCount first, so the first variable on an empty table
  // lands at 1. A display name left empty is later replaced by the name when the alarm table is
  // built.
  int32_t AddVariable(const std::string& name, const std::string& display = "") {
    const int32_t i = ++PeremCount;
    Perem[i].Name = name;
    Perem[i].RusName = display;
    return i;
  }
  // Lower alarm, lower warning, upper warning, upper alarm.
  int32_t AddAnalog(const std::string& name, const std::string& display = "") {
    // With these limits the AnalogBands cases put the edges here: above 90 is alarm, above 80 up
    // to 90 is warning, below 0 is alarm, and from 0 to below 10 is warning. The values 80 and 10
    // themselves are normal.
    const int32_t i = AddVariable(name, display);
    Perem[i].LowerAlarmLimit = 0;
    Perem[i].LowerWarningLimit = 10;
    Perem[i].UpperWarningLimit = 80;
    Perem[i].UpperAlarmLimit = 90;
    return i;
  }
  int32_t AddDiscrete(const std::string& name, int32_t importance,
                      const std::string& display = "") {
    const int32_t i = AddVariable(name, display);
    // Per the tests below, importance 3 shows as an alarm and 2 as a warning. Importance 1 is an
    // event that returns in the same evaluation, and 5 is a blue entry left out of the list.
    Perem[i].DiscreteImportance = importance;
    return i;
  }
  void Build() {
    RebuildPeremNameIndex();
    BuildAlarmTable();
  }
  void ScanWith(int32_t i, const std::string& value) {
    Perem[i].Value.Set(value);
    ScanAlarms();
  }
  // Returns the entry by value, so a test must read it again after each scan to see the new state.
  TAlarms_tek EntryOf(int32_t i) const { return AlarmsTekEntry(Perem[i].AlarmIndex); }
  std::string List() const {
    const auto lines = AlarmsJson();
    return lines ? Joined(*lines) : "<none>";
  }

  testing_support::ProgramDirFixture program_;
  testing_support::FakeClock clock_{{2026, 12, 14, 10, 0, 0, 0}};
};

TEST_F(Alarms, TableHasAnEntryPerSettingAndTheSecondOneWins) {
  const int32_t plain = AddVariable("plain");  // all limits 0: analog alarms off
  const int32_t analog = AddAnalog("analog");
  const int32_t discrete = AddDiscrete("discrete", 3);
  const int32_t both = AddAnalog("both", "Both");
  Perem[both].DiscreteImportance = 2;
  const int32_t half = AddVariable("half");  // equal lower limits switch the limits off
  Perem[half].UpperAlarmLimit = 90;
  Perem[half].UpperWarningLimit = 80;
  Build();

  // Entries are numbered in variable order: analog takes 1 and discrete 2. The variable both takes
  // 3 for its analog alarm and 4 for its discrete one, and its AlarmIndex keeps the last, 4.
  // Variables plain and half take none.
  EXPECT_EQ(AlarmCount(), 4);
  EXPECT_FALSE(Perem[plain].AnalogAlarm);
  EXPECT_EQ(Perem[plain].AlarmIndex, 0);
  EXPECT_TRUE(Perem[analog].AnalogAlarm);
  EXPECT_EQ(Perem[analog].AlarmIndex, 1);
  EXPECT_EQ(Perem[discrete].AlarmIndex, 2);
  EXPECT_EQ(Perem[both].AlarmIndex, 4);
  EXPECT_FALSE(Perem[half].AnalogAlarm);
  // Entry 3 still points back to both, although that variable's AlarmIndex names only entry 4.
  EXPECT_EQ(AlarmsTekEntry(3).Nomer_tx, both);
  const TAlarms_tek fresh = AlarmsTekEntry(1);
  EXPECT_FALSE(fresh.Active || fresh.Normal || fresh.NotKvitir);
  EXPECT_EQ(fresh.Text, "");
  // Every variable without a display name shows its name.
  EXPECT_EQ(Perem[plain].RusName, "plain");
  EXPECT_EQ(Perem[both].RusName, "Both");
  EXPECT_THAT(AlarmsJson(), IsNull());  // until the first evaluation
}

TEST_F(Alarms, WithoutAlarmSettingsNothingIsEvaluatedAndNoListExists) {
  const int32_t i = AddVariable("x");
  Build();
  // A value of 100 would be an alarm for any analog entry, yet with no entries the scan builds no
  // list at all.
  ScanWith(i, "100");
  EXPECT_EQ(AlarmCount(), 0);
  EXPECT_THAT(AlarmsJson(), IsNull());
}

TEST_F(Alarms, AnalogBands) {
  struct Case {
    const char* value;
    int32_t code;  // 0: not active
  };
  // Codes as seen: 10 upper alarm, 11 upper warning, 12 lower alarm, 13 lower warning. For example
  // "90" equals the upper alarm limit and so reaches only band 11, while "90.5" passes it and
  // gives 10.
  const Case cases[] = {{"95", 10}, {"85", 11}, {"50", 0}, {"5", 13},    {"-1", 12},
                        {"90", 11}, {"10", 0},  {"0", 13}, {"90.5", 10}, {"80", 0}};
  for (const Case& c : cases) {
    ResetGlobalTables();
    const int32_t i = AddAnalog("a");
    Build();
    ScanWith(i, c.value);
    const TAlarms_tek e = EntryOf(i);
    EXPECT_EQ(e.Active, c.code != 0) << c.value;
    EXPECT_EQ(e.Importance, c.code) << c.value;
  }
}

TEST_F(Alarms, BandChangesReRaiseAndReturnGoesToNormal) {
  const int32_t i = AddAnalog("level", "Уровень"_w);
  Build();
  ScanWith(i, "85");
  EXPECT_EQ(EntryOf(i).Color, "yellow");
  EXPECT_EQ(EntryOf(i).Text, "Верхний предупредительный диапазон"_w);

  clock_.Set({2026, 12, 14, 10, 0, 7, 0});
  // Moving to a higher band raises the alarm again, so Time_b takes the new clock second, 7.
  ScanWith(i, "95");
  TAlarms_tek e = EntryOf(i);
  EXPECT_EQ(e.Importance, 10);
  EXPECT_EQ(e.Color, "red");
  EXPECT_EQ(e.Text, "Верхний аварийный диапазон"_w);
  EXPECT_EQ(e.Time_b.second, 7);

  clock_.Set({2026, 12, 14, 10, 0, 9, 0});
  ScanWith(i, "??");  // not a number: the alarm keeps its state
  e = EntryOf(i);
  EXPECT_TRUE(e.Active);
  EXPECT_EQ(e.Time_b.second, 7);

  // The clock still reads second 9, so Time_e is 9. The return keeps NotKvitir set until an
  // acknowledgement.
  ScanWith(i, "50");
  e = EntryOf(i);
  EXPECT_FALSE(e.Active);
  EXPECT_TRUE(e.Normal && e.NotKvitir);
  EXPECT_EQ(e.Importance, 0);
  EXPECT_EQ(e.Text, "Норма"_w);
  EXPECT_EQ(e.Color, "green");
  EXPECT_EQ(e.Time_e.second, 9);
}

// The last importance outlives a return; entering the same band again must
// still raise the alarm.
TEST_F(Alarms, ReturningToTheSameBandRaisesAgain) {
  const int32_t i = AddAnalog("level");
  Build();
  ScanWith(i, "95");
  ScanWith(i, "50");
  KvitirAlarms();
  clock_.Set({2026, 12, 14, 10, 0, 30, 0});
  ScanWith(i, "95");
  const TAlarms_tek e = EntryOf(i);
  EXPECT_TRUE(e.Active);
  EXPECT_TRUE(e.NotKvitir);
  EXPECT_EQ(e.Importance, 10);
  EXPECT_EQ(e.Time_b.second, 30);
}

TEST_F(Alarms, DiscreteAlarmRaisesOnceAndReturnsOnAnythingElse) {
  const int32_t i = AddDiscrete("breaker", 3);
  Build();
  ScanWith(i, "1");
  clock_.Set({2026, 12, 14, 10, 0, 1, 0});
  ScanWith(i, "1");
  TAlarms_tek e = EntryOf(i);
  EXPECT_TRUE(e.Active);
  EXPECT_EQ(e.Text, "Авария"_w);
  EXPECT_EQ(e.Color, "red");
  EXPECT_EQ(e.Time_b.second, 0);  // not raised again while it stays
  ScanWith(i, "??");
  EXPECT_FALSE(EntryOf(i).Active);
  EXPECT_TRUE(EntryOf(i).Normal);
}

TEST_F(Alarms, EventIsRaisedAndReturnedInEveryEvaluation) {
  const int32_t i = AddDiscrete("door", 1);
  Build();
  ScanWith(i, "1");
  KvitirAlarms();
  clock_.Set({2026, 12, 14, 10, 0, 1, 0});
  ScanWith(i, "1");
  const TAlarms_tek e = EntryOf(i);
  // Importance 1 is raised and returned within one scan: the entry is inactive, Normal and
  // NotKvitir, with Time_b and Time_e both at second 1.
  EXPECT_FALSE(e.Active);
  EXPECT_TRUE(e.Normal && e.NotKvitir);
  EXPECT_EQ(e.Time_b.second, 1);
  EXPECT_EQ(e.Time_e.second, 1);
}

TEST_F(Alarms, UnlistedImportanceIsBlueAndNotListed) {
  const int32_t i = AddDiscrete("x", 5);
  Build();
  ScanWith(i, "1");
  const TAlarms_tek e = EntryOf(i);
  EXPECT_TRUE(e.Active);
  EXPECT_EQ(e.Importance, 5);
  EXPECT_EQ(e.Color, "blue");
  EXPECT_EQ(e.Text, "");
  // The entry is active with importance 5, yet it is absent from the list, which keeps its frame
  // with a total of 0.
  EXPECT_EQ(List(), "{\n\"records\": [\n],\n\"total\": 0\n}\n");
}

TEST_F(Alarms, RaiseAndReturnIgnoreEntriesThatDoNotExist) {
  AddDiscrete("x", 3);
  Build();
  // With one entry only index 1 exists, so 0, 2, -1 and 7 are out of range and must change
  // nothing.
  RaiseAlarm(0, 3, "t");
  RaiseAlarm(2, 3, "t");
  RaiseAlarm(-1, 3, "t");
  ReturnAlarm(0);
  ReturnAlarm(7);
  EXPECT_EQ(AlarmCount(), 1);
  EXPECT_FALSE(AlarmsTekEntry(1).Active);
  RaiseAlarm(1, 13, "title");
  EXPECT_EQ(AlarmsTekEntry(1).Zagolovok, "title");
  EXPECT_EQ(AlarmsTekEntry(1).LastImportance, 13);
}

// Builds one expected record as the list writes it. Returned records put nomer_tx before time_b,
// and others put time_b first. The w2ui line is indented four spaces, and every record but the
// last ends with a comma.
std::string Record(const std::string& importance, const std::string& title, const std::string& text,
                   const std::string& value, const std::string& time, const std::string& index,
                   const std::string& style, bool returned, bool last) {
  const std::string time_line = "   \"time_b\": \"" + time + "\",\n";
  const std::string index_line = "   \"nomer_tx\": \"" + index + "\",\n";
  return "  {\n   \"importance\": " + importance + ",\n   \"Zagolovok\": \"" + title +
         "\",\n   \"Text\": \"" + text + "\",\n   \"Val\": \"" + value + "\",\n" +
         (returned ? index_line + time_line : time_line + index_line) +
         "    \"w2ui\": { \"style\": \"background-color: " + style + " }\n  }" + (last ? "" : ",") +
         "\n";
}

TEST_F(Alarms, GoldenListWithARecordInEveryGroup) {
  const int32_t upper = AddAnalog("P1", "Давление"_w);
  const int32_t alarm = AddDiscrete("K1", 3, "Насос"_w);
  const int32_t warning = AddDiscrete("W", 2);
  const int32_t level = AddAnalog("L1", "Уровень"_w);
  Build();
  // The first scan, at second 0, raises W as a warning and puts L1 in the upper alarm band. The
  // acknowledgement then covers both.
  Perem[warning].Value.Set("1");
  Perem[level].Value.Set("95");
  ScanAlarms();
  KvitirAlarms();
  // At second 5, L1 returns, K1 rises as an alarm and P1 enters the upper alarm band, so the list
  // holds a record in each group.
  clock_.Set({2026, 12, 14, 10, 0, 5, 0});
  Perem[level].Value.Set("50");
  Perem[alarm].Value.Set("1");
  Perem[upper].Value.Set("95");
  ScanAlarms();

  const std::string bold = "; font-weight: bold; \"";
  const std::string normal = "; font-weight: normal; \"";
  const std::string expected = "{\n\"records\": [\n" +
                               // Not acknowledged, by code order: 3 before 10 whatever the entry.
                               Record("3", "Насос"_w, "Авария"_w, "Включен"_w, "14-12-26 10:00:05",
                                      "2", "red" + bold, false, false) +
                               Record("10", "Давление"_w, "Верхний аварийный диапазон"_w, "95",
                                      "14-12-26 10:00:05", "1", "red" + bold, false, false) +
                               // Acknowledged and still active.
                               Record("2", "W", "Предупреждение"_w, "Включен"_w,
                                      "14-12-26 10:00:00", "3", "yellow" + normal, false, false) +
                               // Returned, not yet acknowledged: the variable before the time.
                               Record("0", "Уровень"_w, "Норма"_w, "50", "14-12-26 10:00:00", "4",
                                      "green" + bold, true, true) +
                               "],\n\"total\": 4\n}\n";
  EXPECT_EQ(List(), expected);
}

TEST_F(Alarms, AcknowledgingMovesActiveRecordsAndDropsReturnedOnes) {
  const int32_t warning = AddDiscrete("W", 2);
  const int32_t alarm = AddDiscrete("A", 3);
  const int32_t level = AddAnalog("L");
  Build();
  Perem[warning].Value.Set("1");
  Perem[level].Value.Set("95");
  ScanAlarms();
  Perem[level].Value.Set("50");
  Perem[alarm].Value.Set("0");
  ScanAlarms();
  ASSERT_THAT(List(), ::testing::HasSubstr("\"total\": 2"));

  KvitirAlarms();
  // Only an evaluation rebuilds the list, so right after acknowledging it still shows both
  // records.
  EXPECT_THAT(List(), ::testing::HasSubstr("\"total\": 2"));  // shown at the next evaluation
  ScanAlarms();
  const auto lines = *AlarmsJson();
  EXPECT_THAT(lines, ::testing::Contains("   \"importance\": 2,"));
  EXPECT_THAT(lines, ::testing::Contains(
                         "    \"w2ui\": { \"style\": \"background-color: yellow; font-weight: "
                         "normal; \" }"));
  EXPECT_THAT(lines, ::testing::Not(::testing::Contains("   \"importance\": 0,")));
  // The list ends with the last record's close, then "],", the total line and "}", so the last
  // record has no trailing comma.
  EXPECT_EQ(lines[lines.size() - 2], "\"total\": 1");
  EXPECT_EQ(lines[lines.size() - 4], "  }");
}

TEST_F(Alarms, TextsFromUsersStayValidJson) {
  const int32_t i = AddAnalog("x", "Pump \"A\"\\1");
  Build();
  ScanWith(i, "95");
  // The value holds a quote, a backslash, a newline, a carriage return, a tab and a 0x01 byte.
  // BuildAlarmsJson rewrites the list without evaluating again, so the alarm stays raised with
  // this value.
  Perem[i].Value.Set(std::string("1\"2\\3\n4\r5\t6\x01", 12));
  BuildAlarmsJson();
  const auto lines = *AlarmsJson();
  EXPECT_THAT(lines, ::testing::Contains("   \"Zagolovok\": \"Pump \\\"A\\\"\\\\1\","));
  EXPECT_THAT(lines, ::testing::Contains("   \"Val\": \"1\\\"2\\\\3\\n4\\r5\\t6\\u0001\","));
}

TEST_F(Alarms, DiscreteValueShownAsSwitchingWords) {
  struct Case {
    const char* value;
    std::string shown;
  };
  const Case cases[] = {{"1", "Включен"_w}, {"True", "??"}, {"1.0", "??"}, {"x", "??"}};
  for (const Case& c : cases) {
    ResetGlobalTables();
    const int32_t i = AddDiscrete("d", 2);
    Build();
    ScanWith(i, "1");
    Perem[i].Value.Set(c.value);
    BuildAlarmsJson();
    EXPECT_THAT(*AlarmsJson(), ::testing::Contains("   \"Val\": \"" + c.shown + "\",")) << c.value;
  }
}

TEST_F(Alarms, AcknowledgeAndReadersRunBesideTheScan) {
  const int32_t i = AddAnalog("x");
  AddDiscrete("d", 3);
  Build();
  std::atomic<bool> stop{false};
  // The HMI thread acknowledges and reads the list in a loop while the main thread scans. Every
  // list it gets must be complete, ending with the closing brace.
  std::thread hmi([&] {
    while (!stop) {
      KvitirAlarms();
      const auto lines = AlarmsJson();
      if (lines) {
        EXPECT_EQ(lines->back(), "}");
      }
    }
  });
  // Odd n sets 95 and even n sets 50, so each scan raises or returns the analog entry and the list
  // changes every time.
  for (int n = 0; n < 300; ++n) ScanWith(i, n % 2 ? "95" : "50");
  stop = true;
  hmi.join();
  EXPECT_THAT(*AlarmsJson(), ::testing::Contains("{"));
}

}  // namespace
