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
    regs.tags = {Tag("u16", 100), Tag("i32", 101), Tag("f32", 103)};
    regs.tags[1].data_type = dtInt32;
    regs.tags[1].word_order = 2;
    regs.tags[2].data_type = dtFloat32;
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
  EXPECT_TRUE(DropMailboxWriteFor(1));
  TakeNextModbusWriteFor(lines);
  EXPECT_EQ(MailboxSnapshot().Value, 4);
  EXPECT_EQ(BuferWriteCount(), 0);
  ExchangeRunning = false;
}

TEST_F(WriteEntry, UnboundVariableEntersNothing) {
  Perem[1].MBDevice = 0;
  EXPECT_EQ(Entered("coil", "1").Device, 0);
}

}  // namespace
