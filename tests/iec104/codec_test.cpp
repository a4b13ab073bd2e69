// The type table, the ASDU codec, the APDU and its queue, as pure functions
// over golden frames.
#include <gtest/gtest.h>

#include <vector>

#include "iec104/apdu.h"
#include "iec104/apdu_queue.h"
#include "iec104/asdu.h"
#include "iec104/mess_buff.h"
#include "iec104/type_ident.h"
#include "platform/cp1251.h"
#include "tests/peers/hex.h"

namespace iec104 {
namespace {

using test_peers::FromHex;
using test_peers::ToHex;

// Builds the link parameters every decode here uses. The test below shows how they land: 12 and 8
// become kMax and wMax, the timeouts 30, 15, 10 and 20 s become t0–t3 in milliseconds, and the
// address sizes are 2-byte common address, 3-byte object address and 2-byte cause.
TPrmn StationPrm() {
  TPrmn prm;
  InitPrmn(prm, "127.0.0.1", 2404, 12, 8, 30, 15, 10, 20);
  return prm;
}

TEST(TypeTableTest, FindsByCodeAndName) {
  const TTypeIdentList& list = TypeIdentList();
  EXPECT_EQ(list.Count(), 67);
  const TTypeIdent* sc = list.FindByCode(58);
  ASSERT_NE(sc, nullptr);
  EXPECT_EQ(sc->Name, NameTypeIdent::C_SC_TA);
  EXPECT_EQ(sc->ElemLen, 1);
  EXPECT_EQ(sc->TimeLen, 7);
  // An unknown code yields nullptr rather than throwing.
  EXPECT_EQ(list.FindByCode(200), nullptr);
  const TTypeIdent* me = list.FindByName(NameTypeIdent::M_ME_TF);
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(me->Code, 36);
  EXPECT_EQ(me->ElemLen, 5);
  EXPECT_EQ(me->QualityType, TQualityType::Q8R);
  EXPECT_EQ(list.FindByCode(45)->Text, "(C_SC_NA) Однопозиционная команда"_w);
  // F_FR_NA is a valid enumerator but has no entry in the built-in table, so lookup by name also
  // yields nullptr.
  EXPECT_EQ(list.FindByName(NameTypeIdent::F_FR_NA), nullptr);
}

TEST(TypeTableTest, OrdinalsOfTheStationTypes) {
  EXPECT_EQ(static_cast<int>(NameTypeIdent::M_SP_TB), 22);
  EXPECT_EQ(static_cast<int>(NameTypeIdent::M_DP_TB), 23);
  EXPECT_EQ(static_cast<int>(NameTypeIdent::M_ME_TF), 28);
  EXPECT_EQ(static_cast<int>(NameTypeIdent::C_SC_NA), 33);
  EXPECT_EQ(static_cast<int>(NameTypeIdent::C_DC_NA), 34);
  EXPECT_EQ(static_cast<int>(NameTypeIdent::C_SE_NC), 38);
  EXPECT_EQ(static_cast<int>(NameTypeIdent::C_IC_NA), 41);
  EXPECT_EQ(static_cast<int>(NameTypeIdent::M_CB_TC), 73);
}

TEST(TypeTableTest, RefusesDuplicatesAndOverflow) {
  TTypeIdentList list;
  // F_FR_NA is absent from the table, so this refusal comes from code 1 being taken.
  EXPECT_FALSE(list.Add({1, 1, 0, TDataType::TS1, TQualityType::Q0, NameTypeIdent::F_FR_NA, ""}));
  // Code 120 is free, so this refusal comes from the name M_SP_NA being taken.
  EXPECT_FALSE(list.Add({120, 1, 0, TDataType::TS1, TQualityType::Q0, NameTypeIdent::M_SP_NA, ""}));
  EXPECT_EQ(list.Count(), 67);
  const NameTypeIdent spare[] = {NameTypeIdent::F_FR_NA, NameTypeIdent::F_SR_NA,
                                 NameTypeIdent::F_SC_NA, NameTypeIdent::F_LS_NA,
                                 NameTypeIdent::F_AF_NA, NameTypeIdent::F_SG_NA,
                                 NameTypeIdent::F_DR_NA};
  int code = 120;
  for (const NameTypeIdent n : spare)
    EXPECT_TRUE(list.Add({code++, 1, 0, TDataType::U1, TQualityType::Q0, n, ""}));
  // Every name is taken now; names past the enumeration fill the last places.
  EXPECT_TRUE(list.Add(
      {code++, 1, 0, TDataType::U1, TQualityType::Q0, static_cast<NameTypeIdent>(74), ""}));
  EXPECT_TRUE(list.Add(
      {code++, 1, 0, TDataType::U1, TQualityType::Q0, static_cast<NameTypeIdent>(75), ""}));
  // 67 built-in entries, plus 7 spare names, plus 2 out-of-range names gives 76, the table's
  // capacity.
  EXPECT_EQ(list.Count(), 76);
  // A 77th entry is refused and the count stays unchanged.
  EXPECT_FALSE(list.Add(
      {code++, 1, 0, TDataType::U1, TQualityType::Q0, static_cast<NameTypeIdent>(76), ""}));
  EXPECT_EQ(list.Count(), 76);
}

// Cause texts are indexed by cause number; indices 48 and 49 exist but hold empty text.
TEST(TypeTableTest, CauseNames) {
  const auto& n = CotNames();
  EXPECT_EQ(n[25], "опрос группы 5"_w);
  EXPECT_EQ(n[40], "запрос счетчиков группы 3"_w);
  EXPECT_EQ(n[47], "неизвестный адрес объекта информации"_w);
  EXPECT_TRUE(n[48].empty());
  EXPECT_TRUE(n[49].empty());
}

TEST(LinkParamsTest, InitPrmnFillsTheStationRecord) {
  const TPrmn prm = StationPrm();
  EXPECT_EQ(prm.Name, "Client104");
  EXPECT_EQ(prm.t0, 30000);
  EXPECT_EQ(prm.t1, 15000);
  EXPECT_EQ(prm.t2, 10000);
  EXPECT_EQ(prm.t3, 20000);
  EXPECT_EQ(prm.kMax, 12);
  EXPECT_EQ(prm.wMax, 8);
  EXPECT_EQ(prm.sz_ASDUAddress, 2);
  EXPECT_EQ(prm.sz_InfObjAddress, 3);
  EXPECT_EQ(prm.sz_COT, 2);
  EXPECT_EQ(prm.CommonAsduAddress, 3);
  EXPECT_EQ(prm.OriginatorAddress, 0);
}

TEST(AsduTest, DecodesASingleCommand) {
  // Fields are read little-endian: type 0x2D = 45, VSQ 1, cause 6, originator 0, common address 1,
  // object address 05 00 00 = 5, element 0x81.
  const std::vector<uint8_t> bytes = FromHex("2D 01 06 00 01 00 05 00 00 81");
  const TIEC_ASDUt a = TIEC_ASDUt::CreateFromBuf(bytes, 0, bytes.size(), StationPrm());
  ASSERT_NE(a.TypeIdent, nullptr);
  EXPECT_EQ(a.TypeIdent->Name, NameTypeIdent::C_SC_NA);
  EXPECT_EQ(a.VSQ, 1U);
  EXPECT_EQ(a.COT, 6U);
  EXPECT_EQ(a.Originator, 0U);
  EXPECT_EQ(a.CommonAddress, 1U);
  EXPECT_EQ(a.IOA, 5U);
  EXPECT_EQ(a.ObjectCount, 1U);
  // Data keeps the object address in front of the element (3 + 1 = 4 bytes), while Element strips
  // it off.
  EXPECT_EQ(a.DataLen(), 4);
  EXPECT_EQ(ToHex(a.Data), "05 00 00 81");
  EXPECT_EQ(ToHex(a.Element(0)), "81");
  // An index past ObjectCount gives an empty element.
  EXPECT_TRUE(a.Element(1).empty());
}

TEST(AsduTest, MirrorIsBuiltBackWithANewCause) {
  const std::vector<uint8_t> bytes = FromHex("2D 01 06 00 01 00 05 00 00 81");
  TIEC_ASDUt a = TIEC_ASDUt::CreateFromBuf(bytes, 0, bytes.size(), StationPrm());
  a.DropFirstAddress();
  a.COT = 7;
  // Only the cause byte changes from 06 to 07; the object address 05 00 00 is still written.
  EXPECT_EQ(ToHex(BuildAsduBytes(a)), "2D 01 07 00 01 00 05 00 00 81");
}

TEST(AsduTest, NegativeBitStaysInTheCause) {
  const std::vector<uint8_t> bytes = FromHex("2D 01 47 00 01 00 05 00 00 81");
  // 0x47 is the 0x40 negative bit plus cause 7, and the decoder does not mask it off.
  EXPECT_EQ(TIEC_ASDUt::CreateFromBuf(bytes, 0, bytes.size(), StationPrm()).COT, 0x47U);
}

TEST(AsduTest, DecodesFromAnOffsetAndKeepsUnknownTypes) {
  const std::vector<uint8_t> bytes = FromHex("68 0E 00 00 00 00 C8 01 03 07 34 12 01 02 03 AA");
  // Offset 6 skips the six APCI bytes 68 0E 00 00 00 00, so decoding starts at the type byte C8.
  const TIEC_ASDUt a = TIEC_ASDUt::CreateFromBuf(bytes, 6, bytes.size() - 6, StationPrm());
  // Type 200 is not in the table, so TypeIdent is null but the raw code is kept.
  EXPECT_EQ(a.TypeIdent, nullptr);
  EXPECT_EQ(a.TypeCode, 200);
  // Cause bytes 03 07 hold cause 3 followed by originator 7.
  EXPECT_EQ(a.Originator, 7U);
  EXPECT_EQ(a.CommonAddress, 0x1234U);
  EXPECT_EQ(a.IOA, 0x030201U);
  // With no table entry, the element length is unknown and no element can be cut out.
  EXPECT_TRUE(a.Element(0).empty());
}

TEST(AsduTest, ElementsOfASequenceAndOfSeparateObjects) {
  // Two single points with their own addresses, then a sequence of two.
  const std::vector<uint8_t> separate = FromHex("01 02 14 00 01 00 0A 00 00 01 0B 00 00 00");
  // VSQ 02 declares two objects, each with its own 3-byte address: 0A 00 00 with element 01, then
  // 0B 00 00 with element 00.
  const TIEC_ASDUt a = TIEC_ASDUt::CreateFromBuf(separate, 0, separate.size(), StationPrm());
  EXPECT_EQ(ToHex(a.Element(1)), "00");
  // VSQ 0x82 sets the sequence bit with count 2: one address 0A 00 00 is followed by the elements
  // 01 and 80.
  const std::vector<uint8_t> sequence = FromHex("01 82 14 00 01 00 0A 00 00 01 80");
  const TIEC_ASDUt s = TIEC_ASDUt::CreateFromBuf(sequence, 0, sequence.size(), StationPrm());
  EXPECT_EQ(ToHex(s.Element(1)), "80");
}

// Reading an object address or element never goes past the ASDU: a short or
// truncated ASDU is a decode failure.
TEST(AsduTest, TruncatedAsdusFailToDecode) {
  const char* const cases[] = {
      "2D 01 06 00 01",                                   // shorter than its header
      "2D 01 06 00 01 00",                                // header without an object address
      "2D 01 06 00 01 00 05 00",                          // object address cut short
      "2D 01 06 00 01 00 05 00 00",                       // single command without its element
      "32 01 06 00 01 00 07 00 00 00 00 48",              // set-point missing its QOS
      "1E 01 03 00 01 00 0A 00 00 01 52 1C 05 0E 0D 0C",  // time tag cut short
      "01 03 14 00 01 00 0A 00 00 01 0B 00 00 00",        // three objects declared, two sent
  };
  for (const char* hex : cases) {
    const std::vector<uint8_t> bytes = FromHex(hex);
    EXPECT_THROW(TIEC_ASDUt::CreateFromBuf(bytes, 0, bytes.size(), StationPrm()), AsduError) << hex;
  }
  const std::vector<uint8_t> bytes = FromHex("2D 01 06 00 01 00 05 00 00 81");
  // Starting at offset 4 while still claiming all 10 bytes reaches past the end of the buffer.
  EXPECT_THROW(TIEC_ASDUt::CreateFromBuf(bytes, 4, bytes.size(), StationPrm()), AsduError);
}

TEST(ApduTest, BuildsAnIFrameAroundTheAsdu) {
  const std::vector<uint8_t> data = FromHex("01 52 1C 05 0E 0D 0C 1A");
  // The frame below shows type 30 (0x1E), one object, cause 3, common address 1 and object address
  // 10 written in that order, with the address inserted ahead of the 8 data bytes.
  const TIEC_ASDUt a = TIEC_ASDUt::CreateNew(30, 1, 3, 1, 10, data.size(), data, StationPrm());
  T104APDU apdu = T104APDU::CreateFromASDU(a);
  apdu.SetIControl(5, 3);
  // Length 0x15 = 21 = 4 control + 6 header + 3 address + 8 data. The control bytes are N(S) 5
  // shifted left one bit (0A 00) and N(R) 3 shifted left one bit (06 00).
  EXPECT_EQ(ToHex(apdu.View()),
            "68 15 0A 00 06 00 1E 01 03 00 01 00 0A 00 00 01 52 1C 05 0E 0D 0C 1A");
  EXPECT_EQ(apdu.Format(), ApduFormat::I);
  int32_t ns = 0, nr = 0;
  apdu.GetSeq(ApduFormat::I, ns, nr);
  EXPECT_EQ(ns, 5);
  EXPECT_EQ(nr, 3);
}

TEST(ApduTest, SequenceNumbersAboveOneByte) {
  T104APDU apdu = T104APDU::CreateFromBytes(FromHex("68 04 00 00 00 00"), 0, 6);
  apdu.SetIControl(32767, 200);
  // 32767 << 1 = 0xFFFE, written FE FF; 200 << 1 = 400 = 0x190, written 90 01.
  EXPECT_EQ(ToHex(apdu.View()), "68 04 FE FF 90 01");
  int32_t ns = 0, nr = 0;
  apdu.GetSeq(ApduFormat::I, ns, nr);
  EXPECT_EQ(ns, 32767);
  EXPECT_EQ(nr, 200);
  const T104APDU s = T104APDU::CreateFromBytes(FromHex("68 04 01 00 06 00"), 0, 6);
  EXPECT_EQ(s.Format(), ApduFormat::S);
  s.GetSeq(ApduFormat::S, ns, nr);
  EXPECT_EQ(ns, 0);
  EXPECT_EQ(nr, 3);
  // The low two bits of the first control byte pick the format: 11 gives U, 01 gives S, and a
  // clear low bit gives I.
  EXPECT_EQ(T104APDU::CreateFromBytes(FromHex("68 04 43 00 00 00"), 0, 6).Format(), ApduFormat::U);
  EXPECT_EQ(T104APDU::CreateFromBytes(FromHex("68 04 02 00 00 00"), 0, 6).Format(), ApduFormat::I);
}

TEST(ApduTest, CopiesUpTo255Bytes) {
  std::vector<uint8_t> bytes(256, 0xAB);
  EXPECT_EQ(T104APDU::CreateFromBytes(bytes, 0, 255).Len, 255);
  // A length over 255, or an offset plus length past the buffer (10 + 250 > 256), yields an empty
  // APDU with Len 0.
  EXPECT_EQ(T104APDU::CreateFromBytes(bytes, 0, 256).Len, 0);
  EXPECT_EQ(T104APDU::CreateFromBytes(bytes, 10, 250).Len, 0);
}

TEST(ApduTest, AnAsduTooLongForOneApduIsRefused) {
  const std::vector<uint8_t> data(240, 0);
  const TIEC_ASDUt fits = TIEC_ASDUt::CreateNew(13, 1, 3, 1, 1, 240, data, StationPrm());
  // 2 start/length bytes + 4 control + 6 header + 3 address + 240 data = 255, the largest frame.
  EXPECT_EQ(T104APDU::CreateFromASDU(fits).Len, 255);
  const std::vector<uint8_t> more(241, 0);
  const TIEC_ASDUt big = TIEC_ASDUt::CreateNew(13, 1, 3, 1, 1, 241, more, StationPrm());
  // One more data byte would make 256, so the build throws instead of truncating.
  EXPECT_THROW(T104APDU::CreateFromASDU(big), AsduError);
}

TEST(SeqTest, FifteenBitArithmetic) {
  int32_t n = 32767;
  // Sequence numbers are 15-bit, so 32767 wraps to 0.
  SeqInc(n);
  EXPECT_EQ(n, 0);
  struct Case {
    int32_t a, b, d;
  };
  // A raw difference below -100 gets 32768 added (-32767 becomes 1, -101 becomes 32667), while
  // -100 and above is kept as it is.
  for (const Case c : {Case{0, 32767, 1}, Case{5, 10, -5}, Case{10, 5, 5}, Case{0, 101, 32667},
                       Case{0, 100, -100}})
    EXPECT_EQ(SeqDiff(c.a, c.b), c.d) << c.a << " - " << c.b;
}

class QueueTest : public testing::Test {
 protected:
  // The message buffer is shared, so it is cleared first; that way LastMessage reads only what the
  // queue logged in this test.
  void SetUp() override {
    CreateMessBuff();
    MessBuff()->Clear();
  }
  static T104APDU Frame(uint8_t tag) {
    return T104APDU::CreateFromBytes(std::vector<uint8_t>{0x68, 0x04, 0x00, 0x00, tag, 0x00}, 0, 6);
  }
  static std::string LastMessage() { return MessBuff()->Text(MessBuff()->Count() - 1); }
};

TEST_F(QueueTest, ShiftKeepsWhatWaits) {
  TBufferAPDU q(3);
  for (uint8_t tag : {0x02, 0x04, 0x06}) ASSERT_TRUE(q.Add(Frame(tag)));
  EXPECT_TRUE(q.IsFull());
  EXPECT_FALSE(q.Add(Frame(0x08)));
  ASSERT_NE(q.Next(), nullptr);
  ASSERT_NE(q.Next(), nullptr);
  // Shift(false) drops only the two frames already handed out by Next, so the unsent third frame
  // moves to slot 0 and both indices drop by 2.
  q.Shift(false);
  EXPECT_EQ(LastMessage(), "indSend:=2 indAdd:=3");
  EXPECT_EQ(q.indAdd, 1);
  EXPECT_EQ(q.indSend, 0);
  EXPECT_EQ(q.Next()->Bytes[4], 0x06);
  // After the one frame left is taken, Next returns nullptr.
  EXPECT_EQ(q.Next(), nullptr);
}

TEST_F(QueueTest, ShiftAllEmptiesTheQueue) {
  TBufferAPDU q(3);
  for (uint8_t tag : {0x02, 0x04, 0x06}) q.Add(Frame(tag));
  q.Next();
  q.Next();
  // Shift(true) drops every entry, including ones not yet sent.
  q.Shift(true);
  EXPECT_EQ(LastMessage(), "indSend:=3 indAdd:=3");
  EXPECT_TRUE(q.Empty());
  const int32_t before = MessBuff()->Count();
  // Shifting an already empty queue logs nothing.
  q.Shift(true);
  EXPECT_EQ(MessBuff()->Count(), before);
}

TEST_F(QueueTest, RewindTakesTheFirstEntryAgain) {
  TBufferAPDU q(4);
  q.Add(Frame(0x02));
  q.Add(Frame(0x04));
  q.Next();
  q.Next();
  // Rewind moves the send index back to the start, so the frames already taken are handed out
  // again from the first.
  q.Rewind();
  EXPECT_EQ(q.Next()->Bytes[4], 0x02);
}

}  // namespace
}  // namespace iec104
