// A whole exchange between the test master and the link: interrogation and
// spontaneous data read back by the master's own decoder, commands with
// select and execute confirmed by mirrors, and the master's acknowledgements
// freeing the station's send window.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "iec104/cp56_time.h"
#include "tests/iec104/link_harness.h"
#include "tests/peers/hex.h"

namespace iec104_test {
namespace {

using test_peers::Iec104Frame;
using test_peers::ToHex;

// Sends the ASDU back as the station confirms a command: cause octet
// replaced, the first object address dropped from the data.
void Mirror(LinkHarness& h, iec104::TIEC_ASDUt asdu, uint32_t cot) {
  asdu.DropFirstAddress();
  asdu.COT = cot;
  // ASSERT_TRUE inside a void helper returns only from Mirror, so a refused mirror fails the test
  // but lets the calling loop carry on.
  ASSERT_TRUE(h.link.AddASDU(asdu));
}

std::vector<Iec104Frame> IFrames(LinkHarness& h) {
  std::vector<Iec104Frame> out;
  for (Iec104Frame& f : h.master.TakeFrames())
    if (f.kind == Iec104Frame::Kind::I) out.push_back(std::move(f));
  return out;
}

TEST(ExchangeTest, InterrogationAnswerAndSpontaneousDataReachTheMaster) {
  LinkHarness h;
  h.StartDataTransfer();
  h.master.Interrogation(1);
  const auto received = h.Deliver();
  ASSERT_EQ(received.size(), 1U);
  ASSERT_NE(received[0].TypeIdent, nullptr);
  EXPECT_EQ(received[0].TypeIdent->Name, iec104::NameTypeIdent::C_IC_NA);
  EXPECT_EQ(ToHex(received[0].Element(0)), "14");

  const iec104::TPrmn& prm = h.link.prm;
  // One point is given by its argument, and a second follows in the data with its own address: IOA
  // 10 carries element 01, then 0B 00 00 is IOA 11, low byte first, carrying element 00, as
  // checked below.
  const std::vector<uint8_t> points = test_peers::FromHex("01 0B 00 00 00");
  ASSERT_TRUE(
      h.link.AddASDU(iec104::TIEC_ASDUt::CreateNew(1, 2, 20, 1, 10, points.size(), points, prm)));
  // The first four octets are 12.5 as a little-endian IEEE single, which is read back with memcpy
  // below; the fifth octet is the quality.
  const std::vector<uint8_t> value = test_peers::FromHex("00 00 48 41 00");
  ASSERT_TRUE(
      h.link.AddASDU(iec104::TIEC_ASDUt::CreateNew(13, 1, 20, 1, 30, value.size(), value, prm)));
  iec104::Cp56Time t{};
  iec104::DateTimeToCP56(t, {2026, 12, 13, 14, 5, 7, 250});
  std::vector<uint8_t> change = {0x02};
  // The element octet 02 is followed by the seven time octets. Seconds and milliseconds make one
  // count: 7 s 250 ms gives 7250 = 0x1C52, sent low byte first as 52 1C.
  change.insert(change.end(), t.begin(), t.end());
  ASSERT_TRUE(
      h.link.AddASDU(iec104::TIEC_ASDUt::CreateNew(31, 1, 3, 1, 20, change.size(), change, prm)));
  h.Service();

  const std::vector<Iec104Frame> frames = IFrames(h);
  ASSERT_EQ(frames.size(), 3U);
  EXPECT_EQ(frames[0].type_id, 1);
  EXPECT_EQ(frames[0].cause, 20);
  EXPECT_EQ(frames[0].common_address, 1);
  ASSERT_TRUE(frames[0].objects_complete);
  ASSERT_EQ(frames[0].objects.size(), 2U);
  EXPECT_EQ(frames[0].objects[0].ioa, 10U);
  EXPECT_EQ(ToHex(frames[0].objects[0].element), "01");
  EXPECT_EQ(frames[0].objects[1].ioa, 11U);
  EXPECT_EQ(ToHex(frames[0].objects[1].element), "00");

  EXPECT_EQ(frames[1].type_id, 13);
  ASSERT_TRUE(frames[1].objects_complete);
  float v = 0;
  std::memcpy(&v, frames[1].objects[0].element.data(), sizeof v);
  EXPECT_EQ(v, 12.5F);

  EXPECT_EQ(frames[2].type_id, 31);
  EXPECT_EQ(frames[2].cause, 3);
  ASSERT_TRUE(frames[2].objects_complete);
  EXPECT_EQ(ToHex(frames[2].objects[0].element), "02");
  EXPECT_EQ(ToHex(frames[2].objects[0].time), "52 1C 05 0E 0D 0C 1A");
  EXPECT_EQ(frames[2].ns, 2);
  EXPECT_EQ(frames[2].nr, 1) << "the I frame acknowledges the interrogation";
  EXPECT_EQ(h.master.sequence_errors(), 0);
  EXPECT_EQ(h.master.stream_errors(), 0);
}

struct CommandCase {
  const char* name;
  std::vector<uint8_t> asdu;
  const char* element;  // as the link decodes it and the mirror carries it
};

// Select cases set the top bit of the command's last octet (81, 82, trailing 80); execute cases
// leave it clear.
TEST(ExchangeTest, CommandsWithSelectAndExecuteAreConfirmed) {
  const CommandCase cases[] = {
      {"single select", test_peers::SingleCommandAsdu(1, 5, true, true), "81"},
      {"single execute", test_peers::SingleCommandAsdu(1, 5, true, false), "01"},
      {"double select", test_peers::DoubleCommandAsdu(1, 7, 2, true), "82"},
      {"double execute", test_peers::DoubleCommandAsdu(1, 7, 1, false), "01"},
      {"set-point select", test_peers::FloatSetPointAsdu(1, 8, 12.5F, true), "00 00 48 41 80"},
      {"set-point execute", test_peers::FloatSetPointAsdu(1, 8, 0.1F, false), "CD CC CC 3D 00"},
  };
  LinkHarness h;
  h.StartDataTransfer();
  for (const CommandCase& c : cases) {
    h.master.SendAsdu(c.asdu);
    const auto received = h.Deliver();
    ASSERT_EQ(received.size(), 1U) << c.name;
    EXPECT_EQ(ToHex(received[0].Element(0)), c.element) << c.name;
    // Commands arrive with cause 6, activation; the mirror answers with 7, activation
    // confirmation.
    EXPECT_EQ(received[0].COT, 6U) << c.name;
    Mirror(h, received[0], 7);
    h.Service();
    const std::vector<Iec104Frame> frames = IFrames(h);
    ASSERT_EQ(frames.size(), 1U) << c.name;
    // The type identification is the ASDU's first octet, so the confirmation must keep the
    // command's type.
    EXPECT_EQ(frames[0].type_id, c.asdu[0]) << c.name;
    EXPECT_EQ(frames[0].cause, 7) << c.name;
    EXPECT_FALSE(frames[0].negative) << c.name;
    ASSERT_TRUE(frames[0].objects_complete) << c.name;
    // The object keeps the decoded IOA even though Mirror dropped the first address from the data.
    EXPECT_EQ(frames[0].objects[0].ioa, received[0].IOA) << c.name;
    EXPECT_EQ(ToHex(frames[0].objects[0].element), c.element) << c.name;
  }
}

TEST(ExchangeTest, MastersAcknowledgementsFreeTheSendWindow) {
  LinkHarness h;  // k = 12
  h.master.SetAckPolicy(test_peers::Iec104Master::AckPolicy::EveryW, 4);
  h.StartDataTransfer();
  const uint8_t siq = 1;
  // Twelve frames fill the k = 12 window exactly, so s_APDUBuf is full after one service step.
  for (int i = 0; i < 12; ++i)
    ASSERT_TRUE(h.link.AddASDU(
        iec104::TIEC_ASDUt::CreateNew(1, 1, 3, 1, 100 + static_cast<uint32_t>(i), 1,
                                      std::span<const uint8_t>(&siq, 1), h.link.prm)));
  h.Service();
  EXPECT_TRUE(h.link.s_APDUBuf.IsFull());
  // Each S frame frees the frames up to its N(R); after the one with N(R) 12, nothing is left
  // unacknowledged.
  h.Deliver();  // three S frames, N(R) 4, 8 and 12
  EXPECT_TRUE(h.link.s_APDUBuf.Empty());
  EXPECT_EQ(h.link.NRAck, 12);
  EXPECT_EQ(h.master.vr(), 12);
}

}  // namespace
}  // namespace iec104_test
