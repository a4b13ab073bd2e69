/*
 * Checks how device file text becomes the global polling tables: devices with their groups and
 * tags, the channels, and AnswerWaitMs. Cases build text with BuildModbusCfg, sometimes change one
 * line, read it through a temporary file and inspect the 1-based ModBus_dev and ProzrChannels. The
 * cases cover field mapping, port renaming, clamped hold times, reads stopped by short or bad
 * text, counts above capacity, tag numbering, and CheckModbusCfgText, which names the line where a
 * read would stop.
 */
#include "polling/device_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "polling/device_tables.h"
#include "tests/polling/device_file_builder.h"
#include "tests/support/temp_dir.h"

using modbus::dtFloat32;
using modbus::kWordOrderHighFirst;
using modbus::tmRtuOverTcp;
using polling::AnswerWaitMs;
using polling::gtCoils;
using polling::gtInputRegisters;
using polling::kGroupsPerDeviceCapacity;
using polling::kInversionOn;
using polling::kModBusDevCapacity;
using polling::kProzrChannelCapacity;
using polling::kTagsPerGroupCapacity;
using polling::ModBus_dev;
using polling::ModBusDevCount;
using polling::NumberModbusTags;
using polling::ProzrChannelCount;
using polling::ProzrChannels;
using polling::ReadModbusCfg;
using polling::ResetPollingTables;
using polling::TModBus_dev;
using polling::TREG_MB;
using polling::TTAG_REG;

namespace {

using testing_support::BuildModbusCfg;
using testing_support::CfgChannel;
using testing_support::CfgDevice;
using testing_support::CfgGroup;
using testing_support::CfgTag;

class DeviceFileTest : public ::testing::Test {
 protected:
  // The tables are globals shared by all tests, so clearing them here keeps each case's devices
  // out of the next.
  ~DeviceFileTest() override { ResetPollingTables(); }

  // Each read goes through a real Modbus.cfg in the temporary directory, overwriting the earlier
  // one.
  void Read(const std::string& text) {
    dir_.Write("Modbus.cfg", text);
    ReadModbusCfg(dir_.File("Modbus.cfg"));
  }

  testing_support::TempDir dir_;
};

TEST_F(DeviceFileTest, ReadsEveryRowIntoItsField) {
  CfgDevice d;
  d.name = "Счётчик";
  d.port = "/dev/ttyUSB0";
  d.answer_wait_ms = 250;
  d.baud = 19200;
  d.data_bits = 7;
  d.stop_bits = 2;
  d.parity = "Even";
  d.slave_address = 17;
  d.tcp_mode = 2;
  d.tcp_port = 4001;
  d.host = "10.0.0.5";
  d.fail_retry_sec = 30;
  d.tcp_client_mode = true;
  d.oscill_download = true;
  d.typ_dev = 5;
  d.password = "secret";
  // Start register 100, 8 registers, type 3 (read as gtInputRegisters), divisor 4.
  CfgGroup g{"Regs", 100, 8, 3, 4, {}};
  // Bit 3, data type 5 (read as dtFloat32), word order 2 (high first), inversion 2 (on), then the
  // on and off commands.
  g.tags.push_back({"P", 101, "0.1", "-5", 3, 5, 2, 2, "01 05 00 01 FF 00", "01 05 00 01 00 00"});
  g.tags.push_back({"Q", 103, "2.5E1", "0", 0, 1, 0, 0, "", ""});
  d.groups = {g, CfgGroup{"Coils", 1, 16, 0, 0, {}}};
  Read(BuildModbusCfg({d}, {{"/dev/ttyUSB0", 7001, 0}, {"h:1", 7002, 6000}}));

  ASSERT_EQ(ModBusDevCount, 1);
  const TModBus_dev& dev = ModBus_dev[1];
  EXPECT_EQ(dev.Name, "Счётчик");
  EXPECT_EQ(dev.Port, "/dev/ttyUSB0");
  // The wait goes into the global AnswerWaitMs, not into the device.
  EXPECT_EQ(AnswerWaitMs.load(), 250);
  EXPECT_EQ(dev.BaudRate, 19200);
  EXPECT_EQ(dev.DataBits, 7);
  EXPECT_EQ(dev.StopBits, 2);
  EXPECT_EQ(dev.Parity, "Even");
  EXPECT_EQ(dev.SlaveAddress, 17);
  EXPECT_EQ(dev.TcpMode, tmRtuOverTcp);
  EXPECT_EQ(dev.TcpPort, 4001);
  EXPECT_EQ(dev.Host, "10.0.0.5");
  EXPECT_EQ(dev.FailRetrySec, 30);
  EXPECT_TRUE(dev.TcpClientMode);
  EXPECT_TRUE(dev.OscillDownload);
  EXPECT_EQ(dev.typ_dev, 5);
  EXPECT_EQ(dev.Password, "secret");
  ASSERT_EQ(dev.GroupCount, 2);
  EXPECT_EQ(dev.PollDivisors[1], 4);
  EXPECT_EQ(dev.PollDivisors[2], 0);
  const TREG_MB& regs = dev.RegGroups[1];
  EXPECT_EQ(regs.Name, "Regs");
  EXPECT_EQ(regs.StartReg, 100);
  EXPECT_EQ(regs.RegCount, 8);
  EXPECT_EQ(regs.GroupType, gtInputRegisters);
  ASSERT_EQ(regs.TagCount, 2);
  const TTAG_REG& p = regs.Tags[1];
  EXPECT_EQ(p.Name, "P");
  EXPECT_EQ(p.RegAddr, 101);
  EXPECT_DOUBLE_EQ(p.Scale, 0.1);
  EXPECT_DOUBLE_EQ(p.Offset, -5);
  EXPECT_EQ(p.BitNumber, 3);
  EXPECT_EQ(p.DataType, dtFloat32);
  EXPECT_EQ(p.WordOrder, kWordOrderHighFirst);
  EXPECT_EQ(p.Inversion, kInversionOn);
  EXPECT_EQ(p.CmdOn, "01 05 00 01 FF 00");
  EXPECT_EQ(p.CmdOff, "01 05 00 01 00 00");
  // The scale text "2.5E1" is read with its exponent, giving 25.
  EXPECT_DOUBLE_EQ(regs.Tags[2].Scale, 25);
  EXPECT_EQ(dev.RegGroups[2].GroupType, gtCoils);
  EXPECT_EQ(dev.RegGroups[2].TagCount, 0);
  ASSERT_EQ(ProzrChannelCount, 2);
  EXPECT_EQ(ProzrChannels[1].Name, "/dev/ttyUSB0");
  EXPECT_EQ(ProzrChannels[1].ListenPort, 7001);
  EXPECT_EQ(ProzrChannels[2].Name, "h:1");
}

// Only "Com" in exactly that case, with one digit 1..9 and a colon, becomes a device path. Lower
// case, 0 and two digits pass unchanged.
TEST_F(DeviceFileTest, PortNamesOfWindowsComPortsAreMapped) {
  const std::pair<const char*, const char*> cases[] = {
      {"Com3:", "\\\\.\\COM3"}, {"Com9:", "\\\\.\\COM9"},     {"com3:", "com3:"},
      {"Com0:", "Com0:"},       {"/dev/ttyS0", "/dev/ttyS0"}, {"Com10:", "Com10:"}};
  for (const auto& [in, out] : cases) {
    CfgDevice d;
    d.port = in;
    Read(BuildModbusCfg({d}));
    EXPECT_EQ(ModBus_dev[1].Port, out) << in;
  }
}

// Each device overwrites the one global wait, so the last value read, 1000, remains.
TEST_F(DeviceFileTest, LastDevicesAnswerWaitHoldsForAll) {
  CfgDevice a, b;
  a.answer_wait_ms = 300;
  b.answer_wait_ms = 1000;
  Read(BuildModbusCfg({a, b}));
  EXPECT_EQ(AnswerWaitMs.load(), 1000);
}

// Hold times 0, 4999 and -1 rise to 5000, while 6000 stays.
TEST_F(DeviceFileTest, ChannelHoldTimeIsAtLeastFiveSeconds) {
  Read(BuildModbusCfg({CfgDevice{}}, {{"a", 1, 0}, {"b", 2, 4999}, {"c", 3, 6000}, {"d", 4, -1}}));
  ASSERT_EQ(ProzrChannelCount, 4);
  EXPECT_EQ(ProzrChannels[1].HoldMs, 5000);
  EXPECT_EQ(ProzrChannels[2].HoldMs, 5000);
  EXPECT_EQ(ProzrChannels[3].HoldMs, 6000);
  EXPECT_EQ(ProzrChannels[4].HoldMs, 5000);
}

// The group count appears on the device's second line and again on its twelfth. Only the twelfth
// drives the read, so two groups are still read and the later password section stays in step.
TEST_F(DeviceFileTest, TwelfthValueDecidesTheGroupCount) {
  CfgDevice d;
  d.groups = {CfgGroup{"A", 1, 1, 4, 1, {}}, CfgGroup{"B", 2, 1, 4, 1, {}}};
  d.password = "pw";
  std::string text = BuildModbusCfg({d});
  // The first group-count line (the device's second line) says 3.
  const size_t first = text.find("\r\n") + 2;
  const size_t second = text.find("\r\n", first) + 2;
  text.replace(second, 1, "3");
  Read(text);
  ASSERT_EQ(ModBus_dev[1].GroupCount, 2);
  EXPECT_EQ(ModBus_dev[1].RegGroups[2].Name, "B");
  EXPECT_EQ(ModBus_dev[1].Password, "pw");  // every later section read 2 groups
}

// Reading ends with the text, yet all three devices count with empty fields. The preset wait of 77
// ends as 0.
TEST_F(DeviceFileTest, FileEndingAfterTheCountGivesEmptyDevices) {
  AnswerWaitMs = 77;
  Read("3\r\n");
  ASSERT_EQ(ModBusDevCount, 3);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(ModBus_dev[i].Name, "");
    EXPECT_EQ(ModBus_dev[i].GroupCount, 0);
    EXPECT_EQ(ModBus_dev[i].SlaveAddress, 0);
  }
  EXPECT_EQ(AnswerWaitMs.load(), 0);
  EXPECT_EQ(ProzrChannelCount, 0);
}

TEST_F(DeviceFileTest, NonNumberStopsTheReadingAndKeepsWhatCameBefore) {
  CfgDevice a, b;
  a.name = "A";
  b.name = "B";
  b.baud = 0;
  std::string text = BuildModbusCfg({a, b});
  // Device a's baud is 9600, so a 0 followed by 8, 1 and N matches only b's baud line. The match
  // starts at the line end before it, hence the +2.
  const size_t baud_line = text.find("\r\n0\r\n8\r\n1\r\nN\r\n");  // b's baud line
  ASSERT_NE(baud_line, std::string::npos);
  text.replace(baud_line + 2, 1, "fast");
  // Device a stays whole and b keeps its name, but b's baud and later fields stay 0. Every later
  // section is skipped, so even a's retry time stays 0.
  Read(text);
  EXPECT_EQ(ModBusDevCount, 2);
  EXPECT_EQ(ModBus_dev[1].BaudRate, 9600);
  EXPECT_EQ(ModBus_dev[2].Name, "B");
  EXPECT_EQ(ModBus_dev[2].BaudRate, 0);
  EXPECT_EQ(ModBus_dev[2].SlaveAddress, 0);
  EXPECT_EQ(ModBus_dev[1].FailRetrySec, 0);  // later sections never read
}

// Stop bits of 256 end the read there: StopBits stays 0 and the parity after it is never read.
TEST_F(DeviceFileTest, OutOfRangeStopBitsIsABrokenFile) {
  CfgDevice d;
  d.stop_bits = 256;
  Read(BuildModbusCfg({d}));
  EXPECT_EQ(ModBusDevCount, 1);
  EXPECT_EQ(ModBus_dev[1].StopBits, 0);
  EXPECT_EQ(ModBus_dev[1].Parity, "");
}

// The first read fills device 1, and reading a missing file then empties every table.
TEST_F(DeviceFileTest, MissingFileLeavesEveryTableEmpty) {
  Read("1\r\nX\r\n");
  ReadModbusCfg(dir_.File("none.cfg"));
  EXPECT_EQ(ModBusDevCount, 0);
  EXPECT_EQ(ModBus_dev[1].Name, "");
  EXPECT_EQ(ProzrChannelCount, 0);
}

// Each list is longer than its table. Only what fits is stored, but the extra values are still
// read, so the last device's wait still applies, the group after the long one gets its tag Z, and
// the device at the table's end keeps its own password.
TEST_F(DeviceFileTest, CountsBeyondTheTablesAreReadPastNotStored) {
  std::vector<CfgDevice> devices(kModBusDevCapacity + 2);
  CfgGroup big{"Big", 1, 10, 4, 1, {}};
  for (int t = 1; t <= kTagsPerGroupCapacity + 3; ++t)
    big.tags.push_back({"T" + std::to_string(t), t, "1", "0", 0, 0, 0, 0, "on", "off"});
  devices[0].groups = {
      big, CfgGroup{"After", 7, 1, 3, 1, {CfgTag{"Z", 7, "1", "0", 0, 0, 0, 0, "", ""}}}};
  devices.back().name = "Last";
  devices.back().answer_wait_ms = 555;
  devices.back().password = "last-pw";
  devices[kModBusDevCapacity - 1].password = "kept-pw";
  std::vector<CfgChannel> channels(kProzrChannelCapacity + 5, CfgChannel{"c", 1, 5000});
  Read(BuildModbusCfg(devices, channels));

  EXPECT_EQ(ModBusDevCount, kModBusDevCapacity);
  EXPECT_EQ(AnswerWaitMs.load(), 555);  // the last device of the file still counts
  const TModBus_dev& first = ModBus_dev[1];
  ASSERT_EQ(first.RegGroups[1].TagCount, kTagsPerGroupCapacity);
  EXPECT_EQ(first.RegGroups[1].Tags[kTagsPerGroupCapacity].Name, "T128");
  EXPECT_EQ(first.RegGroups[1].Tags[kTagsPerGroupCapacity].CmdOn, "on");
  // The group after the long one is still in step with the file.
  EXPECT_EQ(first.RegGroups[2].Tags[1].Name, "Z");
  EXPECT_EQ(ModBus_dev[kModBusDevCapacity].Password, "kept-pw");
  EXPECT_EQ(ProzrChannelCount, kProzrChannelCapacity);
}

// The counts of 2147483647 come with almost no text after them. Reading must end at the text's
// end, and the stored counts stay within capacity.
TEST_F(DeviceFileTest, HugeCountsInAShortFileEndQuickly) {
  for (const char* text : {"2147483647\r\n",
                           "1\r\nD\r\n0\r\n/dev/x\r\n0\r\n0\r\n100\r\n9600\r\n8\r\n"
                           "1\r\nN\r\n1\r\n2147483647\r\nG\r\n"}) {
    Read(text);
    EXPECT_LE(ModBusDevCount, kModBusDevCapacity);
    EXPECT_LE(ModBus_dev[1].GroupCount, kGroupsPerDeviceCapacity);
  }
}

// Numbers start at 101 for device 1, whose first group's tags take 103 and 104. Its empty second
// group shows FirstTagNumber 106 above LastTagNumber 105. Device 2 is 107 and its tag is 109.
TEST_F(DeviceFileTest, NumbersDevicesGroupsAndTags) {
  CfgDevice a, b;
  a.groups = {CfgGroup{"A1", 1, 2, 4, 1, {CfgTag{}, CfgTag{}}}, CfgGroup{"A2", 1, 1, 4, 1, {}}};
  b.groups = {CfgGroup{"B1", 1, 1, 4, 1, {CfgTag{}}}};
  Read(BuildModbusCfg({a, b}));
  NumberModbusTags();
  const TModBus_dev& d1 = ModBus_dev[1];
  EXPECT_EQ(d1.ObjNumber, 101);
  EXPECT_EQ(d1.RegGroups[1].FirstTagNumber, 103);
  EXPECT_EQ(d1.RegGroups[1].LastTagNumber, 104);
  EXPECT_EQ(d1.RegGroups[1].Tags[1].TagNumber, 103);
  EXPECT_EQ(d1.RegGroups[1].Tags[2].TagNumber, 104);
  EXPECT_EQ(d1.RegGroups[2].FirstTagNumber, 106);
  EXPECT_EQ(d1.RegGroups[2].LastTagNumber, 105);
  EXPECT_EQ(ModBus_dev[2].ObjNumber, 107);
  EXPECT_EQ(ModBus_dev[2].RegGroups[1].Tags[1].TagNumber, 109);
}

// ---- The check of an uploaded device file -----------------------------------

// The text with its nth line (1-based) replaced.
std::string WithLine(const std::string& text, int nth, const std::string& line) {
  size_t begin = 0;
  for (int i = 1; i < nth; ++i) begin = text.find('\n', begin) + 1;
  const size_t end = text.find('\r', begin);
  return text.substr(0, begin) + line + text.substr(end);
}

// Gives the line after the last line end, where a reader stands when the text runs out.
std::string LineOfEnd(const std::string& text) {
  return std::to_string(std::count(text.begin(), text.end(), '\n') + 1);
}

// CheckModbusCfgText returns "" for text that reads through to its last value, and otherwise
// returns "Modbus.cfg line N: " followed by the reason. Text after the last value is no error.
TEST_F(DeviceFileTest, ACheckFindsWhereTheReadingWouldStop) {
  CfgDevice d;
  d.groups = {CfgGroup{"Regs", 100, 8, 3, 1, {CfgTag{}, CfgTag{}}}};
  const std::string good = BuildModbusCfg({d, d}, {{"/dev/ttyS0", 7001, 0}});
  // Drops the final line, the last channel's empty line, by cutting after the line end before it.
  const std::string without_last_line = good.substr(0, good.rfind("\r\n", good.size() - 3) + 2);
  const std::string cut = good.substr(0, good.size() / 2);
  const struct {
    const char* what;
    std::string text;
    std::string said;
  } cases[] = {
      {"the whole file", good, ""},
      {"more after the last value", good + "x\r\n", ""},
      {"no devices and no channels", "0\r\n0\r\n\r\n0\r\n", ""},
      {"cut before its last line", without_last_line,
       "Modbus.cfg line " + LineOfEnd(without_last_line) + ": the file ends before its last value"},
      {"cut in the middle", cut,
       "Modbus.cfg line " + LineOfEnd(cut) + ": the file ends before its last value"},
      {"empty", "", "Modbus.cfg line 1: the file ends before its last value"},
      {"a word for the baud rate", WithLine(good, 8, "fast"),
       "Modbus.cfg line 8: a number was expected"},
      {"a spare word beyond 16 bits", WithLine(good, 6, "70000"),
       "Modbus.cfg line 6: a number from 0 to 65535 was expected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(polling::CheckModbusCfgText(c.text), c.said);
  }
}

// The polling threads run on the tables the start read while a file from
// outside is tried.
TEST_F(DeviceFileTest, ACheckKeepsNothingOfTheFileItReads) {
  CfgDevice d;
  d.name = "Boiler";
  d.answer_wait_ms = 300;
  d.groups = {CfgGroup{"Regs", 100, 8, 3, 1, {CfgTag{}}}};
  Read(BuildModbusCfg({d}, {{"/dev/ttyS0", 7001, 0}}));
  CfgDevice other = d;
  other.name = "Other";
  other.answer_wait_ms = 900;
  other.groups.push_back(other.groups[0]);
  const std::string text = BuildModbusCfg({other, other, other}, {{"a", 1, 0}, {"b", 2, 0}});
  for (const std::string& t : {text, text.substr(0, text.size() / 2), WithLine(text, 8, "x")}) {
    (void)polling::CheckModbusCfgText(t);
    EXPECT_EQ(ModBusDevCount, 1);
    EXPECT_EQ(ModBus_dev[1].Name, "Boiler");
    EXPECT_EQ(ModBus_dev[1].GroupCount, 1);
    EXPECT_EQ(ModBus_dev[2].Name, "");
    EXPECT_EQ(AnswerWaitMs.load(), 300);
    EXPECT_EQ(ProzrChannelCount, 1);
    EXPECT_EQ(ProzrChannels[1].Name, "/dev/ttyS0");
  }
}

}  // namespace
