// The hand-written project file: every used field holds its own value, so a
// loader that reads one row too early or too late fails the full comparison.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/perem.h"
#include "core/project_file.h"
#include "platform/cp1251.h"
#include "platform/files.h"
#include "tests/support/project_builder.h"
#include "tests/support/temp_dir.h"

using core::cmDialog;
using core::cmDirect;
using core::FindPeremIndex;
using core::IecOn;
using core::IecPort;
using core::IecT0;
using core::LoadProjectFile;
using core::MBConnTITCount;
using core::MBConnTSCount;
using core::MBTcpOn1;
using core::MBTcpPort1;
using core::Perem;
using core::PeremCount;
using core::pkIniParam;
using core::pkPolled;
using core::pmModbus;
using core::pmNone;
using core::rfFloat32Swapped;
using core::rfInt16;
using core::SchemeCount;
using core::stInputs;
using core::stRegisters;
using core::TList_schemes;
using core::TMBConnections;
using core::Tx2;
using core::Tx2Config;
using core::WebServMainOn;
using core::WebServMainPort;
using core::WebServOn;
using core::WebServPort;

namespace {

using testing_support::CaptureLoadedProject;
using testing_support::DescribeProject;
using testing_support::ProjectDesc;
using testing_support::VarDesc;

// Checks that the project loader reads a hand-written project file and the demo configuration
// field by field. Each load writes bytes as main.gpr into a ProgramDirFixture directory and calls
// LoadProjectFile, which fills global state read back through CaptureLoadedProject or globals such
// as Perem and PeremCount. FirstVariable, SecondVariable, Conn, AddSchemes and AddSettings build
// the ProjectDesc that ExpectedFull returns, and both sides go through DescribeProject so the
// whole project compares as one value. A parameterized suite runs the full comparison with LF,
// CRLF and CR line ends. Other tests cut the final line end, check that CheckProjectText reaches
// the end of both files, keep passwords out of exceptions and the service log, and check what the
// demo turns on. Fixture throws std::runtime_error when the named file cannot be read.
std::string Fixture(const std::string& name) {
  const auto bytes =
      platform::ReadWholeFile(testing_support::InTree(BROVANE_FIXTURES_DIR, "/project/") + name);
  if (!bytes) throw std::runtime_error("missing fixture " + name);
  return *bytes;
}

// Expected first variable: numbers such as 1101–1117, 4201–4202 and 6101–6103 are all distinct, so
// taking a neighbouring row shows up as a wrong number.
VarDesc FirstVariable() {
  VarDesc v;
  Tx2Config& c = v.cfg;
  c.ExtraInt = {0,    1101, 1102, 1103, 1104, 1105, 1106, 1107, 1108,
                1109, 1110, 1111, 1112, 1113, 4201, 4202, 1117};
  c.PublishMode = pmModbus;
  c.ExtraReal = {0, 1.5, -2.25, 300};
  v.value = "21.5";
  c.ExtraFlag1 = true;
  // The spaces around the font name are expected to survive the load, so the loader must not trim
  // this value.
  c.Fon = {.Size = 1115, .Style = 1116, .Color = 1114, .Name = "  Courier New "};
  c.Source = "Котёл1"_w;
  c.Item = "T_in";
  // Key and Formula are expected to hold the same string.
  c.Key = c.Formula = "x*2+1";
  c.Kind = pkPolled;
  c.Namespace = "3";
  c.Name = "ТемператураКотла"_w;
  c.ExtraStr = {"", "v1-extra-a", "v1-extra-b", "v1-extra-c"};
  c.Script = "v1 script text";
  c.RusName = "Температура котла"_w;
  c.ObjectTitle = "Котельная"_w;
  c.ObjectCode = "BLR";
  c.ObjectExtra = "obj-extra-1";
  c.Discrete = false;
  // The chained assignment sets all three flags to true.
  c.LogEvents = c.WriteHistory = c.Archive = true;
  c.SlaveAddress = 6101;
  c.SlaveTable = stRegisters;
  c.PairSecond = 6102;
  c.RegFormat = rfInt16;  // the file's 0
  c.IecType = 6103;
  c.ControlMode = cmDirect;
  c.ExtraFlag2 = true;
  c.UpperAlarmLimit = 95.5;
  c.UpperWarningLimit = 90.25;
  c.LowerAlarmLimit = 5.5;
  c.LowerWarningLimit = 10.75;
  c.DiscreteImportance = 0;
  return v;
}

// Expected second variable: it flips most flags, enum choices and signs of the first, so a value
// copied from the first variable fails the comparison.
VarDesc SecondVariable() {
  VarDesc v;
  Tx2Config& c = v.cfg;
  c.ExtraInt = {0,    1201, 1202, 1203, 1204, 1205, 1206, 1207, 1208,
                1209, 1210, 1211, 1212, 1213, 4203, 4204, 1217};
  c.PublishMode = pmNone;
  c.ExtraReal = {0, -0.5, 7.75, 0.001};
  v.value = "1";
  c.ExtraFlag1 = false;
  c.Fon = {.Size = 1215, .Style = 1216, .Color = 1214, .Name = "Tahoma"};
  c.Source = "boiler.ini";
  c.Item = "Params";
  c.Key = c.Formula = "Setpoint";
  c.Kind = pkIniParam;
  c.Namespace = "v2 ns";
  c.Name = "PumpRun";
  c.ExtraStr = {"", "v2-extra-a", "v2-extra-b", "v2-extra-c"};
  // An empty script row is expected to load as an empty string.
  c.Script = "";
  c.RusName = "Насос работает"_w;
  c.ObjectTitle = "Насосная"_w;
  c.ObjectCode = "PMP";
  c.ObjectExtra = "obj-extra-2";
  c.Discrete = true;
  c.LogEvents = false;
  c.WriteHistory = true;
  c.Archive = false;
  c.SlaveAddress = 6104;
  c.SlaveTable = stInputs;
  c.PairSecond = 6105;
  c.RegFormat = rfFloat32Swapped;
  c.IecType = 6106;
  c.ControlMode = cmDialog;
  c.ExtraFlag2 = false;
  c.UpperAlarmLimit = 1;
  c.UpperWarningLimit = 0.5;
  c.LowerAlarmLimit = -1;
  c.LowerWarningLimit = -0.5;
  c.DiscreteImportance = 3;
  return v;
}

// Builds one connection entry; the arguments follow the field order of TMBConnections.
TMBConnections Conn(std::string name, int32_t address, int32_t tu, int32_t format, int32_t iec_type,
                    std::string name2, bool no_iec) {
  TMBConnections e;
  e.Name = std::move(name);
  e.Address = address;
  e.TuAddress = tu;
  e.Format = format;
  e.IecType = iec_type;
  e.Name2 = std::move(name2);
  e.NoIec = no_iec;
  return e;
}

// Two schemes: boiler carries three SVG lines and two primitives, while pumps is hidden and has
// neither.
void AddSchemes(ProjectDesc& d) {
  TList_schemes boiler;
  boiler.Name = "boiler";
  boiler.Title = "Котельная схема"_w;
  boiler.Svg = {"<svg width=\"100\">", "<rect id=\"r1\"/>", "</svg>"};
  boiler.Hidden = false;
  boiler.Prims = {{"r1", "fill", "color", "#", "x>1", 8501},
                  {"t1", "text", "value", "T=", "x", 8502}};
  boiler.Background = "#FFFFFF";  // the file's "0"
  TList_schemes pumps;
  pumps.Name = "pumps";
  pumps.Title = "Насосы"_w;
  pumps.Hidden = true;
  pumps.Background = "#E0E0E0";
  d.schemes = {boiler, pumps};
}

// The password values end in "s3cr3t", the marker that NoPasswordReachesTheLog searches for in
// exceptions and the log.
void AddSettings(ProjectDesc& d) {
  testing_support::ProjectSettings& s = d.settings;
  s.RtuPort1Device = "/dev/ttyS1";
  s.RtuPort1Baud = "19200";
  s.RtuPort1Parity = "Even";
  s.StationAddress = 17;
  s.RtuPort1On = true;
  s.MBTcpOn1 = true;
  s.MBTcpPort1 = 5020;
  s.IecOn = true;
  s.IecPort = 2404;
  s.ObjectContextOn = true;
  s.WebServOn = true;
  s.WebServPort = 8081;
  s.ArchivePeriodUnit = 1;
  s.ArchivePeriod = 5;
  s.IecW = 3;
  s.IecK = 13;
  s.IpFilterOn = true;
  s.IecTsNoTime = true;
  s.RtuPort2On = true;
  s.RtuPort2Device = "/dev/ttyUSB0";
  s.RtuPort2Baud = 38400;
  s.RtuPort2Parity = "Odd";
  s.MBTcpOn2 = true;
  s.MBTcpRtu1 = false;
  s.MBTcpRtu2 = true;
  s.MBTcpPort2 = 5021;
  s.Link1Enabled = true;
  s.Link2Enabled = false;
  s.Link1Host = "10.1.1.1";
  s.Link2Host = "10.1.1.2";
  s.Link1Port = 6401;
  s.Link2Port = 6402;
  s.Link3Enabled = true;
  s.Link3Host = "10.1.1.3";
  s.Link3Port = 6501;
  s.WebServMainOn = true;
  s.WebServMainPort = 8080;
  s.OpcUaServerEnabled = true;
  s.OpcUaServerWritable = true;
  s.OpcUaNoAnonymous = false;
  s.OpcUaServerPort = 4840;
  s.OpcUaServerUser = "uauser";
  s.OpcUaServerPassword = "ua-s3cr3t";
  s.IecT0 = 31;
  s.IecT1 = 16;
  s.IecT2 = 11;
  s.IecT3 = 21;
  s.IecLogOn = true;
  s.IecHexLog = false;
  s.IecTitNoTime = true;
  s.WebPassword = "site-s3cr3t";
}

// The order of vars fixes their 1-based indices: the first variable is index 1 and PumpRun is
// index 2, as the parameterized test checks.
ProjectDesc ExpectedFull() {
  ProjectDesc d;
  d.vars = {FirstVariable(), SecondVariable()};
  d.coils = {Conn("coil-var", 2601, 0, 0, 0, "", false)};
  // The first TS entry and the first TIT entry reuse the names of the two variables.
  d.ts = {Conn("PumpRun", 2701, 4901, 0, 2, "ts1-name2", true),
          Conn("ts-two", 2702, 4902, 0, 3, "PumpRun2", false)};
  d.tit = {Conn("ТемператураКотла"_w, 2801, 9101, 2802, 0, "", false),
           Conn("tit-two", 2803, 9102, 2804, 0, "", true)};
  d.clients = {{"192.168.1.10", "пульт"_w}, {"10.0.0.5", "SCADA"}};
  // User passwords also end in "s3cr3t" so the log test catches them.
  d.users = {{"oper", "s3cr3t-oper", "Оператор Иванов"_w, {"boiler", "journal"}, true, true},
             {"guest", "s3cr3t-guest", "Гость"_w, {"pumps.html", "my page"}, false, false}};
  AddSchemes(d);
  d.pages = {{"journal", "Журнал"_w, 1, false}, {"measure", "Измерения"_w, 2, true}};
  d.ua_clients = {{"plc", "opc.tcp://10.2.2.2:4840", "plcuser", "plc-s3cr3t", false}};
  AddSettings(d);
  return d;
}

// Replaces every '\n' with eol and copies other characters; for example "a\nb" with "\r\n" gives
// "a\r\nb".
std::string WithLineEnds(const std::string& lf_text, const std::string& eol) {
  std::string out;
  for (const char c : lf_text) {
    if (c == '\n')
      out += eol;
    else
      out += c;
  }
  return out;
}

class ProjectFixtureTest : public ::testing::TestWithParam<std::string> {
 protected:
  // The file must be written before LoadProjectFile runs, since the loader reads main.gpr from the
  // program directory.
  void Load(const std::string& bytes) {
    program_.dir().Write("main.gpr", bytes);
    LoadProjectFile();
  }
  testing_support::ProgramDirFixture program_;
};

TEST_P(ProjectFixtureTest, LoadsEveryFieldOfTheHandWrittenFile) {
  Load(WithLineEnds(Fixture("full.gpr"), GetParam()));
  EXPECT_EQ(DescribeProject(CaptureLoadedProject()), DescribeProject(ExpectedFull()));
  // Lookup by name returns the 1-based index given by the order of ExpectedFull's vars.
  EXPECT_EQ(FindPeremIndex("PumpRun"), 2);
  EXPECT_EQ(FindPeremIndex("ТемператураКотла"_w), 1);
}

std::string LineEndName(const ::testing::TestParamInfo<std::string>& param) {
  // Gives each instance a readable name; any value other than "\n" or "\r" is named CRLF.
  return param.param == "\n" ? "LF" : param.param == "\r" ? "CR" : "CRLF";
}

// Three runs of the full comparison: LF, CRLF and CR.
INSTANTIATE_TEST_SUITE_P(LineEnds, ProjectFixtureTest,
                         ::testing::Values(std::string("\n"), std::string("\r\n"),
                                           std::string("\r")),
                         LineEndName);

// The hand-written file and the demo are what a configuration tool writes:
// the reader reaches their last value, so a check takes them as they are.
TEST(ProjectFixture, TheReaderReachesTheLastValueOfTheFixtureAndTheDemo) {
  const auto demo = platform::ReadWholeFile(testing_support::InTree(BROVANE_DEMO_DIR, "/main.gpr"));
  ASSERT_TRUE(demo);
  for (const std::string& text : {Fixture("full.gpr"), *demo}) {
    // A set result names where reading stopped before the last value.
    const auto stop = core::CheckProjectText(text);
    // gtest streams the message only on failure, so *stop is dereferenced only when stop holds a
    // value.
    EXPECT_FALSE(stop) << core::DescribeStop(*stop);
  }
}

TEST(ProjectFixture, LastLineWithoutLineEndIsRead) {
  testing_support::ProgramDirFixture program;
  std::string text = Fixture("full.gpr");
  // Keeping find + 3 characters keeps "981" and drops the '\n' after it.
  text = text.substr(0, text.find("981\n") + 3);  // ends in row 98 without a line end
  program.dir().Write("main.gpr", text);
  LoadProjectFile();
  EXPECT_EQ(DescribeProject(CaptureLoadedProject()), DescribeProject(ExpectedFull()));
}

TEST(ProjectFixture, NoPasswordReachesTheLog) {
  testing_support::ProgramDirFixture program;
  const std::string text = Fixture("full.gpr");
  // The whole file, then the file broken in each zone at a password's line
  // and with a list count beyond its room (the one case that writes a line).
  std::vector<std::string> variants = {text};
  for (const char* secret : {"old-pass", "s3cr3t-oper", "ua-s3cr3t", "plc-s3cr3t", "site-s3cr3t"}) {
    std::string shifted = text;
    // Deleting the character before the secret removes its line end, so the password becomes part
    // of the line above and every later row shifts by one.
    shifted.erase(shifted.find(secret) - 1, 1);  // joins the password to the line above
    variants.push_back(shifted);
  }
  std::string over_room = text;
  over_room.replace(over_room.find("\n2\n192.168.1.10\n"), 3, "\n99999\n");
  variants.push_back(over_room);
  for (const auto& v : variants) {
    program.dir().Write("main.gpr", v);
    // Broken variants may throw; not throwing is accepted, and only a thrown message is checked.
    try {
      LoadProjectFile();
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).find("s3cr3t"), std::string::npos) << e.what();
    }
  }
  // The log is read once, after every variant has been loaded.
  const std::string log = program.dir().Read("log_service.txt");
  EXPECT_NE(log.find("99999"), std::string::npos) << "the over-room case writes its line";
  // "s3cr3t" matches each password built with that suffix, and "old-pass" is checked on its own.
  for (const char* secret : {"s3cr3t", "old-pass"}) EXPECT_EQ(log.find(secret), std::string::npos);
}

// The demo configuration of the repository loads into what the README says it shows.
TEST(DemoConfiguration, LoadsWithEveryAdvertisedPartOn) {
  testing_support::ProgramDirFixture program;
  const auto bytes =
      platform::ReadWholeFile(testing_support::InTree(BROVANE_DEMO_DIR, "/main.gpr"));
  ASSERT_TRUE(bytes);
  program.dir().Write("main.gpr", *bytes);
  LoadProjectFile();
  // Below five variables the checks on kinds and features would have too little to go on.
  ASSERT_GE(PeremCount, 5);
  bool formula = false, limits = false, history = false, journal = false, archive = false;
  std::set<int> kinds;
  // Perem is indexed from 1 to PeremCount inclusive.
  for (int32_t i = 1; i <= PeremCount; ++i) {
    const Tx2& v = Perem[i];
    // Each name must map back to its own index, so a duplicate name would return an earlier index.
    EXPECT_EQ(FindPeremIndex(v.Name), i) << "names are unique";
    kinds.insert(v.Kind);
    // Ini parameters are skipped because their Formula holds the ini key, as in SecondVariable,
    // and so does not show that a formula is used.
    formula |= !v.Formula.empty() && v.Kind != pkIniParam;
    limits |= v.UpperAlarmLimit != 0 || v.LowerAlarmLimit != 0;
    history |= v.WriteHistory;
    journal |= v.LogEvents;
    archive |= v.Archive;
  }
  EXPECT_GE(kinds.size(), 3u);
  EXPECT_TRUE(formula && limits && history && journal && archive);
  EXPECT_TRUE(MBTcpOn1);
  EXPECT_GT(MBTcpPort1, 0);
  EXPECT_TRUE(IecOn);
  EXPECT_GT(IecPort, 0);
  EXPECT_GT(MBConnTSCount + MBConnTITCount, 0);
  EXPECT_TRUE(WebServOn);
  EXPECT_TRUE(WebServMainOn);
  // The two web servers must listen on different ports.
  EXPECT_NE(WebServPort, WebServMainPort);
  EXPECT_GE(SchemeCount, 1);
  EXPECT_EQ(IecT0, 30) << "the block after the marker is read";
}

}  // namespace
