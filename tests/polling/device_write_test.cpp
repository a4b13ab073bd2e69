// Entering device writes: what a written value becomes, the mailbox and the
// queue behind it, and the relay password.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/globals.h"
#include "core/perem.h"
#include "core/values.h"
#include "platform/cp1251.h"
#include "polling/device_file.h"
#include "polling/device_tables.h"
#include "polling/device_writes.h"
#include "polling/line_registry.h"
#include "polling/polling.h"
#include "polling/reg_decode.h"
#include "tests/polling/device_file_builder.h"
#include "tests/support/temp_dir.h"

using core::ExchangeRunning;
using core::FindPeremIndex;
using core::Perem;
using core::PeremCount;
using core::pkModbusWrite;
using core::RebuildPeremNameIndex;
using core::SetNewValueToPerem;
using core::Tx2;
using modbus::dtFloat32;
using modbus::dtInt16;
using modbus::dtInt32;
using modbus::dtOffset16;
using modbus::dtUInt16;
using modbus::dtUInt32;
using polling::BindPeremToModbusTags;
using polling::BuferWriteCount;
using polling::ClearBuferWrite;
using polling::DropMailboxWrite;
using polling::gtCoils;
using polling::gtHoldingRegisterBits;
using polling::gtHoldingRegisters;
using polling::kBuferWriteCapacity;
using polling::kDefaultRelayFallbackPassword;
using polling::LineRegistry;
using polling::MailboxSnapshot;
using polling::ReadModbusCfgText;
using polling::ReadRelayPasswordSetting;
using polling::RelayPassword;
using polling::ResetDeviceWrites;
using polling::ResetPollingTables;
using polling::TakeNextModbusWriteFor;
using polling::TBuferWrite;

namespace {

using testing_support::BuildModbusCfg;
using testing_support::CfgDevice;
using testing_support::CfgGroup;
using testing_support::CfgTag;

TEST(RelayPassword, OwnIntegerElseTheFallbackSetting) {
  testing_support::ProgramDirFixture program;
  ResetDeviceWrites();
  EXPECT_EQ(RelayPassword("1234"), 1234);
  EXPECT_EQ(RelayPassword(""), kDefaultRelayFallbackPassword);
  EXPECT_EQ(RelayPassword("abc"), 8362);
  program.dir().Write("cnf.ini", "[Relay]\nFallbackPassword=4321\n");
  ReadRelayPasswordSetting();
  EXPECT_EQ(RelayPassword("abc"), 4321);
  program.dir().Write("cnf.ini", "[Relay]\nFallbackPassword=70000\n");
  ReadRelayPasswordSetting();
  EXPECT_EQ(RelayPassword("abc"), 8362);
  ResetDeviceWrites();
}

// Device "D" (number 1) with a coil group, a register group and a bit group;
// one pkModbusWrite variable per tag.
class WriteEntry : public ::testing::Test {
 protected:
  WriteEntry() {
    CfgDevice d;
    d.name = "D";
    CfgGroup coils;
    coils.group_type = gtCoils;
    coils.tags = {Tag("coil", 3), Tag("cmd", 4, "050013FF00", "")};
    CfgGroup regs;
    regs.start_reg = 100;
    regs.tags = {Tag("u16", 100), Tag("i32", 101), Tag("f32", 103),
                 Tag("i16", 105), Tag("o16", 106), Tag("u32", 107)};
    regs.tags[1].data_type = dtInt32;
    regs.tags[1].word_order = 2;
    regs.tags[2].data_type = dtFloat32;
    regs.tags[3].data_type = dtInt16;
    regs.tags[4].data_type = dtOffset16;
    regs.tags[5].data_type = dtUInt32;
    CfgGroup bits;
    bits.group_type = gtHoldingRegisterBits;
    bits.start_reg = 200;
    bits.tags = {Tag("bit3", 200), Tag("bit3b", 200), Tag("both", 200, "0501", "0502"),
                 Tag("onlyon", 200, "0501", "")};
    bits.tags[0].bit_number = 3;
    bits.tags[1].bit_number = 3;
    bits.tags[2].bit_number = 1;
    bits.tags[3].bit_number = 2;
    d.groups = {coils, regs, bits};
    ReadModbusCfgText(BuildModbusCfg({d}));
    int32_t n = 0;
    for (const CfgGroup& g : d.groups)
      for (const CfgTag& t : g.tags) {
        Tx2& x = Perem[++n];
        x.Name = t.name;
        x.Kind = pkModbusWrite;
        x.Source = "D";
        x.Item = t.name;
      }
    PeremCount = n;
    RebuildPeremNameIndex();
    BindPeremToModbusTags();
    polling::RegisterValueSinks();
    polling::EnableValueSinks();
    ResetDeviceWrites();
  }
  ~WriteEntry() override {
    ResetDeviceWrites();
    ResetPollingTables();
  }

  static CfgTag Tag(std::string name, int reg, std::string on = "", std::string off = "") {
    CfgTag t;
    t.name = std::move(name);
    t.reg_addr = reg;
    t.cmd_on = std::move(on);
    t.cmd_off = std::move(off);
    return t;
  }

  // The write that a value on a variable enters, taken from the mailbox.
  TBuferWrite Entered(const std::string& name, const std::string& value) {
    ResetDeviceWrites();
    SetNewValueToPerem(name, value);
    return MailboxSnapshot();
  }

  testing_support::ProgramDirFixture program_;
};

TEST_F(WriteEntry, ValueTextsBecomeNumbers) {
  EXPECT_EQ(Entered("coil", "True").Value, 1);
  EXPECT_EQ(Entered("coil", "False").Value, 0);
  EXPECT_EQ(Entered("u16", "12.5").Value, 12.5);
  EXPECT_EQ(Entered("u16", "abc").Value, 0);
  EXPECT_EQ(Entered("u16", "??").Device, 0);
  EXPECT_EQ(Entered("u16", "???").Device, 0);
}

TEST_F(WriteEntry, WriteCarriesTheTagsAddressTypeAndWordOrder) {
  const TBuferWrite c = Entered("coil", "1");
  EXPECT_EQ(c.Device, 1);
  EXPECT_EQ(c.Kind, gtCoils);
  EXPECT_EQ(c.RegAddr, 3);
  const TBuferWrite i = Entered("i32", "-5");
  EXPECT_EQ(i.Kind, gtHoldingRegisters);
  EXPECT_EQ(i.RegAddr, 101);
  EXPECT_EQ(i.GroupIndex, 2);
  EXPECT_EQ(i.DataType, dtInt32);
  EXPECT_EQ(i.WordOrder, 2);
  const TBuferWrite k = Entered("cmd", "1");
  EXPECT_EQ(k.CmdOn, "050013FF00");
  EXPECT_EQ(k.CmdOff, "");
}

TEST_F(WriteEntry, BitWriteSendsTheRegisterWordWithTheBitChanged) {
  const int32_t bit3 = FindPeremIndex("bit3");
  Perem[bit3].MBRegImage = 0x0001;
  TBuferWrite w = Entered("bit3", "1");
  EXPECT_EQ(w.Kind, gtHoldingRegisters);
  EXPECT_EQ(w.DataType, dtUInt16);
  EXPECT_EQ(w.RegAddr, 200);
  EXPECT_EQ(w.Value, 0x2001);
  EXPECT_EQ(Entered("bit3", "0").Value, 0x0001);
  EXPECT_EQ(Entered("bit3", "0").Value, 0x0001);
  // Another variable on the same bit starts from its own last polled word.
  Perem[FindPeremIndex("bit3b")].MBRegImage = 0x0100;
  EXPECT_EQ(Entered("bit3b", "1").Value, 0x2100);
}

TEST_F(WriteEntry, BitTagWithCommandStringsChoosesByTheWrittenState) {
  const TBuferWrite both = Entered("both", "1");
  EXPECT_EQ(both.Value, 1);
  EXPECT_EQ(both.CmdOn, "0501");
  EXPECT_EQ(Entered("both", "0").Value, 0);
  const TBuferWrite on = Entered("onlyon", "1");
  EXPECT_EQ(on.Value, 1);
  EXPECT_EQ(on.CmdOn, "0501");
  // No command for the off state: the register word goes out, no command.
  Perem[FindPeremIndex("onlyon")].MBRegImage = 0x4001;
  const TBuferWrite off = Entered("onlyon", "0");
  EXPECT_EQ(off.Value, 0x0001);
  EXPECT_EQ(off.CmdOn, "");
}

// A value its register type cannot carry would go out as another number (its
// low bits): it is refused with a log line, not sent.
TEST_F(WriteEntry, ValueOutsideTheRegisterTypeIsRefused) {
  struct Case {
    const char* name;
    const char* value;
    bool refused;
  };
  const Case cases[] = {
      {"u16", "70000", true},        {"u16", "65535", false},
      {"u16", "65535.4", false},     {"u16", "65535.5", true},
      {"u16", "-1", true},           {"u16", "1e30", true},
      {"i16", "-32768", false},      {"i16", "32768", true},
      {"o16", "32767", false},       {"o16", "-32769", true},
      {"i32", "-2147483648", false}, {"i32", "2147483648", true},
      {"u32", "4294967295", false},  {"u32", "4294967296", true},
      {"u32", "-5", false},  // the magnitude is sent
      {"f32", "70000", false},       {"bit3", "1", false},
      {"coil", "70000", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Entered(c.name, c.value).Device == 0, c.refused) << c.name << " " << c.value;
  EXPECT_NE(
      program_.dir()
          .Read("log_service.txt")
          .find(
              "Запись ТУ отброшена: значение 70000 вне диапазона типа регистра, переменная u16"_w),
      std::string::npos);
}

TEST_F(WriteEntry, BusyMailboxQueuesUpTo999Writes) {
  SetNewValueToPerem("u16", "1");
  for (int i = 2; i <= 1001; ++i) SetNewValueToPerem("u16", std::to_string(i));
  EXPECT_EQ(MailboxSnapshot().Value, 1);
  EXPECT_EQ(BuferWriteCount(), kBuferWriteCapacity);
  ClearBuferWrite();
  EXPECT_EQ(BuferWriteCount(), 0);
  EXPECT_EQ(MailboxSnapshot().Value, 1);  // the write in the mailbox stays
}

TEST_F(WriteEntry, QueueHeadEntersTheMailboxOnlyForADeviceOfARunningLine) {
  ExchangeRunning = true;
  LineRegistry lines;
  SetNewValueToPerem("u16", "1");  // into the mailbox
  SetNewValueToPerem("u16", "2");  // queued behind it
  TakeNextModbusWriteFor(lines);   // no line serves device 1: both are dropped
  EXPECT_EQ(MailboxSnapshot().Device, 0);
  EXPECT_EQ(BuferWriteCount(), 0);
  EXPECT_NE(program_.dir()
                .Read("log_service.txt")
                .find("Запись ТУ отброшена: нет потока опроса устройства D"_w),
            std::string::npos);

  lines.MarkRunning(1);
  SetNewValueToPerem("u16", "3");
  SetNewValueToPerem("u16", "4");
  TakeNextModbusWriteFor(lines);  // the mailbox is busy: nothing moves
  EXPECT_EQ(MailboxSnapshot().Value, 3);
  EXPECT_EQ(BuferWriteCount(), 1);
  const uint64_t taken = MailboxSnapshot().Fill;
  EXPECT_TRUE(DropMailboxWrite(taken));
  TakeNextModbusWriteFor(lines);
  EXPECT_EQ(MailboxSnapshot().Value, 4);
  // The write taken earlier is gone; the one for the same device that
  // entered after it stays.
  EXPECT_FALSE(DropMailboxWrite(taken));
  EXPECT_EQ(MailboxSnapshot().Value, 4);
  EXPECT_EQ(BuferWriteCount(), 0);
  ExchangeRunning = false;
}

// Mended: a write that found the mailbox just emptied went into it ahead of
// the writes already queued, so the device got an older value last.
TEST_F(WriteEntry, AWriteNeverOvertakesTheQueuedOnes) {
  ExchangeRunning = true;
  LineRegistry lines;
  lines.MarkRunning(1);
  SetNewValueToPerem("u16", "1");                         // into the mailbox
  SetNewValueToPerem("u16", "2");                         // queued
  EXPECT_TRUE(DropMailboxWrite(MailboxSnapshot().Fill));  // the device took 1
  SetNewValueToPerem("u16", "3");                         // the mailbox is empty, but 2 waits
  EXPECT_EQ(MailboxSnapshot().Device, 0);
  std::vector<double> sent;
  for (int i = 0; i < 3; ++i) {
    TakeNextModbusWriteFor(lines);
    if (MailboxSnapshot().Device == 0) break;
    sent.push_back(MailboxSnapshot().Value);
    EXPECT_TRUE(DropMailboxWrite(MailboxSnapshot().Fill));
  }
  EXPECT_EQ(sent, (std::vector<double>{2, 3}));
  ExchangeRunning = false;
}

TEST_F(WriteEntry, UnboundVariableEntersNothing) {
  Perem[1].MBDevice = 0;
  EXPECT_EQ(Entered("coil", "1").Device, 0);
}

}  // namespace
