#include <gtest/gtest.h>

#include "platform/cp1251.h"
#include "platform/files.h"
#include "platform/ini_file.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(Cp1251, CompileTimeLiteralGivesTheBytesOnDisk) {
  EXPECT_EQ("Ошибка "_w, "\xCE\xF8\xE8\xE1\xEA\xE0 ");
  // A Latin capital C followed by Cyrillic letters stays so.
  EXPECT_EQ("Cоздан"_w, "C\xEE\xE7\xE4\xE0\xED");
  EXPECT_EQ("Ёё№"_w, "\xA8\xB8\xB9");
}

TEST(Cp1251, RoundTripsThroughUtf8) {
  std::string all;
  for (int b = 1; b < 256; ++b)
    if (b != 0x98) all.push_back(static_cast<char>(b));
  EXPECT_EQ(platform::Utf8ToCp1251(platform::Cp1251ToUtf8(all)), all);
  EXPECT_EQ(platform::Utf8ToCp1251("日本"), "??");
}

TEST(BareFileName, RejectsEverythingThatLeavesTheFolder) {
  EXPECT_TRUE(platform::IsBareFileName("temp1"));
  EXPECT_TRUE(platform::IsBareFileName("a..b"));
  for (const std::string& bad :
       std::vector<std::string>{"", ".", "..", "a/b", "..\\x", std::string("a\0b", 3), "/etc"})
    EXPECT_FALSE(platform::IsBareFileName(bad)) << bad;
}

TEST(IniFile, ReadsWritesAndKeepsOtherLines) {
  testing_support::TempDir dir;
  dir.Write("a.ini", "; comment\r\n[Main]\r\nspeed = 12\r\nflag=1\r\n[Other]\r\nx=abc\r\n");
  platform::IniFile ini(dir.File("a.ini"));
  EXPECT_EQ(ini.ReadInteger("main", "SPEED", 0), 12);
  EXPECT_TRUE(ini.ReadBool("Main", "flag", false));
  EXPECT_EQ(ini.ReadInteger("Other", "x", 5), 5);
  EXPECT_TRUE(ini.ReadBool("Missing", "k", true));
  ini.WriteFloat("Main", "speed", 2.5);
  ini.WriteFloat("New", "k", 1);
  ini.Save();
  EXPECT_EQ(dir.Read("a.ini"),
            "; comment\n[Main]\nspeed=2.5\nflag=1\n[Other]\nx=abc\n\n[New]\nk=1\n");
}

TEST(Files, ForceDirectoriesCreatesEveryLevel) {
  testing_support::TempDir dir;
  platform::ForceDirectories(dir.File("2026/12/14"));
  platform::AppendToFile(dir.File("2026/12/14/x.txt"), "a\n");
  platform::AppendToFile(dir.File("2026/12/14/x.txt"), "b\n");
  EXPECT_EQ(dir.Read("2026/12/14/x.txt"), "a\nb\n");
  dir.Write("file", "");
  EXPECT_THROW(platform::ForceDirectories(dir.File("file/sub")), std::exception);
}

}  // namespace
