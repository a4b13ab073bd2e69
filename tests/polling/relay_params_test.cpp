// Relay parameter files: which lines become entries, which device names may
// name a file, and the exchange-log lines of reading them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/cp1251.h"
#include "polling/relay_params.h"
#include "tests/support/temp_dir.h"

using polling::LineDevices;
using polling::LoadRelayParamFiles;
using polling::ParseRelayParams;
using polling::RelayParamPath;
using polling::TModBus_dev;
using polling::TSepamParam;

namespace {

struct ParseCase {
  const char* text;
  std::vector<std::pair<std::string, std::string>> want;
};

TEST(RelayParams, KeepsTheLinesWithKeyAndValue) {
  // Lines may end in CR, LF or CRLF, and blank lines yield nothing. Leading blanks are trimmed but
  // trailing ones stay. "A;B" is dropped for the same reason "A;1" is: a line of three characters
  // yields no entry, while four, as in "KEY1", is enough.
  const ParseCase cases[] = {
      {"A;1", {}},                        // three characters
      {"ABC;", {}},                       // empty value
      {"KEY1", {{"KEY1", "0"}}},          // no ";": value "0"
      {"  K ; V ;rest", {{"K ", "V "}}},  // trailing blanks stay
      {";VAL", {}},                       // empty key
      {"A;B\r\nCC;DD\rEE;FF\nGG;HH", {{"CC", "DD"}, {"EE", "FF"}, {"GG", "HH"}}},
      {"K1;V1\r\n\r\nK2;V2\r\n", {{"K1", "V1"}, {"K2", "V2"}}}};
  for (const ParseCase& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    // Turning entries into pairs lets one EXPECT_EQ compare the whole result in order and print
    // both sides on a mismatch.
    for (const TSepamParam& p : ParseRelayParams(c.text)) got.emplace_back(p.Key, p.Value);
    EXPECT_EQ(got, c.want) << c.text;
  }
}

// Fifty numbered lines go in and only thirty-nine come out, and the last one kept being KEY39
// shows the count is cut from the front rather than the back.
TEST(RelayParams, KeepsTheFirst39Entries) {
  std::string text;
  for (int i = 1; i <= 50; ++i)
    text += "KEY" + std::to_string(i) + ";" + std::to_string(i) + "\r\n";
  const auto params = ParseRelayParams(text);
  ASSERT_EQ(params.size(), 39u);
  EXPECT_EQ(params.back().Key, "KEY39");
}

TEST(RelayParams, OnlyABareDeviceNameNamesAFile) {
  testing_support::ProgramDirFixture program;
  // The program directory, "/param\\", the name and ".cfg" are joined as they stand, backslash
  // included.
  EXPECT_EQ(RelayParamPath("Sepam1"), program.dir().path() + "/param\\Sepam1.cfg");
  // The NUL case is built with an explicit length of 3 so the embedded zero byte stays in the
  // name.
  for (const std::string& bad :
       std::vector<std::string>{"", "..", "a/b", "a\\b", "x..y", std::string("a\0b", 3)})
    EXPECT_EQ(RelayParamPath(bad), "") << bad;
}

// DeviceCount is raised with each push so it matches the vector; Device(n) counts from 1.
LineDevices Devices(const std::vector<std::pair<std::string, bool>>& named) {
  LineDevices line;
  for (const auto& [name, wants] : named) {
    TModBus_dev d;
    d.Name = name;
    d.OscillDownload = wants;
    line.ModBus_dev_Thread.push_back(d);
    line.DeviceCount += 1;
  }
  return line;
}

TEST(RelayParams, ReadsTheAskingDevicesAndLogsEachStep) {
  testing_support::ProgramDirFixture program;
  program.dir().Write("param\\R1.cfg", "K1;V1\r\nK2; V2\r\n");
  program.dir().Write("param\\Quiet.cfg", "Q;1234\r\n");
  // R1 asks and has a file, Quiet has a file but does not ask, Missing asks with no file, and
  // "../R1" asks with a name that may not name a file.
  LineDevices line = Devices({{"R1", true}, {"Quiet", false}, {"Missing", true}, {"../R1", true}});
  std::vector<std::string> timed, untimed;
  LoadRelayParamFiles(
      line, [&](const std::string& s) { timed.push_back(s); },
      [&](const std::string& s) { untimed.push_back(s); });

  const std::string dir = program.dir().path() + "/";
  // The refused name is still logged as not found, with a path written straight from it; Quiet
  // gets no line.
  EXPECT_EQ(timed, (std::vector<std::string>{" Start Load cgf SEPAMS ", " Считана для R1"_w,
                                             " не найден файл"_w + dir + "param\\Missing.cfg",
                                             " не найден файл"_w + dir + "param\\../R1.cfg",
                                             " END Load cgf SEPAMS "}));
  // The blank before V2 is trimmed, as in the parse cases.
  EXPECT_EQ(untimed, (std::vector<std::string>{"K1=>V1", "K2=>V2"}));
  // Quiet stays at 0 because it does not ask, and "../R1" because its name is refused.
  EXPECT_EQ(line.Device(1)->SepamParamCount, 2);
  EXPECT_EQ(line.Device(2)->SepamParamCount, 0);
  EXPECT_EQ(line.Device(4)->SepamParamCount, 0);
}

}  // namespace
