/*
 * Tests the day files that the history, archive and journal writers put under history/yyyy/mm/dd/
 * next to the project file. Each test runs against a temporary program directory and a fake clock.
 * The DayFiles fixture adds variables straight into the global Perem table and reads the files
 * back as raw bytes or text. TickWithDayFiles runs the real service steps on top of it. Each
 * writer is checked for its folder and its exact output, and for what it does with names and
 * values that would break a file or a field. Each writer is also checked for what it does when the
 * folder cannot be made or when many threads write at once.
 */
#include "core/history.h"
#include "core/value_bus.h"
#include "core/values.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "core/alarms.h"
#include "core/globals.h"
#include "core/perem.h"
#include "platform/cp1251.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "service/service.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace value_bus = core::value_bus;
using core::AlarmsJson;
using core::ArchivePeriod;
using core::ArchivePeriodUnit;
using core::BuildAlarmTable;
using core::DayFolderPath;
using core::kHistoryRecordSize;
using core::Perem;
using core::PeremCount;
using core::ProjectFileName;
using core::RebuildPeremNameIndex;
using core::RegisterHistorySinks;
using core::UpdatePeremByIndex;
using core::Value_Old;
using core::WriteArchiveLine;
using core::WriteHistoryRecord;
using core::WriteRegEvent;
using service::ArchiveEnabled;
using service::CheckArchiveEnabled;
using service::DefaultServiceSteps;
using service::ServiceSteps;
using service::ServiceTickOnce;
using service::Steps;

namespace {

// Turns each byte into two lowercase hex digits, high nibble first, so a byte 0xC0 gives "c0" and
// a binary record can be compared as one string.
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

// Each test gets a fresh program directory and a clock fixed at 2026-03-07 18:00:00.000, so every
// write lands in history/2026/03/07/ unless the test moves the clock.
class DayFiles : public ::testing::Test {
 protected:
  // Takes the next index by pre-incrementing PeremCount, so the first variable gets index 1, then
  // rebuilds the name index so the new name can be found.
  int32_t AddVariable(const std::string& name, const std::string& value = "") {
    const int32_t i = ++PeremCount;
    Perem[i].Name = name;
    Perem[i].Value.Set(value);
    RebuildPeremNameIndex();
    return i;
  }
  std::string Day(const std::string& ymd) const { return "history/" + ymd + "/"; }
  std::string Read(const std::string& relative) const { return program_.dir().Read(relative); }
  bool Exists(const std::string& relative) const {
    return platform::FileExists(program_.dir().File(relative));
  }
  // Lists regular files only, as paths relative to the program directory, so empty folders do not
  // show and a test can expect a name like "history".
  std::vector<std::string> AllFiles() const {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(program_.dir().path()))
      if (entry.is_regular_file())
        files.push_back(std::filesystem::relative(entry.path(), program_.dir().path()).string());
    return files;
  }

  testing_support::ProgramDirFixture program_;
  testing_support::FakeClock clock_{{2026, 3, 7, 18, 0, 0, 0}};
};

TEST_F(DayFiles, DayFolderIsNextToTheProjectFile) {
  // By default the day folder is under the program directory; once ProjectFileName is /main.gpr it
  // moves to /history, and year 987 is written as 0987 with month and day in two digits.
  EXPECT_EQ(DayFolderPath(2024, 3, 7), program_.dir().path() + "/history/2024/03/07/");
  ProjectFileName = "/main.gpr";
  EXPECT_EQ(DayFolderPath(987, 12, 1), "/history/0987/12/01/");
}

TEST_F(DayFiles, HistoryRecordByteForByte) {
  // The first record is written at the fixture's start time and the clock is then set to that same
  // instant, so both records carry identical time bytes and differ only in value and valid flag.
  WriteHistoryRecord("T1", 5, true, -12.5);
  clock_.Set({2026, 3, 7, 18, 0, 0, 0});
  // As the expected bytes are grouped, each record holds eight bytes of time, eight of value, one
  // valid byte and seven zero bytes; the concurrency test reads the value at offset 8 and the flag
  // at offset 16 from the same layout.
  WriteHistoryRecord("T1", 0, false, 0.0);
  // 2026-03-07 is day 46088 after 1899-12-30; 18:00 is 0.75 of it.
  EXPECT_EQ(Hex(Read(Day("2026/03/07") + "T1.dtx")),
            "000000001881e640"
            "00000000000029c0"
            "01"
            "00000000000000"
            "000000001881e640"
            "0000000000000000"
            "00"
            "00000000000000");
}

TEST_F(DayFiles, WritesAtMidnightAndNewYearGoToTheirOwnDays) {
  const int32_t i = AddVariable("V", "7");
  Perem[i].Archive = true;
  const platform::DateTime times[] = {{2026, 12, 31, 23, 59, 59, 999}, {2027, 1, 1, 0, 0, 0, 0}};
  // 23:59:59.999 and 00:00:00.000 fall in different days, months and years; each write picks its
  // folder from the clock at the moment of the call, and the milliseconds do not show in the time
  // text.
  for (const auto& t : times) {
    clock_.Set(t);
    WriteHistoryRecord("V", i, true, 7);
    WriteArchiveLine();
    WriteRegEvent("V", i, "1", "", false);
  }
  // Each new archiv.csv starts with its own header; the header line ends in CR LF while data lines
  // end in a bare LF.
  const std::string header = "\"" + "Время"_w + "\";\"V\";\r\n";
  EXPECT_EQ(Read(Day("2026/12/31") + "archiv.csv"), header + "23:59:59;7;\n");
  EXPECT_EQ(Read(Day("2027/01/01") + "archiv.csv"), header + "00:00:00;7;\n");
  EXPECT_EQ(Read(Day("2026/12/31") + "reg.txt"), "23:59:59  V" + " Включение "_w + "\n");
  EXPECT_EQ(Read(Day("2027/01/01") + "reg.txt"), "00:00:00  V" + " Включение "_w + "\n");
  // One record in each day's file shows that neither write spilled into the other day.
  EXPECT_EQ(Read(Day("2026/12/31") + "V.dtx").size(), kHistoryRecordSize);
  EXPECT_EQ(Read(Day("2027/01/01") + "V.dtx").size(), kHistoryRecordSize);
}

TEST_F(DayFiles, DayFolderThatCannotBeCreated) {
  const int32_t i = AddVariable("V", "1");
  Perem[i].Archive = true;
  // A plain file named history stands where the day folders must go, so no folder under it can be
  // made.
  program_.dir().Write("history", "a file where the folder belongs");
  // A history record that cannot be written is dropped without an exception, while the archive
  // line and the journal event report the failure as platform::Error.
  EXPECT_NO_THROW(WriteHistoryRecord("V", i, true, 1));
  EXPECT_THROW(WriteArchiveLine(), platform::Error);
  EXPECT_THROW(WriteRegEvent("V", i, "1", "", false), platform::Error);
  EXPECT_THAT(AllFiles(), ::testing::ElementsAre("history"));
}

TEST_F(DayFiles, NameThatIsNotABareFileNameWritesNoHistory) {
  // Names with either path separator, the dot names, the empty name and a name with an embedded
  // NUL (built with an explicit length of 3) must each be refused without an exception.
  const std::string names[] = {"a/b", "../escape", "..", ".", "", "x\\y", std::string("n\0m", 3)};
  for (const auto& name : names) EXPECT_NO_THROW(WriteHistoryRecord(name, 1, true, 1)) << name;
  for (const auto& file : AllFiles()) EXPECT_FALSE(file.ends_with(".dtx")) << file;
  // Had ../escape been joined to the day folder, the file would land one level up, in the month
  // folder.
  EXPECT_FALSE(std::filesystem::exists(program_.dir().path() + "/history/2026/03/escape.dtx"));
}

TEST_F(DayFiles, ArchiveHeaderIsWrittenOncePerFile) {
  const int32_t a = AddVariable("A", "1.5");
  Perem[a].RusName = "P";
  Perem[a].Archive = true;
  // This variable has no Archive flag, so it gets no column.
  AddVariable("skipped", "0");
  const int32_t b = AddVariable("B1", "??");
  Perem[b].Archive = true;
  WriteArchiveLine();
  clock_.Set({2026, 3, 7, 18, 0, 10, 0});
  Perem[a].Value.Set("2");
  // A column added during the day does not renew the header.
  Perem[b].RusName = "Q";
  WriteArchiveLine();
  EXPECT_EQ(Read(Day("2026/03/07") + "archiv.csv"), "\"" + "Время"_w +
                                                        "\";\"P\";\"B1\";\r\n"
                                                        "18:00:00;1.5;??;\n"
                                                        "18:00:10;2;??;\n");
  EXPECT_FALSE(Exists(Day("2026/03/07") + "B1.dtx"));  // the archive writes no history
}

TEST_F(DayFiles, ArchiveValueStaysOneField) {
  // A semicolon would open a new field and CR LF a new line, so the writer turns ; into , and CR
  // and LF each into a space: 1;2\r\n3 becomes "1,2  3".
  const int32_t a = AddVariable("A", "1;2\r\n3");
  Perem[a].Archive = true;
  const int32_t b = AddVariable("B", "4");
  Perem[b].Archive = true;
  WriteArchiveLine();
  const auto lines = platform::SplitLines(Read(Day("2026/03/07") + "archiv.csv"));
  // Two lines, the header and one data line, show that no line break survived in the value.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "18:00:00;1,2  3;4;");
}

TEST_F(DayFiles, ArchiveDisplayNameStaysOneField) {
  const int32_t a = AddVariable("A", "1");
  // The header quotes each name, so a double quote inside becomes a single quote, while the
  // semicolon and the line break are mended as in values.
  Perem[a].RusName = "say \"hi\"; now\r\n";
  Perem[a].Archive = true;
  const int32_t b = AddVariable("B", "2");
  Perem[b].Archive = true;
  WriteArchiveLine();
  const auto lines = platform::SplitLines(Read(Day("2026/03/07") + "archiv.csv"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "\"" + "Время"_w + "\";\"say 'hi', now  \";\"B\";");
}

TEST_F(DayFiles, ChangedValueReachesHistoryAndJournalThroughTheValueBus) {
  // The bus is emptied and RegisterHistorySinks puts the file writers on it, so the record and the
  // journal line can only arrive through the bus.
  value_bus::ResetValueBus();
  RegisterHistorySinks();
  const int32_t i = AddVariable("T1", "20");
  // WriteHistory and LogEvents select the two sinks for this variable; Value_Old equal to the
  // current value makes the update to 1 a real change.
  Perem[i].WriteHistory = true;
  Perem[i].LogEvents = true;
  Value_Old[i].Set("20");
  // From 20 to 1 is a change, so one history record and one journal line with the switching-on
  // word follow; the repeated call sets the same value and adds neither.
  UpdatePeremByIndex("T1", i, "1");
  UpdatePeremByIndex("T1", i, "1");  // unchanged: nothing more
  value_bus::ResetValueBus();
  EXPECT_EQ(Read(Day("2026/03/07") + "T1.dtx").size(), kHistoryRecordSize);
  EXPECT_EQ(Read(Day("2026/03/07") + "reg.txt"), "18:00:00  T1" + " Включение "_w + "\n");
}

TEST_F(DayFiles, JournalWords) {
  // Q1 has a display name and an object title; Q2 has only a title, so its line shows the title
  // followed by the bare name.
  const int32_t i = AddVariable("Q1");
  Perem[i].RusName = "Выключатель"_w;
  Perem[i].ObjectTitle = "КРУ-1"_w;
  const int32_t unnamed = AddVariable("Q2");
  Perem[unnamed].ObjectTitle = "T";
  struct Case {
    int32_t index;
    const char* value;
    std::string text;
    bool text_only;
    std::string line;
  };
  const std::string on = " Включение "_w, off = " Отключение "_w;
  const std::string q1 = "КРУ-1 Выключатель"_w;
  const std::string command = "Команда Включить"_w;
  // Only 1, -1 and True give the on word and only 0 and False the off word; 2, 1.0 or lowercase
  // true give none. Index 0 or 99 names no variable, so title and name are blank and two spaces
  // precede the text. With text_only set, only the given text is written, with each CR or LF
  // turned into a space.
  const Case cases[] = {
      {i, "1", "", false, q1 + on},
      {i, "-1", "", false, q1 + on},
      {i, "True", "", false, q1 + on},
      {i, "0", "", false, q1 + off},
      {i, "False", "", false, q1 + off},
      {i, "2", "", false, q1},
      {i, "1.0", "", false, q1},
      {i, "true", "", false, q1},
      {i, "1", command, false, q1 + " " + command},
      {unnamed, "0", "", false, "T Q2" + off},
      {0, "1", command, false, "  " + command},  // a name that is no variable
      {99, "1", command, false, "  " + command},
      {i, "1", "Пуск"_w, true, "Пуск"_w},
      {i, "1", "", true, ""},
      {i, "1", "two\nlines\r", true, "two lines "},
  };
  for (const Case& c : cases) {
    // The history folder is removed before each case so reg.txt holds only that case's line.
    std::filesystem::remove_all(program_.dir().File("history"));
    // The name argument does not appear in the line: the title and display name are found by the
    // index.
    WriteRegEvent("ignored", c.index, c.value, c.text, c.text_only);
    EXPECT_EQ(Read(Day("2026/03/07") + "reg.txt"), "18:00:00 " + c.line + "\n")
        << c.index << " " << c.value << " " << c.text;
  }
}

TEST_F(DayFiles, ConcurrentWritersNeverTearALineOrARecord) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 300;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int n = 0; n < kCalls; ++n) {
        // Each journal line is over 200 bytes, so an interleaved write would show as a broken
        // line.
        WriteRegEvent("", 0, "", "writer " + std::to_string(t) + std::string(200, 'x'), true);
        // The value t * 1000 + n is distinct for every call because n stays below 300: thread 3,
        // call 17 writes 3017 and no other call does.
        WriteHistoryRecord("H", 0, true, t * 1000 + n);
      }
    });
  }
  for (auto& w : writers) w.join();

  const auto lines = platform::SplitLines(Read(Day("2026/03/07") + "reg.txt"));
  // Exactly 2400 lines, each whole, show that no write was lost, merged or split.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kCalls));
  for (const auto& line : lines)
    ASSERT_THAT(line, ::testing::MatchesRegex("18:00:00 writer [0-7]x{200}"));

  const std::string records = Read(Day("2026/03/07") + "H.dtx");
  ASSERT_EQ(records.size(), kHistoryRecordSize * kThreads * kCalls);
  std::set<double> values;
  // A record read at a wrong offset would show a valid byte other than 1 or a value no call wrote.
  for (size_t at = 0; at < records.size(); at += kHistoryRecordSize) {
    double value = 0;
    std::memcpy(&value, records.data() + at + 8, sizeof value);
    ASSERT_EQ(records[at + 16], 1);
    values.insert(value);
  }
  // 2400 distinct values among 2400 records mean each call's record appears exactly once.
  EXPECT_EQ(values.size(), static_cast<size_t>(kThreads * kCalls));
}

// The service tick with its real steps: the alarm scan every second and an
// archive line when its period is due; a failing archive is logged and the
// next tick still runs.
class TickWithDayFiles : public DayFiles {
 protected:
  // The current steps are saved and replaced by the real defaults, and the alarm table is rebuilt
  // before any variable is added.
  TickWithDayFiles() {
    saved_ = Steps();
    Steps() = DefaultServiceSteps();
    BuildAlarmTable();  // no alarms left over from another test
  }
  // Restores the saved steps and clears ArchiveEnabled, so later tests see neither the default
  // steps nor a running archive.
  ~TickWithDayFiles() override {
    Steps() = saved_;
    ArchiveEnabled = false;
  }
  ServiceSteps saved_;
};

TEST_F(TickWithDayFiles, TickWritesArchiveAndAlarmList) {
  // 95 lies above both upper limits, 80 and 90, so the alarm scan has an entry for T.
  const int32_t i = AddVariable("T", "95");
  Perem[i].Archive = true;
  Perem[i].UpperWarningLimit = 80;
  Perem[i].UpperAlarmLimit = 90;
  Perem[i].LowerWarningLimit = 10;
  CheckArchiveEnabled();
  ArchivePeriodUnit = 0;
  ArchivePeriod = 10;
  Steps().BuildAlarmTable();
  // With unit 0 and period 10, the ticks at seconds 0 to 11 give archive lines at 18:00:00 and
  // 18:00:10 only.
  for (int second = 0; second < 12; ++second) {
    clock_.Set({2026, 3, 7, 18, 0, second, 0});
    ServiceTickOnce();
  }
  EXPECT_EQ(Read(Day("2026/03/07") + "archiv.csv"),
            "\"" + "Время"_w + "\";\"T\";\r\n18:00:00;95;\n18:00:10;95;\n");
  ASSERT_NE(AlarmsJson(), nullptr);
  EXPECT_THAT(*AlarmsJson(), ::testing::Contains("   \"importance\": 10,"));
  // An empty service log shows that no tick step failed.
  EXPECT_EQ(Read("log_service.txt"), "");
}

TEST_F(TickWithDayFiles, FailingArchiveIsLoggedAndTheNextTickRuns) {
  const int32_t i = AddVariable("T", "1");
  Perem[i].Archive = true;
  CheckArchiveEnabled();
  ArchivePeriod = 1;
  // An empty file named history blocks the day folder, so the archive step of the first tick
  // fails.
  program_.dir().Write("history", "");
  ServiceTickOnce();
  // With the blocker gone and the clock one second on, the second tick writes the archive the
  // first could not.
  std::filesystem::remove(program_.dir().File("history"));
  clock_.Set({2026, 3, 7, 18, 0, 1, 0});
  ServiceTickOnce();
  // The log line starts with day, month and two-digit year without padding, then the time and the
  // failing step.
  EXPECT_THAT(Read("log_service.txt"),
              ::testing::StartsWith("7-3-26 18:00:00 " + "Ошибка ServiceTickStep "_w));
  // Only the first tick logged; the second ran without an error.
  EXPECT_EQ(platform::SplitLines(Read("log_service.txt")).size(), 1u);
  EXPECT_TRUE(Exists(Day("2026/03/07") + "archiv.csv"));
}

}  // namespace
