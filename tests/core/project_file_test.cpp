/*
 * Tests the loader of the main.gpr project file, its check that reads a file without applying it,
 * and the reading of cnf.ini. Projects are built row by row from a ProjectDesc with BuildProject,
 * then cut, edited or shortened before loading. A row can span several lines, so FirstLineOf(row)
 * + nth + 1 gives the one-based file line of a value. After a load, CaptureLoadedProject turns the
 * global tables back into a description, and two DescribeProject texts are compared. A non-number
 * up to the alarm types throws ConvertError and stops the start. A later non-number, or a file
 * that ends early, stops the loading with one log line. Counts beyond a table's room are cut, and
 * the rows after them are still read in place.
 */
#include "core/project_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/perem.h"
#include "platform/errors.h"
#include "tests/support/allocation_meter.h"
#include "tests/support/project_builder.h"
#include "tests/support/temp_dir.h"

using core::cmDialog;
using core::FindPeremIndex;
using core::IecK;
using core::IecLogOn;
using core::IecOn;
using core::IecT0;
using core::IecT1;
using core::IecT2;
using core::IecT3;
using core::IecTsNoTime;
using core::IecW;
using core::IpFilterOn;
using core::itSingle;
using core::kPeremCapacity;
using core::kProjectListRoom;
using core::kRazrIPCapacity;
using core::kSchemeLinesRoom;
using core::kUserPagesRoom;
using core::LoadProjectFile;
using core::MBConnCoil;
using core::MBConnCoilCount;
using core::MBConnTIT;
using core::MBConnTS;
using core::MBConnTSCount;
using core::MBTcpOn1;
using core::ObjectContextOn;
using core::OpcUaClientCount;
using core::OpcUaServerEnabled;
using core::Perem;
using core::PeremCount;
using core::pkModbusWrite;
using core::pkOpcUaClient;
using core::pkPlain;
using core::pkPolled;
using core::PollLogEnabled;
using core::RazrIP;
using core::RazrIPCount;
using core::ReadSettingsIni;
using core::ResetGlobalTables;
using core::rfFloat32;
using core::rfInt16;
using core::RtuPort1Device;
using core::RtuPort1On;
using core::RtuPort1Parity;
using core::RtuPort2On;
using core::SchemeCount;
using core::Schemes;
using core::StationAddress;
using core::stNone;
using core::stRegisters;
using core::TList_schemes;
using core::Tx2Config;
using core::UserSchemes;
using core::WebPassword;
using core::WebServOn;
using core::WebServPort;
using core::WebUserCount;
using core::WebUsers;

namespace {

using testing_support::BuildProject;
using testing_support::CaptureLoadedProject;
using testing_support::DescribeProject;
using testing_support::NamedVar;
using testing_support::ProjectDesc;
using testing_support::ProjectLines;
using testing_support::VarDesc;

// Two variables, every list with two entries and every setting away from its
// initial value, in the form the loader gives back (no value it replaces).
ProjectDesc RichProject() {
  // Every value differs from what a reset table holds, so a field the loader drops, moves or
  // leaves unread shows as a difference in the description.
  ProjectDesc d;
  for (int i = 1; i <= 2; ++i) {
    VarDesc v = NamedVar("var" + std::to_string(i));
    Tx2Config& c = v.cfg;
    v.value = std::to_string(i * 10);
    c.Kind = i == 1 ? pkPolled : pkModbusWrite;
    c.Source = "dev" + std::to_string(i);
    c.Item = "tag" + std::to_string(i);
    // Key and Formula get the same text because the file holds one text for both; the
    // key-is-formula case below shows that replacing it sets both.
    c.Key = c.Formula = "x+" + std::to_string(i);
    c.RusName = "rus" + std::to_string(i);
    c.ObjectTitle = "title" + std::to_string(i);
    // PublishMode 1 and 2 lie in the range the loader keeps: 4 and -1 are read back as 0 while 3
    // is kept.
    c.PublishMode = i;
    c.Discrete = c.LogEvents = c.WriteHistory = c.Archive = true;
    c.SlaveAddress = 100 + i;
    c.SlaveTable = stRegisters;
    c.RegFormat = rfFloat32;
    c.IecType = itSingle;
    c.ControlMode = cmDialog;
    c.UpperAlarmLimit = 90 + i;
    c.LowerAlarmLimit = -i;
    c.DiscreteImportance = 2;
    c.ExtraInt[5] = 500 + i;
    c.ExtraReal[2] = 0.25 * i;
    c.ExtraStr[3] = "s" + std::to_string(i);
    c.ExtraFlag1 = c.ExtraFlag2 = true;
    d.vars.push_back(v);
  }
  d.coils = {{"var1", "", 1, 0, 0, 0, 0, false}, {"var2", "", 2, 0, 0, 0, 0, false}};
  d.ts = {{"var1", "n2a", 11, 0, 21, 0, 1, true}, {"var2", "n2b", 12, 0, 22, 0, 2, false}};
  d.tit = {{"var1", "", 31, 0, 41, 5, 0, false}, {"var2", "", 32, 0, 42, 6, 0, true}};
  d.clients = {{"10.0.0.1", "a"}, {"10.0.0.2", "b"}};
  d.users = {{"u1", "p1", "User One", {"boiler"}, true, false},
             {"u2", "p2", "User Two", {}, false, true}};
  TList_schemes scheme;
  scheme.Name = "boiler";
  scheme.Title = "Boiler";
  scheme.Svg = {"<svg>", "</svg>"};
  scheme.Hidden = true;
  scheme.Prims = {{"e1", "fill", "m", "p", "var1>1", 1}};
  scheme.Background = "#101010";
  // The second scheme differs in name and background, so swapped or merged schemes show in the
  // comparison.
  d.schemes = {scheme, scheme};
  d.schemes[1].Name = "second";
  d.schemes[1].Background = "#202020";
  d.pages = {{"journal", "Journal", 1, false}, {"values", "Values", 2, true}};
  d.ua_clients = {{"plc", "opc.tcp://h:4840", "user", "pass", true}};
  testing_support::ProjectSettings& s = d.settings;
  s.StationAddress = 5;
  s.RtuPort1On = s.RtuPort2On = true;
  s.RtuPort1Device = "/dev/ttyS0";
  s.RtuPort2Device = "/dev/ttyS1";
  s.RtuPort1Baud = "9600";
  s.RtuPort2Baud = 19200;
  s.RtuPort1Parity = "None";
  s.RtuPort2Parity = "Even";
  s.MBTcpOn1 = s.MBTcpOn2 = s.MBTcpRtu1 = s.MBTcpRtu2 = true;
  s.MBTcpPort1 = 1502;
  s.MBTcpPort2 = 1503;
  s.Link1Enabled = s.Link2Enabled = s.Link3Enabled = true;
  s.Link1Host = "h1";
  s.Link2Host = "h2";
  s.Link3Host = "h3";
  s.Link1Port = 1;
  s.Link2Port = 2;
  s.Link3Port = 3;
  s.IpFilterOn = s.IecOn = s.IecLogOn = s.IecHexLog = s.IecTsNoTime = s.IecTitNoTime = true;
  s.IecPort = 2404;
  s.IecK = 20;
  s.IecW = 10;
  s.IecT0 = 40;
  s.IecT1 = 41;
  s.IecT2 = 42;
  s.IecT3 = 43;
  s.WebServOn = s.WebServMainOn = true;
  s.WebServPort = 8081;
  s.WebServMainPort = 8080;
  s.WebPassword = "site";
  s.ArchivePeriodUnit = 2;
  s.ArchivePeriod = 3;
  s.OpcUaServerEnabled = s.OpcUaServerWritable = s.OpcUaNoAnonymous = true;
  s.OpcUaServerPort = 4840;
  s.OpcUaServerUser = "ua";
  s.OpcUaServerPassword = "uapass";
  s.ObjectContextOn = true;
  return d;
}

class ProjectFileTest : public ::testing::Test {
 protected:
  void Load(const ProjectLines& lines) { Load(lines.Text()); }
  // Both forms write the bytes to main.gpr in the program directory and call LoadProjectFile,
  // which reads it from there.
  void Load(const std::string& bytes) {
    program_.dir().Write("main.gpr", bytes);
    LoadProjectFile();
  }
  std::string Log() const { return program_.dir().Read("log_service.txt"); }

  testing_support::ProgramDirFixture program_;
};

TEST_F(ProjectFileTest, BuilderProjectComesBackWhole) {
  // The project is loaded once without and once with two entries in the lists nothing uses; the
  // tables are reset each time because the loader works on globals.
  for (const int unused_entries : {0, 2}) {
    ResetGlobalTables();
    ProjectDesc d = RichProject();
    d.unused_entries = unused_entries;  // lists nothing uses are read past
    Load(BuildProject(d));
    EXPECT_EQ(DescribeProject(CaptureLoadedProject()), DescribeProject(d)) << unused_entries;
  }
}

TEST_F(ProjectFileTest, MissingFileLoadsNothing) {
  // A count left from before must be cleared even when there is no file to read.
  PeremCount = 7;
  LoadProjectFile();
  EXPECT_EQ(PeremCount, 0);
  EXPECT_EQ(FindPeremIndex(""), 0);
  EXPECT_EQ(DescribeProject(CaptureLoadedProject()), DescribeProject(ProjectDesc{}));
}

// ---- A file that ends early: the missing values read as 0 or empty ---------

struct CutCase {
  int row;  // the file ends right before this row
  std::function<void()> check;
};

// The block after the RevUruri marker was not read: its first timer and the scheme count stay 0,
// and each variable keeps the reset slave table and address.
void ExpectNoBlock() {
  EXPECT_EQ(IecT0, 0);
  EXPECT_EQ(SchemeCount, 0);
  for (int32_t i = 1; i <= PeremCount; ++i) {
    EXPECT_EQ(Perem[i].SlaveTable, stNone);
    EXPECT_EQ(Perem[i].SlaveAddress, -1);
  }
}

// W of 8 and K of 12 are what the loader puts in place of a window value read as 0, or as 1 in the
// replacement cases below.
void ExpectDefaultWindow() {
  EXPECT_EQ(IecW, 8);
  EXPECT_EQ(IecK, 12);
}

const std::vector<CutCase>& CutCases() {
  // The rows are in file order; each check shows what was read up to the cut and what stayed zero
  // or empty.
  static const std::vector<CutCase> cases = {
      {11,
       [] {
         // Cut before row 11, the variable count 2 has been read but no variable rows, so both
         // slots exist with empty names.
         EXPECT_EQ(PeremCount, 2);
         EXPECT_EQ(Perem[1].Name, "");
         EXPECT_EQ(StationAddress, 0);
         ExpectDefaultWindow();
         ExpectNoBlock();
       }},
      {12,
       [] {
         EXPECT_EQ(Perem[2].Name, "var2");
         EXPECT_EQ(FindPeremIndex("var2"), 2);
         EXPECT_EQ(RtuPort1Device, "");
         ExpectDefaultWindow();
         ExpectNoBlock();
       }},
      {27,
       [] {
         // Cut before row 27, the coil list is whole but the TS entries behind their count are
         // not.
         EXPECT_EQ(MBConnCoilCount, 2);
         EXPECT_EQ(MBConnCoil[2].Name, "var2");
         EXPECT_EQ(MBConnTSCount, 2);  // the count was read; its entries are empty
         EXPECT_EQ(MBConnTS[1].Name, "");
         EXPECT_EQ(Perem[1].RusName, "var1");  // no display name read: the name stands in
         ExpectDefaultWindow();
         ExpectNoBlock();
       }},
      {45,
       [] {
         EXPECT_TRUE(ObjectContextOn);
         EXPECT_FALSE(WebServOn);
         ExpectDefaultWindow();
         ExpectNoBlock();
       }},
      {60,
       [] {
         // The window values were read (IecW is 10), but the block still was not.
         EXPECT_TRUE(IecTsNoTime);
         EXPECT_EQ(IecW, 10);
         ExpectNoBlock();
       }},
      {61,
       [] {
         // The marker is there and nothing after it: the block reads zeros.
         EXPECT_EQ(Perem[1].SlaveTable, 0);
         // A read 0 stays 0 for slave table and address and gives rfInt16 for the format, but each
         // of the four timers takes its default: 30, 15, 10 and 20.
         EXPECT_EQ(Perem[1].SlaveAddress, 0);
         EXPECT_EQ(Perem[1].RegFormat, rfInt16);
         EXPECT_EQ(IecT0, 30);
         EXPECT_EQ(IecT1, 15);
         EXPECT_EQ(IecT2, 10);
         EXPECT_EQ(IecT3, 20);
         EXPECT_EQ(SchemeCount, 0);
         EXPECT_EQ(WebPassword, "");
       }},
      {82,
       [] {
         // The user rows were read before the cut; the alarm limits and the OPC UA server flag
         // come later and stay at zero.
         EXPECT_EQ(WebUserCount, 2);
         EXPECT_EQ(WebUsers[2].Password, "p2");
         EXPECT_FALSE(WebUsers[2].CanKvitir);
         EXPECT_EQ(Perem[1].UpperAlarmLimit, 0);
         EXPECT_FALSE(OpcUaServerEnabled);
         EXPECT_EQ(IecT3, 20);
       }},
      {94,
       [] {
         EXPECT_EQ(IecT0, 40);
         EXPECT_EQ(Schemes[1].Background, "#FFFFFF");  // an empty text
         EXPECT_EQ(Schemes[2].Background, "#FFFFFF");
         EXPECT_EQ(WebPassword, "");
         EXPECT_FALSE(MBConnTS[1].NoIec);
       }},
      {98,
       [] {
         // Only the unused last row is missing, and the loaded project still equals the whole one.
         ProjectDesc d = RichProject();
         EXPECT_EQ(DescribeProject(CaptureLoadedProject()), DescribeProject(d));
       }},
  };
  return cases;
}

TEST_F(ProjectFileTest, FileEndingEarlyReadsTheRestAsZeroOrEmpty) {
  // Each cut must load without an exception; SCOPED_TRACE names the row on a failure.
  for (const auto& c : CutCases()) {
    SCOPED_TRACE("cut before row " + std::to_string(c.row));
    ResetGlobalTables();
    EXPECT_NO_THROW(Load(BuildProject(RichProject()).CutBefore(c.row)));
    c.check();
  }
}

// ---- A non-number in a number position -------------------------------------

TEST_F(ProjectFileTest, NonNumberUpToTheAlarmTypesEndsTheStart) {
  struct Case {
    int row;
    size_t nth;
  };
  ProjectDesc d = RichProject();
  d.unused_entries = 1;
  for (const Case c : {Case{1, 0}, Case{7, 3}, Case{10, 0}, Case{11, 0}, Case{11, 9}, Case{12, 0},
                       Case{14, 1}, Case{19, 4}}) {
    SCOPED_TRACE("row " + std::to_string(c.row));
    ResetGlobalTables();
    // Rows 11 and 12 get a line whose third number is bad; elsewhere the bad text replaces the
    // value whole.
    const std::string bad = c.row == 11 || c.row == 12 ? "1 2 secret-3" : "secret-3";
    try {
      Load(BuildProject(d).Replace(c.row, c.nth, bad));
      // Reaching this line means the load did not throw, which every one of these rows must do.
      ADD_FAILURE() << "no failure";
    } catch (const platform::ConvertError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("main.gpr line "), std::string::npos) << what;
      // The error names the file and line but must not repeat the bad text from the file.
      EXPECT_EQ(what.find("secret"), std::string::npos) << "the bad text is not repeated";
    }
  }
}

TEST_F(ProjectFileTest, NonNumberAfterTheAlarmTypesEndsTheLoadingWhereItStands) {
  struct Case {
    int row;
    size_t nth;
    std::function<void()> check;
  };
  // After the alarm types a bad number neither throws nor undoes what was read: values before the
  // stop are kept, and later ones stay at their reset values.
  const std::vector<Case> cases = {
      {21, 0,
       [] {
         EXPECT_EQ(RtuPort1Parity, "None");
         EXPECT_EQ(StationAddress, 0);
         EXPECT_FALSE(RtuPort1On);
         EXPECT_EQ(MBConnTSCount, 0);
         EXPECT_EQ(IecW, 0);  // never reached, so never replaced either
         EXPECT_EQ(PeremCount, 2);
       }},
      {47, 1,
       [] {
         EXPECT_EQ(WebServPort, 8081);
         EXPECT_EQ(IecW, 10);
         EXPECT_EQ(IecK, 0);
         EXPECT_FALSE(IpFilterOn);
       }},
      {61, 5,
       [] {
         EXPECT_EQ(Perem[1].IecType, itSingle);
         EXPECT_EQ(Perem[2].SlaveAddress, -1);
         EXPECT_FALSE(RtuPort2On);
       }},
      {92, 2,
       [] {
         EXPECT_EQ(IecT0, 40);
         EXPECT_EQ(IecT1, 41);
         EXPECT_EQ(IecT2, 0);
         EXPECT_EQ(IecT3, 0);
         EXPECT_FALSE(IecLogOn);
         EXPECT_EQ(WebPassword, "");
         EXPECT_EQ(Schemes[1].Background, "");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("row " + std::to_string(c.row));
    ResetGlobalTables();
    ProjectLines file = BuildProject(RichProject());
    EXPECT_NO_THROW(Load(file.Replace(c.row, c.nth, "x1")));
    c.check();
    // The loading stops there and the caller sees no failure; the one sign
    // of it is a log line with the file and the line.
    const size_t line = file.FirstLineOf(c.row) + c.nth + 1;
    EXPECT_TRUE(Log().ends_with("main.gpr line " + std::to_string(line) +
                                ": a number was expected; the loading stopped there\n"))
        << Log();
  }
}

// ---- Where a loading stops, and the check of a file from outside ------------

struct StopCase {
  const char* what;
  std::string text;
  int line;  // 0: the reader reaches the last value
  const char* reason;
};

std::vector<StopCase> StopCases() {
  const ProjectLines file = BuildProject(RichProject());
  // The whole file uses CR LF line ends, which the cut inside the users' row relies on to find a
  // line's end.
  const std::string whole = file.Text("\r\n");
  const auto line_of = [&](int row, size_t nth = 0) {
    return static_cast<int>(file.FirstLineOf(row) + nth + 1);
  };
  const int lines = static_cast<int>(file.lines().size());
  // Three copies are needed because Replace changes a ProjectLines in place as well as returning
  // it.
  ProjectLines bad_number = file;
  ProjectLines bad_marker = file;
  ProjectLines bad_header = file;
  // Cut inside a line, as "head -c" does: the last line is a piece of a text.
  const std::string cut_in_users = whole.substr(0, whole.find("\r\n", whole.find("User One")) - 3);
  // A line of 0 means the text loads to its last value: more text after it, or a missing final
  // line end, does not count as a stop.
  return {
      {"the whole file", whole, 0, ""},
      {"more after the last value", whole + "something else\r\n", 0, ""},
      {"without a line end at the end", whole.substr(0, whole.size() - 2), 0, ""},
      {"a word for the TS count", bad_number.Replace(24, 1, "x").Text("\r\n"), line_of(24, 1),
       "a number was expected"},
      {"a word for an IEC-104 timer", file.CutBefore(93).Text() + "a\n", line_of(93),
       "a number was expected"},
      {"no marker", bad_marker.Replace(60, 0, "revururi").Text(), line_of(60),
       "the line \"RevUruri\" was expected"},
      {"cut before the HMI users", file.CutBefore(80).Text(), line_of(80),
       "the file ends before its last value"},
      {"cut inside a user's name", cut_in_users, line_of(81, 2),
       "the file ends before its last value"},
      {"cut inside the variables", file.CutBefore(11).Text(), line_of(11),
       "the file ends before its last value"},
      {"cut before the unused last row", file.CutBefore(98).Text(), lines,
       "the file ends before its last value"},
      {"an empty file", "", 1, "the file ends before its last value"},
      {"a word for the variable count", bad_header.Replace(10, 0, "x").Text(), line_of(10),
       "a number was expected"},
  };
}

TEST_F(ProjectFileTest, ALoadingThatStopsEarlyLogsOneLineWithWhereAndWhy) {
  for (const StopCase& c : StopCases()) {
    SCOPED_TRACE(c.what);
    // A bad variable count throws and ends the start, so it leaves no stop line to compare; the
    // check test below still covers it.
    if (std::string(c.what) == "a word for the variable count") continue;  // ends the start
    ResetGlobalTables();
    const std::string before = Log();
    Load(c.text);
    // Only the text this load added is examined, since the log grows across the cases.
    const std::string added = Log().substr(before.size());
    if (c.line == 0) {
      EXPECT_EQ(added, "");
      continue;
    }
    // The log line starts with a date and a time, each ended by a space, so the message begins
    // after the second space.
    EXPECT_EQ(added.substr(added.find(' ', added.find(' ') + 1) + 1),  // after date and time
              "main.gpr line " + std::to_string(c.line) + ": " + c.reason +
                  "; the loading stopped there\n");
  }
}

TEST_F(ProjectFileTest, ACheckFindsWhereALoadingWouldStop) {
  for (const StopCase& c : StopCases()) {
    SCOPED_TRACE(c.what);
    // CheckProjectText gives an empty result when the text reads to its last value; otherwise it
    // gives the line and reason where a load would stop.
    const auto stop = core::CheckProjectText(c.text);
    if (c.line == 0) {
      // The text after << is only built when the expectation fails, that is when stop holds a
      // value, so stop-> is never reached on an empty result.
      EXPECT_FALSE(stop) << stop->line << " " << stop->reason;
      continue;
    }
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->line, c.line);
    EXPECT_EQ(stop->reason, c.reason);
    // DescribeStop gives the message without the "the loading stopped there" tail that a load adds
    // to the log.
    EXPECT_EQ(core::DescribeStop(*stop),
              "main.gpr line " + std::to_string(c.line) + ": " + c.reason);
  }
}

// The service runs on the tables it loaded while a file from outside is
// tried: no table, count or setting changes, and nothing is logged.
TEST_F(ProjectFileTest, ACheckKeepsNothingOfTheFileItReads) {
  Load(BuildProject(RichProject()));
  const std::string loaded = DescribeProject(CaptureLoadedProject());
  const std::string log = Log();
  ProjectDesc other = RichProject();
  other.vars.push_back(NamedVar("var3"));
  // Every variable gets a changed value, name, display name and slave address, and every list gets
  // one more entry, so any piece kept by the check would alter the description.
  for (auto& v : other.vars) {
    v.value += "0";
    v.cfg.Name += "x";
    v.cfg.RusName += "x";
    v.cfg.SlaveAddress += 7;
  }
  other.users.push_back({"u3", "p3", "User Three", {}, true, true});
  other.clients.push_back({"10.0.0.3", "c"});
  other.schemes.push_back(other.schemes[0]);
  other.pages.push_back(other.pages[0]);
  other.ua_clients.push_back(other.ua_clients[0]);
  other.coils.push_back(other.coils[0]);
  other.ts.push_back(other.ts[0]);
  other.tit.push_back(other.tit[0]);
  testing_support::ProjectSettings& s = other.settings;
  s.StationAddress = 6;
  s.RtuPort1On = s.RtuPort2On = s.MBTcpOn1 = s.MBTcpOn2 = false;
  s.RtuPort1Device = s.RtuPort2Device = s.Link1Host = s.Link2Host = s.Link3Host = "other";
  s.MBTcpPort1 = s.MBTcpPort2 = s.Link1Port = s.Link2Port = s.Link3Port = 9;
  s.IpFilterOn = s.IecOn = s.IecLogOn = s.IecHexLog = s.IecTsNoTime = s.IecTitNoTime = false;
  s.IecPort = s.IecK = s.IecW = s.IecT0 = s.IecT1 = s.IecT2 = s.IecT3 = 1;
  s.WebServOn = s.WebServMainOn = s.OpcUaServerEnabled = s.ObjectContextOn = false;
  s.WebServPort = s.WebServMainPort = s.OpcUaServerPort = 1;
  s.WebPassword = s.OpcUaServerUser = s.OpcUaServerPassword = "other";
  s.ArchivePeriodUnit = s.ArchivePeriod = 1;
  // A page list longer than kUserPagesRoom would make a load log a skip line; the check must not
  // log it.
  const std::string long_list = std::string(kUserPagesRoom + 5, ',');
  ProjectLines beyond_room = BuildProject(other);
  beyond_room.Replace(81, 3, long_list);
  // Besides the whole file, the texts would make a load cut a list, stop at an early end and stop
  // at a bad number; none of this may touch the tables or the log.
  for (const std::string& text :
       {BuildProject(other).Text(), beyond_room.Text(), BuildProject(other).CutBefore(70).Text(),
        ProjectLines(BuildProject(other)).Replace(47, 0, "x").Text()}) {
    (void)core::CheckProjectText(text);
    EXPECT_EQ(DescribeProject(CaptureLoadedProject()), loaded);
    EXPECT_EQ(Log(), log);
  }
}

TEST_F(ProjectFileTest, WithoutTheExactMarkerTheBlockIsSkipped) {
  // The marker must match exactly: a different case, a blank before or after, a tab, an empty line
  // and a control byte each make it a miss.
  for (const char* marker :
       {"revururi", "RevUruri ", " RevUruri", "RevUruri\t", "", "RevUruri\x01"}) {
    SCOPED_TRACE(marker);
    ResetGlobalTables();
    Load(BuildProject(RichProject()).Replace(60, 0, marker));
    // Values before the marker are read and the block is skipped; RtuPort2On, set in the project,
    // stays false, so that flag is read inside the block.
    EXPECT_EQ(IecW, 10);
    EXPECT_TRUE(IecTsNoTime);
    ExpectNoBlock();
    EXPECT_FALSE(RtuPort2On);
  }
  ResetGlobalTables();
  ProjectDesc d = RichProject();
  // Without a marker row, window values read as 0 are still replaced by 8 and 12.
  d.settings.IecW = d.settings.IecK = 0;
  d.block_marker = false;
  Load(BuildProject(d));
  ExpectDefaultWindow();
  ExpectNoBlock();
}

// ---- Values the loader replaces ---------------------------------------------

TEST_F(ProjectFileTest, ReplacesTheValuesItIsToldTo) {
  struct Case {
    std::string name;
    int row;
    size_t nth;
    std::string text;
    std::function<void()> check;
  };
  // Row 11 starts with a line of numbers whose ninth is the publish mode, so these texts change
  // only that value.
  const std::string zeros8 = "0 0 0 0 0 0 0 0 ";
  const std::string zeros8_tail = " 0 0 0 0 0 0 0 0";
  // Here publish mode keeps 0 to 3, and a kind outside 0 to 255 becomes plain. A boolean reads
  // false for 2 or -1. W and K of 1 and timers of 1 or less take their defaults. A background of 0
  // or empty becomes #FFFFFF, while 00 and " 0" stay.
  const std::vector<Case> cases = {
      {"publish 4", 11, 0, zeros8 + "4" + zeros8_tail, [] { EXPECT_EQ(Perem[1].PublishMode, 0); }},
      {"publish -1", 11, 0, zeros8 + "-1" + zeros8_tail,
       [] { EXPECT_EQ(Perem[1].PublishMode, 0); }},
      {"publish 3", 11, 0, zeros8 + "3" + zeros8_tail, [] { EXPECT_EQ(Perem[1].PublishMode, 3); }},
      {"kind 300", 11, 9, "0 0 300", [] { EXPECT_EQ(Perem[1].Kind, pkPlain); }},
      {"kind -1", 11, 9, "0 0 -1", [] { EXPECT_EQ(Perem[1].Kind, pkPlain); }},
      {"kind 255", 11, 9, "0 0 255", [] { EXPECT_EQ(Perem[1].Kind, 255); }},
      {"kind 124", 11, 9, "7 8 124 rest",
       [] {
         EXPECT_EQ(Perem[1].Kind, pkOpcUaClient);
         EXPECT_EQ(Perem[1].Fon.Style, 7);
         EXPECT_EQ(Perem[1].ExtraInt[16], 8);
       }},
      {"flag1 2 keeps", 11, 2, "2", [] { EXPECT_TRUE(Perem[1].ExtraFlag1); }},
      {"flag1 0 clears", 11, 2, "0", [] { EXPECT_FALSE(Perem[1].ExtraFlag1); }},
      {"boolean 2", 34, 0, "2", [] { EXPECT_FALSE(IecOn); }},
      {"boolean -1", 34, 0, "-1", [] { EXPECT_FALSE(IecOn); }},
      {"reg format 0", 61, 3, "0", [] { EXPECT_EQ(Perem[1].RegFormat, rfInt16); }},
      {"reg format 6", 61, 3, "6", [] { EXPECT_EQ(Perem[1].RegFormat, 6); }},
      {"w 1", 47, 0, "1", [] { EXPECT_EQ(IecW, 8); }},
      {"w 2", 47, 0, "2", [] { EXPECT_EQ(IecW, 2); }},
      {"k 1", 47, 1, "1", [] { EXPECT_EQ(IecK, 12); }},
      {"t0 1", 92, 0, "1", [] { EXPECT_EQ(IecT0, 30); }},
      {"t1 0", 92, 1, "0", [] { EXPECT_EQ(IecT1, 15); }},
      {"t2 -4", 92, 2, "-4", [] { EXPECT_EQ(IecT2, 10); }},
      {"t3 2", 92, 3, "2", [] { EXPECT_EQ(IecT3, 2); }},
      {"background 0", 94, 0, "0", [] { EXPECT_EQ(Schemes[1].Background, "#FFFFFF"); }},
      {"background empty", 94, 0, "", [] { EXPECT_EQ(Schemes[1].Background, "#FFFFFF"); }},
      {"background 00", 94, 0, "00", [] { EXPECT_EQ(Schemes[1].Background, "00"); }},
      {"background blank 0", 94, 0, " 0", [] { EXPECT_EQ(Schemes[1].Background, " 0"); }},
      {"page title", 73, 1, "second value", [] { EXPECT_EQ(UserSchemes[1].Title, "Journal"); }},
      {"key is formula", 11, 8, "a*b",
       [] {
         EXPECT_EQ(Perem[1].Key, "a*b");
         EXPECT_EQ(Perem[1].Formula, "a*b");
       }},
      {"value keeps blanks", 11, 1, " 12,5 x ",
       [] { EXPECT_EQ(Perem[1].Value.Get(), " 12,5 x "); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetGlobalTables();
    // ExtraFlag1 starts true, so the flag cases show that a 2 in the file leaves it as it was
    // while a 0 clears it.
    Perem[1].ExtraFlag1 = true;  // as a value from before the loading
    Load(BuildProject(RichProject()).Replace(c.row, c.nth, c.text));
    c.check();
    EXPECT_EQ(WebPassword, "site") << "the rest stays in place";
  }
}

TEST_F(ProjectFileTest, KeepsWindows1251BytesAsTheyAre) {
  std::string bytes;
  // Every byte from 0x80 to 0xFF, plus 0x01 and 0x7F, with CR LF line ends, must come back
  // unchanged in the name, the name lookup and the password.
  for (int b = 0x80; b <= 0xFF; ++b) bytes += static_cast<char>(b);
  bytes += std::string("\x01\x7F", 2);
  ProjectDesc d = RichProject();
  d.vars[0].cfg.Name = bytes;
  d.vars[0].cfg.RusName = "\xD2\xE5\xEC\xEF";  // "Темп"
  d.settings.WebPassword = bytes;
  Load(BuildProject(d).Text("\r\n"));
  EXPECT_EQ(Perem[1].Name, bytes);
  EXPECT_EQ(FindPeremIndex(bytes), 1);
  EXPECT_EQ(Perem[1].RusName, "\xD2\xE5\xEC\xEF");
  EXPECT_EQ(WebPassword, bytes);
}

TEST_F(ProjectFileTest, StringListsUseCommaText) {
  ProjectDesc d = RichProject();
  d.users[0].Pages = {"a b", "c,d", "e\"f", "g"};
  // Quoted items keep blanks and commas and a doubled quote becomes one; blanks around an item are
  // dropped and a trailing comma adds an empty last item.
  Load(BuildProject(d).Replace(69, 0, R"( "x y" , z,"q""r",)"));
  EXPECT_EQ(WebUsers[1].Pages, (std::vector<std::string>{"a b", "c,d", "e\"f", "g"}));
  EXPECT_EQ(Schemes[1].Svg, (std::vector<std::string>{"x y", "z", "q\"r", ""}));
}

// Mended: every item of a comma list cost a whole text, so a line of 52 MB of
// commas held 2.2 GB for the service's life.
TEST_F(ProjectFileTest, CommaListsBeyondTheirRoomAreCutAndLaterRowsStayInPlace) {
  ProjectDesc d = RichProject();
  d.users[0].Pages.clear();
  // One page past kUserPagesRoom and five drawing lines past kSchemeLinesRoom; the expected
  // project keeps only as many as the room.
  for (size_t i = 1; i <= kUserPagesRoom + 1; ++i)
    d.users[0].Pages.push_back("p" + std::to_string(i));
  d.schemes[0].Svg.assign(kSchemeLinesRoom + 5, "l");
  ProjectDesc want = d;
  want.users[0].Pages.pop_back();
  want.schemes[0].Svg.resize(kSchemeLinesRoom);
  Load(BuildProject(d));
  EXPECT_EQ(DescribeProject(CaptureLoadedProject()), DescribeProject(want));
  const std::string log = Log();
  // Each cut list leaves one log line naming its room: 30000 pages and 100000 scheme lines.
  EXPECT_NE(log.find(": more than 30000 pages of a user; the rest are skipped"), std::string::npos)
      << log;
  EXPECT_NE(log.find(": more than 100000 scheme lines; the rest are skipped"), std::string::npos)
      << log;
}

TEST_F(ProjectFileTest, ALineOfCommasCostsAboutItsSize) {
  ProjectDesc d = RichProject();
  d.users[0].Pages = {"x"};
  // 4 << 20 gives 4194304 commas in one user's page list, far more items than kUserPagesRoom.
  const std::string commas(4 << 20, ',');
  const std::string bytes = BuildProject(d).Replace(81, 3, commas).Text();
  program_.dir().Write("main.gpr", bytes);
  const testing_support::AllocationMeter meter;
  LoadProjectFile();
  // The peak of the allocations made during the load must stay below eight times the file size.
  EXPECT_LT(meter.peak_bytes(), 8 * bytes.size());
  // The list is cut to its room and the rows after it are still read, as the password shows.
  EXPECT_EQ(WebUsers[1].Pages.size(), kUserPagesRoom);
  EXPECT_EQ(WebPassword, "site");
}

// ---- A project file that stops the start -----------------------------------

// Mended: the process ended without a line, and the standby copy restarted it
// every few seconds; now each distinct failure leaves one line.
TEST_F(ProjectFileTest, FailureThatStopsTheStartIsLoggedOncePerDistinctFailure) {
  const std::string valid = BuildProject(RichProject()).Text();
  const std::string line1 = "main.gpr line 1: a number was expected; the service does not start";
  const auto count = [&](const std::string& text) {
    const std::string log = Log();
    int n = 0;
    for (size_t pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) ++n;
    return n;
  };
  const auto fails = [&](const std::string& bytes) {
    try {
      Load(bytes);
    } catch (const platform::ConvertError&) {
      return true;
    }
    return false;
  };
  EXPECT_TRUE(fails("s\n"));
  EXPECT_EQ(count(line1), 1);
  EXPECT_TRUE(fails("\xEF\xBB\xBF" + valid));  // a UTF-8 byte order mark: the same failure
  EXPECT_TRUE(fails("s\n"));
  EXPECT_EQ(count(line1), 1) << "a restart on the same failure adds nothing";
  EXPECT_TRUE(fails("0\n0\n\n\n\n\n0\n0\nsecret\n"));
  EXPECT_EQ(count("main.gpr line 9: a number was expected; the service does not start"), 1);
  EXPECT_TRUE(fails("s\n"));
  EXPECT_EQ(count(line1), 2) << "a different failure came between";
  EXPECT_FALSE(fails(valid));
  EXPECT_TRUE(fails("s\n"));
  EXPECT_EQ(count(line1), 3) << "a good start came between";
  EXPECT_EQ(Log().find("secret"), std::string::npos);
  EXPECT_EQ(Log().find("\xEF\xBB\xBF"), std::string::npos);
}

// ---- Counts beyond a table's room, and counts no file could fill -------------

TEST_F(ProjectFileTest, FifteenThousandVariablesLoad) {
  ProjectDesc d = RichProject();
  d.vars.clear();
  // kPeremCapacity variables, the last named v15000, fill the table exactly, and no skip line is
  // logged.
  for (int i = 1; i <= kPeremCapacity; ++i) d.vars.push_back(NamedVar("v" + std::to_string(i)));
  d.vars.back().cfg.RusName = "last";
  Load(BuildProject(d));
  EXPECT_EQ(PeremCount, kPeremCapacity);
  EXPECT_EQ(FindPeremIndex("v15000"), kPeremCapacity);
  EXPECT_EQ(Perem[kPeremCapacity].RusName, "last");
  EXPECT_EQ(WebPassword, "site");
  EXPECT_EQ(Log(), "");
}

TEST_F(ProjectFileTest, VariablesBeyondTheRoomAreReadAndSkipped) {
  ProjectDesc d = RichProject();
  d.vars.clear();
  for (int i = 1; i <= kPeremCapacity + 2; ++i) {
    d.vars.push_back(NamedVar("v" + std::to_string(i)));
    // ControlMode holds the variable's number, so the last kept slot showing kPeremCapacity proves
    // the two extra rows were read past without being written over it.
    d.vars.back().cfg.ControlMode = i;
  }
  Load(BuildProject(d));
  EXPECT_EQ(PeremCount, kPeremCapacity);
  EXPECT_EQ(FindPeremIndex("v15001"), 0);
  EXPECT_EQ(Perem[kPeremCapacity].ControlMode, kPeremCapacity);
  EXPECT_EQ(Perem[kPeremCapacity].SlaveAddress, -1);
  EXPECT_EQ(WebPassword, "site");  // every later row still in its place
  EXPECT_EQ(IecT3, 43);
  EXPECT_NE(Log().find("main.gpr: 15002 variables, room for 15000; the rest are skipped"),
            std::string::npos)
      << Log();
}

TEST_F(ProjectFileTest, ListEntriesBeyondTheRoomAreReadAndSkipped) {
  ProjectDesc d = RichProject();
  d.clients.clear();
  // Clients, TS entries and scheme rules each get one more than their room; the extra entries are
  // read and dropped so the rows after them stay in place.
  for (int i = 1; i <= kRazrIPCapacity + 1; ++i)
    d.clients.push_back({"ip" + std::to_string(i), "note"});
  d.ts.clear();
  for (int i = 1; i <= kProjectListRoom + 1; ++i)
    d.ts.push_back({"ts" + std::to_string(i), "", i, 0, i, 0, 1, i % 2 == 0});
  d.schemes[0].Prims.assign(kProjectListRoom + 1, {"e", "p", "m", "x", "y", 1});
  d.schemes[0].Prims.back().ElementId = "last";
  Load(BuildProject(d));
  EXPECT_EQ(RazrIPCount, kRazrIPCapacity);
  EXPECT_EQ(RazrIP[kRazrIPCapacity].IP, "ip200");
  EXPECT_EQ(MBConnTSCount, kProjectListRoom);
  EXPECT_EQ(MBConnTS[kProjectListRoom].TuAddress, kProjectListRoom);
  EXPECT_TRUE(MBConnTS[kProjectListRoom].NoIec);
  EXPECT_EQ(Schemes[1].PrimCount, kProjectListRoom);
  // The dropped rule is the last one; the kept rule at the room is an ordinary e.
  EXPECT_EQ(Schemes[1].Prims[kProjectListRoom].ElementId, "e");
  EXPECT_EQ(Schemes[2].PrimCount, 1);
  EXPECT_EQ(Schemes[2].Background, "#202020");
  EXPECT_TRUE(MBConnTIT[2].NoIec);  // read after the TS entries
  EXPECT_EQ(WebPassword, "site");
  const std::string log = Log();
  EXPECT_NE(log.find("201 allowed clients, room for 200"), std::string::npos) << log;
  EXPECT_NE(log.find("15001 TS mapping entries, room for 15000"), std::string::npos) << log;
  EXPECT_NE(log.find("15001 rules of one scheme page, room for 15000"), std::string::npos) << log;
}

TEST_F(ProjectFileTest, CountsNoFileCouldFillEndWithTheFile) {
  const ProjectLines lines = BuildProject(RichProject());
  struct Case {
    int row;
    size_t nth;
    std::function<void()> check;
  };
  // Each count is set to 2147483647 in a file that ends three lines later; the check shows the
  // count capped at the room or the values read before it.
  const std::vector<Case> cases = {
      {10, 0, [] { EXPECT_EQ(PeremCount, kPeremCapacity); }},
      {1, 0, [] { EXPECT_EQ(PeremCount, 0); }},
      {24, 1,
       [] {
         EXPECT_EQ(MBConnTSCount, kProjectListRoom);
         // The TS table holds only room plus one slot, as its indexes start at 1, not a slot per
         // counted entry.
         EXPECT_EQ(MBConnTS.size(), static_cast<size_t>(kProjectListRoom) + 1);
       }},
      {31, 0, [] { EXPECT_TRUE(MBTcpOn1); }},
      {58, 0, [] { EXPECT_TRUE(IecTsNoTime); }},
      {66, 0, [] { EXPECT_EQ(SchemeCount, kProjectListRoom); }},
      {85, 0, [] { EXPECT_EQ(Schemes[1].PrimCount, kProjectListRoom); }},
      {89, 0, [] { EXPECT_EQ(OpcUaClientCount, kProjectListRoom); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("row " + std::to_string(c.row));
    ResetGlobalTables();
    // The count stands in a file that ends soon after it.
    const size_t at = lines.FirstLineOf(c.row) + c.nth;
    // The cut keeps every line up to two past the count.
    std::vector<testing_support::ProjectLine> cut(lines.lines().begin(),
                                                  lines.lines().begin() + at + 3);
    cut[at].text = "2147483647";
    EXPECT_NO_THROW(Load(ProjectLines(cut)));
    c.check();
  }
}

TEST_F(ProjectFileTest, CountsOfZeroOrLessMeanNoEntries) {
  ProjectDesc d = RichProject();
  d.ts.clear();
  d.clients.clear();
  d.unused_entries = 1;
  ProjectLines lines = BuildProject(d);
  // The TS count, the client count and the row 1 count become negative, with the row 1 entry line
  // removed; each must give an empty list.
  lines.Replace(24, 1, "-5").Replace(52, 0, "-3").Replace(1, 0, "-1").Remove(2, 0, 1);
  // A report grid of -2 rows and -3 columns has no cells, not six.
  lines.Replace(59, 2, "-2").Replace(59, 3, "-3").Remove(59, 5, 6);
  Load(lines);
  EXPECT_EQ(MBConnTSCount, 0);
  EXPECT_EQ(RazrIPCount, 0);
  // The result equals d, whose lists are empty, so no entry was made for any negative count.
  EXPECT_EQ(DescribeProject(CaptureLoadedProject()), DescribeProject(d));
}

// ---- "cnf.ini" -----------------------------------------------------------------

TEST_F(ProjectFileTest, SettingsIniSwitchesTheExchangeLogs) {
  struct Case {
    const char* content;  // nullptr: no file
    bool on;
  };
  // Section and key match regardless of case and the value is read by its leading digits: 1, 10
  // and 1x switch the log on. true, 0, an empty value, another key or another section leave it
  // off, as do an empty and a missing file.
  const std::vector<Case> cases = {
      {"[Save_Obmen_v_File]\nSave_Obmen_v_File=1\n", true},
      {"[Save_Obmen_v_File]\r\nSave_Obmen_v_File=10\r\n", true},
      {"[save_obmen_v_file]\nsave_obmen_v_file=1x\n", true},
      {"[Save_Obmen_v_File]\nSave_Obmen_v_File=true\n", false},
      {"[Save_Obmen_v_File]\nSave_Obmen_v_File=0\n", false},
      {"[Save_Obmen_v_File]\nSave_Obmen_v_File=\n", false},
      {"[Save_Obmen_v_File]\nOther=1\n", false},
      {"[Other]\nSave_Obmen_v_File=1\n", false},
      {"", false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(no file)");
    // The file is removed before each case, so the no-file case has none.
    std::remove(program_.dir().File("cnf.ini").c_str());
    if (c.content) program_.dir().Write("cnf.ini", c.content);
    // The flag starts opposite to the expected result, so each case shows that the read set it.
    PollLogEnabled = !c.on;
    ReadSettingsIni();
    EXPECT_EQ(PollLogEnabled.load(), c.on);
  }
}

}  // namespace
