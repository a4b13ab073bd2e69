/*
 * Tests the platform text and file helpers: Windows-1251 literals and their conversion to and from
 * UTF-8, the check that a name stays inside its folder, the INI reader and writer, and nested
 * directory creation with appending. Each INI test writes a file into a temporary folder and opens
 * it with IniFile. It then reads or writes keys, calls Save, and compares the bytes on disk. One
 * test also puts a ceiling on the peak memory used from load to save.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/cp1251.h"
#include "platform/files.h"
#include "platform/ini_file.h"
#include "tests/support/allocation_meter.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(Cp1251, CompileTimeLiteralGivesTheBytesOnDisk) {
  // The _w literal is checked against fixed byte strings, so the test holds whatever encoding the
  // source file itself is saved in.
  EXPECT_EQ("Ошибка "_w, "\xCE\xF8\xE8\xE1\xEA\xE0 ");
  // A Latin capital C followed by Cyrillic letters stays so.
  EXPECT_EQ("Cоздан"_w, "C\xEE\xE7\xE4\xE0\xED");
  EXPECT_EQ("Ёё№"_w, "\xA8\xB8\xB9");
}

TEST(Cp1251, RoundTripsThroughUtf8) {
  std::string all;
  // The loop covers bytes 1 to 255 except 0x98, so the round trip is checked on 254 values in one
  // string.
  for (int b = 1; b < 256; ++b)
    if (b != 0x98) all.push_back(static_cast<char>(b));
  EXPECT_EQ(platform::Utf8ToCp1251(platform::Cp1251ToUtf8(all)), all);
  EXPECT_EQ(platform::Utf8ToCp1251("日本"), "??");
}

TEST(BareFileName, RejectsEverythingThatLeavesTheFolder) {
  EXPECT_TRUE(platform::IsBareFileName("temp1"));
  // A double dot inside a name is accepted. Only names that are exactly "." or ".." are rejected,
  // along with names that hold a slash of either kind.
  EXPECT_TRUE(platform::IsBareFileName("a..b"));
  // The NUL case is built with an explicit length of 3 so that the zero byte stays inside the
  // string.
  for (const std::string& bad :
       std::vector<std::string>{"", ".", "..", "a/b", "..\\x", std::string("a\0b", 3), "/etc"})
    EXPECT_FALSE(platform::IsBareFileName(bad)) << bad;
}

TEST(IniFile, ReadsWritesAndKeepsOtherLines) {
  testing_support::TempDir dir;
  // The file uses CRLF line ends, a comment line and two sections, so Save can be checked for what
  // it keeps and what it rewrites.
  dir.Write("a.ini", "; comment\r\n[Main]\r\nspeed = 12\r\nflag=1\r\n[Other]\r\nx=abc\r\n");
  platform::IniFile ini(dir.File("a.ini"));
  // Section and key match whatever their case: "main" and "SPEED" find speed=12.
  EXPECT_EQ(ini.ReadInteger("main", "SPEED", 0), 12);
  EXPECT_TRUE(ini.ReadBool("Main", "flag", false));
  // The text "abc" is not a number, so the default 5 comes back instead of an error.
  EXPECT_EQ(ini.ReadInteger("Other", "x", 5), 5);
  EXPECT_TRUE(ini.ReadBool("Missing", "k", true));
  ini.WriteFloat("Main", "speed", 2.5);
  ini.WriteFloat("New", "k", 1);
  ini.Save();
  // Saved lines end in LF alone, and the blanks around '=' are gone. The float 1 is written as "1"
  // and 2.5 as "2.5". The new section is appended after one blank line.
  EXPECT_EQ(dir.Read("a.ini"),
            "; comment\n[Main]\nspeed=2.5\nflag=1\n[Other]\nx=abc\n\n[New]\nk=1\n");
}

// What a reader finds: section and key ignore ASCII case and the blanks
// around them, the first match wins, and lines of every other shape are
// nothing to it.
TEST(IniFile, ReadsTable) {
  struct Case {
    std::string file;
    std::string section;
    std::string key;
    std::string found;  // "-" when the key is missing
  };
  const std::vector<Case> cases = {
      {"[A]\nk=1\n", "a", "K", "1"},
      {"[ A ]\n  k  =  v w  \n", "A", "k", "v w"},
      {"[A]\r\nk=1\r\n", "A", "k", "1"},
      {"[A]\rk=1\r", "A", "k", "1"},
      {"[A]\nk=1", "A", "k", "1"},
      {"[A]\nk=1\nk=2\n[B]\n[A]\nk=3\n", "A", "k", "1"},
      {"[A]\n[B]\nk=1\n", "A", "k", "-"},
      {"k=1\n[A]\n", "", "k", "1"},
      {"[A]\n;k=1\n", "A", ";k", "-"},
      {"[A]\n=1\n", "A", "", "-"},
      {"[A]\nk=a=b\n", "A", "k", "a=b"},
      {"[A]\nk=\n", "A", "k", ""},
      {"[A=B]\nk=1\n", "A=B", "k", "1"},
      {"[A]x\nk=1\n", "", "k", "1"},
      {"[]\nk=1\n", "", "k", "1"},
      {"", "A", "k", "-"},
      {"[\xC0\xC1]\nk=1\n", "\xE0\xE1", "k", "-"},  // no case beyond ASCII
  };
  testing_support::TempDir dir;
  for (const auto& c : cases) {
    dir.Write("t.ini", c.file);
    const platform::IniFile ini(dir.File("t.ini"));
    // HasKey is asked first, so a missing key shows as "-" and the "?" default never appears in a
    // result.
    EXPECT_EQ(ini.HasKey(c.section, c.key) ? ini.ReadString(c.section, c.key, "?") : "-", c.found)
        << c.file;
  }
}

TEST(IniFile, WritesTable) {
  struct Case {
    std::string file;
    std::string saved;  // after writing [Main] key=2
  };
  // An existing key takes the spelling given to the write ("KEY = 1" becomes "key=2"). A new key
  // goes after the section's last key line, ahead of the blank line before the next section. When
  // a section repeats, it is added under the later [MAIN] header.
  const std::vector<Case> cases = {
      {"", "[Main]\nkey=2\n"},
      {"x=1", "x=1\n\n[Main]\nkey=2\n"},
      {"x=1\n\n", "x=1\n\n[Main]\nkey=2\n"},
      {"[main]\nKEY = 1 \nz=3\n", "[main]\nkey=2\nz=3\n"},
      {"[Main]\na=1\n\n[Other]\n", "[Main]\na=1\nkey=2\n\n[Other]\n"},
      {"[Main]\na=1", "[Main]\na=1\nkey=2\n"},
      {"[Main]\r\na=1\r\n", "[Main]\na=1\nkey=2\n"},
      {"[Main]\n[B]\n[MAIN]\nb=1\n", "[Main]\n[B]\n[MAIN]\nb=1\nkey=2\n"},
  };
  testing_support::TempDir dir;
  for (const auto& c : cases) {
    dir.Write("t.ini", c.file);
    platform::IniFile ini(dir.File("t.ini"));
    ini.WriteFloat("Main", "key", 2);
    // The written value can be read back before Save.
    EXPECT_EQ(ini.ReadString("Main", "key", "?"), "2") << c.file;
    ini.Save();
    EXPECT_EQ(dir.Read("t.ini"), c.saved) << c.file;
  }
}

// Mended: every line kept its own copy of its section name and four texts,
// so a 75 KB file with a long section name took hundreds of megabytes and
// a file of empty lines took over 200 times its size.
TEST(IniFile, MemoryFollowsTheFileSize) {
  // These come to 8192, 262144 and 65536 bytes.
  constexpr size_t kSection = 8 << 10;
  constexpr size_t kSize = 256 << 10;
  constexpr size_t kSlack = 64 << 10;  // stream buffers and the like
  const std::vector<std::string> files = {
      "[" + std::string(kSection, 's') + "]\n" + std::string(kSection, '\n') + "k=1\n",
      std::string(kSize, '\n'),
      [] {
        std::string f;
        while (f.size() < kSize) f += "k=v\n";
        return f;
      }(),
  };
  testing_support::TempDir dir;
  for (const auto& file : files) {
    dir.Write("big.ini", file);
    const testing_support::AllocationMeter meter;
    {
      // The IniFile lives in an inner block, so its whole life, including Save and its
      // destruction, falls under the meter.
      platform::IniFile ini(dir.File("big.ini"));
      // No file has a section "S", so the read gives the default and the write adds a new section.
      ini.ReadString("S", "k", "");
      ini.WriteString("S", "k", "2");
      ini.Save();
    }
    // For the two 256 KiB files the ceiling is 6 × 262144 + 65536 = 1638400 bytes. For the
    // long-section file of 16391 bytes it is 163882 bytes.
    EXPECT_LT(meter.peak_bytes(), 6 * file.size() + kSlack) << file.substr(0, 20);
  }
}

TEST(Files, ForceDirectoriesCreatesEveryLevel) {
  testing_support::TempDir dir;
  // Every missing level of the three-level path is created in one call.
  platform::ForceDirectories(dir.File("2026/12/14"));
  platform::AppendToFile(dir.File("2026/12/14/x.txt"), "a\n");
  // A second append adds to the end of the file instead of replacing it.
  platform::AppendToFile(dir.File("2026/12/14/x.txt"), "b\n");
  EXPECT_EQ(dir.Read("2026/12/14/x.txt"), "a\nb\n");
  dir.Write("file", "");
  // A path that runs through an existing plain file cannot be created, and the call throws.
  EXPECT_THROW(platform::ForceDirectories(dir.File("file/sub")), std::exception);
}

}  // namespace
