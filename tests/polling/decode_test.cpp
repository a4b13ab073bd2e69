// From polled registers and bits to variable texts: the tag decoding rules,
// the group decode with its range and failure rules, and the binding of
// variables to tags.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/perem.h"
#include "polling/device_file.h"
#include "polling/device_tables.h"
#include "polling/reg_decode.h"
#include "polling/tag_lookup.h"
#include "tests/polling/device_file_builder.h"
#include "tests/support/temp_dir.h"

using core::FindPeremIndex;
using core::Perem;
using core::PeremCount;
using core::pkPolled;
using core::RebuildPeremNameIndex;
using core::Tx2;
using modbus::dtFloat32;
using modbus::dtInt16;
using modbus::dtInt32;
using modbus::dtOffset16;
using modbus::dtUInt16;
using modbus::dtUInt32;
using polling::BindPeremToModbusTags;
using polling::BoundTag;
using polling::DecodeRegGroup;
using polling::DecodeTagRaw;
using polling::gtCoils;
using polling::gtDiscreteInputs;
using polling::gtHoldingRegisterBits;
using polling::gtHoldingRegisters;
using polling::gtInputRegisters;
using polling::gtNotPolled;
using polling::ModBus_dev;
using polling::ReadModbusCfgText;
using polling::RegImage;
using polling::ResetPollingTables;
using polling::TTAG_REG;

namespace {

using testing_support::BuildModbusCfg;
using testing_support::CfgDevice;
using testing_support::CfgGroup;
using testing_support::CfgTag;

// One golden vector: the group type, the tag settings and the two register words as they stand in
// the image (w1 first). raw is the value DecodeTagRaw should give, or nullopt when the words give
// no number.
struct RawCase {
  const char* what;
  int32_t group_type;
  int32_t data_type;
  int32_t word_order;
  int32_t bit_number;
  int32_t inversion;
  int32_t w1;
  int32_t w2;
  std::optional<double> raw;
};

class TagDecoding : public ::testing::TestWithParam<RawCase> {};

TEST_P(TagDecoding, GivesTheRawValue) {
  const RawCase& c = GetParam();
  TTAG_REG tag;
  tag.DataType = c.data_type;
  tag.WordOrder = c.word_order;
  // BitNumber is a uint8_t, so the int is narrowed; every case stays within 0..17.
  tag.BitNumber = static_cast<uint8_t>(c.bit_number);
  tag.Inversion = c.inversion;
  EXPECT_EQ(DecodeTagRaw(c.group_type, tag, c.w1, c.w2), c.raw) << c.what;
}

// Worked cases: word order 2 puts w1 high, so 1*65536+2 = 65538, while orders 0, 1 and 3 put w1
// low, so 2*65536+1 = 131073. 16O subtracts 32768: 0x7FF6 is 32758, giving -10. Bits count from
// the top: bit 1 is 0x8000 and bit 16 is 0x0001. Inversion 2 flips coils and discrete inputs, 1
// leaves them, and holding-register bits ignore it.
INSTANTIATE_TEST_SUITE_P(
    GoldenVectors, TagDecoding,
    ::testing::Values(
        RawCase{"uint16", gtHoldingRegisters, dtUInt16, 0, 0, 0, 0xFFFF, 0, 65535},
        RawCase{"int16 -1", gtHoldingRegisters, dtInt16, 0, 0, 0, 0xFFFF, 0, -1},
        RawCase{"int16 from input registers", gtInputRegisters, dtInt16, 0, 0, 0, 0x8000, 0,
                -32768},
        RawCase{"16O", gtHoldingRegisters, dtOffset16, 0, 0, 0, 0x7FF6, 0, -10},
        RawCase{"uint32 high first", gtHoldingRegisters, dtUInt32, 2, 0, 0, 1, 2, 65538},
        RawCase{"uint32 low first", gtHoldingRegisters, dtUInt32, 1, 0, 0, 1, 2, 131073},
        RawCase{"uint32 order 0 is low first", gtHoldingRegisters, dtUInt32, 0, 0, 0, 1, 2, 131073},
        RawCase{"uint32 order 3 is low first", gtHoldingRegisters, dtUInt32, 3, 0, 0, 1, 2, 131073},
        RawCase{"uint32 top", gtHoldingRegisters, dtUInt32, 2, 0, 0, 0xFFFF, 0xFFFF, 4294967295.0},
        RawCase{"int32 -2", gtHoldingRegisters, dtInt32, 2, 0, 0, 0xFFFF, 0xFFFE, -2},
        RawCase{"int32 low first", gtHoldingRegisters, dtInt32, 0, 0, 0, 0xFFFE, 0xFFFF, -2},
        RawCase{"float 10", gtHoldingRegisters, dtFloat32, 2, 0, 0, 0x4120, 0, 10},
        RawCase{"float 1.5 low first", gtHoldingRegisters, dtFloat32, 1, 0, 0, 0, 0x3FC0, 1.5},
        RawCase{"float NaN", gtHoldingRegisters, dtFloat32, 2, 0, 0, 0x7FC0, 0, std::nullopt},
        RawCase{"float infinity", gtHoldingRegisters, dtFloat32, 2, 0, 0, 0x7F80, 0, std::nullopt},
        RawCase{"unknown data type", gtHoldingRegisters, 6, 0, 0, 0, 5, 0, std::nullopt},
        RawCase{"bit 1 is the top bit", gtHoldingRegisterBits, 0, 0, 1, 0, 0x8000, 0, 1},
        RawCase{"bit 16 is the lowest", gtHoldingRegisterBits, 0, 0, 16, 0, 0x8000, 0, 0},
        RawCase{"bit 16 set", gtHoldingRegisterBits, 0, 0, 16, 0, 0x0001, 0, 1},
        RawCase{"bit 0 reads as 1", gtHoldingRegisterBits, 0, 0, 0, 0, 0x8000, 0, 1},
        RawCase{"bit 17 takes the word", gtHoldingRegisterBits, 0, 0, 17, 0, 0x0100, 0, 1},
        RawCase{"bit 17 of 0", gtHoldingRegisterBits, 0, 0, 17, 0, 0, 0, 0},
        RawCase{"bit tag not inverted", gtHoldingRegisterBits, 0, 0, 1, 2, 0x8000, 0, 1},
        RawCase{"coil", gtCoils, 0, 0, 0, 0, 1, 0, 1},
        RawCase{"coil inverted", gtCoils, 0, 0, 0, 2, 1, 0, 0},
        RawCase{"input inverted", gtDiscreteInputs, 0, 0, 0, 2, 0, 0, 1},
        RawCase{"inversion 1 is none", gtDiscreteInputs, 0, 0, 0, 1, 0, 0, 0},
        RawCase{"group not polled", gtNotPolled, 0, 0, 0, 0, 1, 0, std::nullopt}));

// Device "D" with one group and tags from the device file; variables named
// after the tags and bound to them.
class GroupDecode : public ::testing::Test {
 protected:
  // The tables are process globals, so resetting them here keeps one case's devices and tags out
  // of the next.
  ~GroupDecode() override { ResetPollingTables(); }

  // Variables v_<tag> take indexes 1..n in tag order, so Perem[i] pairs with Tags[i]; with
  // link_status an "Alarm" variable follows. PeremCount is set before the name index is rebuilt
  // and before binding, so both see all n variables.
  void Load(CfgGroup group, bool link_status = false) {
    CfgDevice d;
    d.name = "D";
    d.groups = {std::move(group)};
    ReadModbusCfgText(BuildModbusCfg({d}));
    int32_t n = 0;
    for (const CfgTag& t : d.groups[0].tags) AddVar(++n, t.name);
    if (link_status) AddVar(++n, "Alarm");
    PeremCount = n;
    RebuildPeremNameIndex();
    BindPeremToModbusTags();
  }

  void AddVar(int32_t i, const std::string& item) {
    Tx2& x = Perem[i];
    x.Name = "v_" + item;
    x.Kind = pkPolled;
    x.Source = "D";
    x.Item = item;
  }

  // image[0] lands in RegImage[1], the group's first register. The rest is zeroed so nothing from
  // an earlier Decode lingers. carried defaults to the whole image, as if the answer brought every
  // value.
  void Decode(std::vector<int32_t> image, bool failed = false, int32_t carried = -1) {
    RegImage.fill(0);
    for (size_t p = 0; p < image.size(); ++p) RegImage[p + 1] = image[p];
    DecodeRegGroup(1, 1, failed, carried < 0 ? static_cast<int32_t>(image.size()) : carried);
  }

  std::string Value(const std::string& item) {
    return Perem[FindPeremIndex("v_" + item)].Value.Get();
  }

  testing_support::ProgramDirFixture program_;
};

// Defaults to a one-register unsigned 16-bit tag with scale "1" and offset "0", so the value shown
// equals the register.
CfgTag Tag(std::string name, int reg, int data_type = dtUInt16, std::string scale = "1",
           std::string offset = "0") {
  CfgTag t;
  t.name = std::move(name);
  t.reg_addr = reg;
  t.data_type = data_type;
  t.scale = std::move(scale);
  t.offset = std::move(offset);
  return t;
}

// The group covers registers 100..103. scaled gives 235 * 0.1 + (-5) = 18.5, and last at 103 reads
// the fourth word, 7.
TEST_F(GroupDecode, OnlyTagsInsideTheGroupAreDecodedAndScaled) {
  CfgGroup g;
  g.start_reg = 100;
  g.reg_count = 4;
  g.tags = {Tag("scaled", 100, dtUInt16, "0.1", "-5"), Tag("last", 103), Tag("after", 104),
            Tag("before", 99)};
  Load(g);
  Decode({235, 0, 0, 7});
  EXPECT_EQ(Value("scaled"), "18.5");
  EXPECT_EQ(Value("last"), "7");
  EXPECT_EQ(Value("after"), "");
  EXPECT_EQ(Value("before"), "");
}

// Scale 0 counts as 1, so 40 * 1 + 2 = 42, and the tag's Scale is rewritten to 1 for later
// decodes.
TEST_F(GroupDecode, ScaleZeroCountsAsOneFromThenOn) {
  CfgGroup g;
  g.tags = {Tag("t", 1, dtUInt16, "0", "2")};
  Load(g);
  Decode({40});
  EXPECT_EQ(Value("t"), "42");
  EXPECT_EQ(ModBus_dev[1].RegGroups[1].Tags[1].Scale, 1);
}

TEST_F(GroupDecode, FailedExchangeGivesQuestionMarksAndKeepsTheLastRawValue) {
  CfgGroup g;
  g.tags = {Tag("t", 1), Tag("f", 2, dtFloat32)};
  g.tags[1].word_order = 2;
  Load(g);
  Decode({5, 0x4120, 0});
  EXPECT_EQ(Value("t"), "5");
  EXPECT_EQ(Value("f"), "10");
  Decode({6, 0x4120, 0}, true);
  EXPECT_EQ(Value("t"), "??");
  EXPECT_EQ(Value("f"), "??");
  // A float that is no number is no value; its last raw value stays.
  Decode({6, 0x7FC0, 0});
  EXPECT_EQ(Value("f"), "??");
  EXPECT_EQ(Value("t"), "6");
  EXPECT_EQ(ModBus_dev[1].RegGroups[1].Tags[2].RawValue, 10);
}

// Registers 1..5: nan at 1-2, -infinity at 3-4, and a tag of data type 9, for which no decoding
// rule exists.
TEST_F(GroupDecode, RegistersThatGiveNoNumberShowNoValue) {
  CfgGroup g;
  g.reg_count = 5;
  g.tags = {Tag("nan", 1, dtFloat32), Tag("inf", 3, dtFloat32), Tag("unknown", 5, 9)};
  g.tags[0].word_order = 2;
  g.tags[1].word_order = 2;
  Load(g);
  // At the first start no earlier value exists: neither "0" nor the offset.
  Decode({0x7FC0, 0, 0xFF80, 0, 7});
  EXPECT_EQ(Value("nan"), "??");
  EXPECT_EQ(Value("inf"), "??");
  EXPECT_EQ(Value("unknown"), "??");
  Decode({0x4120, 0, 0x4120, 0, 7});
  EXPECT_EQ(Value("nan"), "10");
  Decode({0x7F80, 0, 0x4120, 0, 7});  // +infinity after a good value
  EXPECT_EQ(Value("nan"), "??");
  EXPECT_EQ(Value("inf"), "10");
}

TEST_F(GroupDecode, AddressesAtTheEndOfThe32BitRangeStayInsideTheImage) {
  CfgGroup g;
  g.start_reg = 1;
  g.reg_count = std::numeric_limits<int32_t>::max();
  g.tags = {Tag("top", std::numeric_limits<int32_t>::max(), dtFloat32), Tag("first", 1)};
  Load(g);
  Decode({3});
  EXPECT_EQ(Value("top"), "??");
  EXPECT_EQ(Value("first"), "3");
}

TEST_F(GroupDecode, ValuesBeyondWhatTheAnswerCarriedAreNoValues) {
  CfgGroup g;
  g.group_type = gtCoils;
  g.reg_count = 16;
  g.tags = {Tag("c3", 3), Tag("c12", 12)};
  Load(g);
  // Bits 9..16 still hold 1s of an earlier, longer answer.
  Decode({0, 0, 1, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1}, false, 8);
  EXPECT_EQ(Value("c3"), "1");
  EXPECT_EQ(Value("c12"), "??");
}

// cut starts at the group's last register and would need register 3, so it has no value. whole
// reads 0xFFFF 0xFFFF as -1.
TEST_F(GroupDecode, TwoRegisterTagAtTheGroupsLastRegisterIsNoValue) {
  CfgGroup g;
  g.reg_count = 2;
  g.tags = {Tag("whole", 1, dtInt32), Tag("cut", 2, dtInt32)};
  Load(g);
  Decode({0xFFFF, 0xFFFF});
  EXPECT_EQ(Value("whole"), "-1");
  EXPECT_EQ(Value("cut"), "??");
}

// Bit 3 is 0x2000 counting from the top, and it is set in 0x2001. The whole word is kept in
// MBRegImage so a later bit write can send it with that one bit changed.
TEST_F(GroupDecode, BitGroupKeepsTheRegisterWordForBitWrites) {
  CfgGroup g;
  g.group_type = gtHoldingRegisterBits;
  g.reg_count = 1;
  CfgTag b = Tag("b3", 1);
  b.bit_number = 3;
  g.tags = {b};
  Load(g);
  Decode({0x2001});
  EXPECT_EQ(Value("b3"), "1");
  EXPECT_EQ(Perem[1].MBRegImage.load(), 0x2001);
  Decode({0x0001}, true);  // a failed exchange leaves the word alone
  EXPECT_EQ(Perem[1].MBRegImage.load(), 0x2001);
}

// x is at index 1, b at 2 and Alarm at 3. The variable gets its tag's device, group, address, bit
// and command texts, and the tag points back to the variable.
TEST_F(GroupDecode, BindingFillsTheVariablesDeviceFields) {
  CfgGroup g;
  g.group_type = gtHoldingRegisterBits;
  g.start_reg = 10;
  CfgTag b = Tag("b", 12, dtUInt16);
  b.bit_number = 5;
  b.cmd_on = "0500";
  b.cmd_off = "0501";
  g.tags = {Tag("x", 10), b};
  Load(g, true);
  const Tx2& x = Perem[2];
  EXPECT_EQ(x.MBDevice, 1);
  EXPECT_EQ(x.MBGroupType, gtHoldingRegisterBits);
  EXPECT_EQ(x.MBRegAddr, 12);
  EXPECT_EQ(x.MBGroupIndex, 1);
  EXPECT_EQ(x.MBBitNumber, 5);
  EXPECT_EQ(x.MBCmdOn, "0500");
  EXPECT_EQ(x.MBCmdOff, "0501");
  EXPECT_EQ(ModBus_dev[1].RegGroups[1].Tags[2].PeremIndex, 2);
  // The variable whose Item is "Alarm" becomes the device's alarm variable through its Item alone.
  EXPECT_EQ(ModBus_dev[1].AlarmPeremIndex, 3);
  EXPECT_EQ(Perem[3].MBDevice, 0);  // "Alarm" names no tag here
  EXPECT_EQ(BoundTag(2), &ModBus_dev[1].RegGroups[1].Tags[2]);
}

// Binding matches both Source and Item: Perem[2] names tag x on device E, and Perem[3] names
// device D but tag y, which does not exist.
TEST_F(GroupDecode, VariablesOfOtherDevicesOrTagsStayUnbound) {
  CfgGroup g;
  g.tags = {Tag("x", 1)};
  Load(g);
  Perem[2].Name = "other";
  Perem[2].Source = "E";
  Perem[2].Item = "x";
  Perem[3].Name = "missing";
  Perem[3].Source = "D";
  Perem[3].Item = "y";
  PeremCount = 3;
  BindPeremToModbusTags();
  EXPECT_EQ(Perem[2].MBDevice, 0);
  EXPECT_EQ(Perem[3].MBDevice, 0);
  EXPECT_EQ(BoundTag(3), nullptr);
}

}  // namespace
