// The link layer driven by the test master over the loop transport, on a
// fake clock: U functions, sequence numbers, acknowledgement, timers and the
// faults a peer's bytes can bring.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "iec104/mess_buff.h"
#include "platform/cp1251.h"
#include "tests/iec104/link_harness.h"
#include "tests/peers/hex.h"

namespace iec104_test {
namespace {

using iec104::TBit104Subj;
using test_peers::FromHex;
using Strings = std::vector<std::string>;

// A single command for point 5 of station 1, the ASDU the tests send most.
std::vector<uint8_t> Command() {
  // The execute form, without select: its element decodes as 01.
  return test_peers::SingleCommandAsdu(1, 5, true, false);
}

TEST(LinkUTest, StartDtTestFrAndStopDtAreAnswered) {
  LinkHarness h;
  h.master.StartDtAct();
  h.Deliver();
  // The STARTDT act is answered with exactly one STARTDT con.
  EXPECT_EQ(h.transport.TakeWrites(), Strings{"68 04 0B 00 00 00"});
  EXPECT_EQ(h.link.flag.ToStr(), "(0024h)");
  EXPECT_TRUE(h.link.StartDT());
  h.master.TestFrAct();
  h.Deliver();
  EXPECT_EQ(h.transport.TakeWrites(), Strings{"68 04 83 00 00 00"});
  EXPECT_EQ(h.link.flag.ToStr(), "(00A4h)");
  h.master.StopDtAct();
  h.Deliver();
  EXPECT_EQ(h.transport.TakeWrites(), Strings{"68 04 23 00 00 00"});
  EXPECT_FALSE(h.link.StartDT());
}

TEST(LinkUTest, MalformedUFramesAreIgnored) {
  LinkHarness h;
  // Each frame breaks one rule: a U frame one octet too long, a nonzero octet where the control
  // field must be zero, two functions set at once, or a confirmation (STOPDT con, TESTFR con) that
  // needs no answer. None of them draws a reply or starts data transfer.
  for (const char* hex : {"68 05 07 00 00 00 00", "68 04 07 01 00 00", "68 04 07 00 00 01",
                          "68 04 0F 00 00 00", "68 04 23 00 00 00", "68 04 83 00 00 00"}) {
    h.Receive(FromHex(hex));
    EXPECT_TRUE(h.transport.TakeWrites().empty()) << hex;
  }
  EXPECT_FALSE(h.link.StartDT());
}

TEST(LinkUTest, StartDtConFromThePeerStartsDataTransfer) {
  LinkHarness h;
  // A con received from the peer is enough to start data transfer, and it gets no reply.
  h.Receive(FromHex("68 04 0B 00 00 00"));
  EXPECT_TRUE(h.link.StartDT());
  EXPECT_TRUE(h.transport.TakeWrites().empty());
}

TEST(LinkITest, IFrameBeforeStartDtIsIgnored) {
  LinkHarness h;
  // Clears the message ring so that Text(0) is the link's own refusal line.
  iec104::MessBuff()->Clear();
  h.master.SendAsdu(Command());
  EXPECT_TRUE(h.Deliver().empty());
  EXPECT_EQ(h.link.VR, 0);
  h.Service();
  EXPECT_TRUE(h.transport.TakeWrites().empty());
  ASSERT_GE(iec104::MessBuff()->Count(), 1);
  EXPECT_EQ(iec104::MessBuff()->Text(0), "!!! Данные не принимаем т.к. не было STARTDT!"_w);
}

TEST(LinkITest, AcceptedCommandIsDecoded) {
  LinkHarness h;
  h.StartDataTransfer();
  h.master.SingleCommand(1, 5, true, true);
  const auto asdus = h.Deliver();
  ASSERT_EQ(asdus.size(), 1U);
  ASSERT_NE(asdus[0].TypeIdent, nullptr);
  EXPECT_EQ(asdus[0].TypeIdent->Name, iec104::NameTypeIdent::C_SC_NA);
  EXPECT_EQ(asdus[0].IOA, 5U);
  EXPECT_EQ(test_peers::ToHex(asdus[0].Element(0)), "81");
  EXPECT_EQ(h.link.VR, 1);
}

TEST(LinkITest, WUnacknowledgedFramesAreAcknowledgedAtOnce) {
  LinkHarness h;  // w = 8
  h.StartDataTransfer();
  for (int i = 0; i < 7; ++i) h.master.SendAsdu(Command());
  h.Deliver();
  h.Service();
  EXPECT_TRUE(h.transport.TakeWrites().empty());
  h.master.SendAsdu(Command());
  h.Deliver();
  h.Service();
  // This is sent on the eighth frame, not on a service step after t2. N(R) 8 occupies the upper 15
  // bits of octets 4-5, so it appears as 10 00.
  EXPECT_EQ(h.transport.TakeWrites(), Strings{"68 04 01 00 10 00"});
  EXPECT_EQ(h.link.VRAcked, 8);
}

TEST(LinkITest, FewerFramesAreAcknowledgedAfterT2) {
  LinkHarness h;  // t2 = 10 s
  h.StartDataTransfer();
  h.master.SendAsdu(Command());
  h.master.SendAsdu(Command());
  h.Deliver();
  // At exactly t2 nothing is sent; one millisecond later the S frame with N(R) 2, written 04 00,
  // goes out, so the timer must be exceeded and not just reached.
  h.clock.Advance(10000);
  h.Service();
  EXPECT_TRUE(h.transport.TakeWrites().empty());
  h.clock.Advance(1);
  h.Service();
  EXPECT_EQ(h.transport.TakeWrites(), Strings{"68 04 01 00 04 00"});
}

TEST(LinkITest, RepeatedFrameIsProcessedAgainWithoutCounting) {
  LinkHarness h;
  h.StartDataTransfer();
  h.master.SendAsdu(Command());
  h.master.SendAsdu(Command());
  h.Deliver();
  ASSERT_EQ(h.link.VR, 2);
  // A frame numbered 1 while VR is 2 counts as a repeat: its ASDU is decoded again, but VR and the
  // sequence flag stay as they were.
  h.master.SendAsduWith(Command(), 1, 0);
  EXPECT_EQ(h.Deliver().size(), 1U);
  EXPECT_EQ(h.link.VR, 2);
  EXPECT_FALSE(h.link.flag.Yes(TBit104Subj::bsb_ERRSEQAPDU));
  h.Service();
  EXPECT_TRUE(h.transport.IsConnected());
}

TEST(LinkITest, FrameAheadOfVrClosesAtTheNextServiceStep) {
  LinkHarness h;
  h.StartDataTransfer();
  h.master.SendAsduWith(Command(), 1, 0);
  EXPECT_EQ(h.Deliver().size(), 1U) << "its ASDU is still processed";
  EXPECT_EQ(h.link.VR, 0);
  EXPECT_TRUE(h.link.flag.Yes(TBit104Subj::bsb_ERRSEQAPDU));
  EXPECT_TRUE(h.transport.IsConnected());
  // The sequence error only closes the connection on the next service step, not while the frame is
  // being received.
  h.Service();
  EXPECT_FALSE(h.transport.IsConnected());
  EXPECT_EQ(h.link.flag.ToStr(), "(0100h)");
}

TEST(LinkITest, TruncatedCommandFailsBeforeItsSequenceNumberCounts) {
  LinkHarness h;
  h.StartDataTransfer();
  // The 6-octet header and 3-octet IOA leave no octet for the command itself, so decoding throws
  // before VR can advance.
  const std::vector<uint8_t> cut = FromHex("2D 01 06 00 01 00 05 00 00");
  h.master.SendAsdu(cut);
  EXPECT_TRUE(h.Deliver().empty());
  EXPECT_EQ(h.decode_failures, 1);
  EXPECT_EQ(h.link.VR, 0);
  // The failed APDU is still shifted out of the receive queue.
  EXPECT_TRUE(h.link.r_APDUBuf.Empty());
}

// Sends n monitoring frames from the station; the master acknowledges none.
void QueueAndSend(LinkHarness& h, int n) {
  // Objects get IOA 100, 101 and so on; 100 appears as 64 in the frames.
  const iec104::TPrmn prm = h.link.prm;
  const uint8_t siq = 0x01;
  for (int i = 0; i < n; ++i) {
    const auto asdu = iec104::TIEC_ASDUt::CreateNew(1, 1, 3, 1, 100 + static_cast<uint32_t>(i), 1,
                                                    std::span<const uint8_t>(&siq, 1), prm);
    ASSERT_TRUE(h.link.AddASDU(asdu));
  }
  h.Service();
}

TEST(LinkSendTest, AnyNewNrRemovesEverySentFrame) {
  LinkHarness h;
  h.master.SetAckPolicy(test_peers::Iec104Master::AckPolicy::Never);
  h.StartDataTransfer();
  QueueAndSend(h, 3);
  EXPECT_EQ(h.link.VS, 3);
  EXPECT_EQ(h.link.KCount, 3);
  // N(S) 0, 1 and 2 appear as 00, 02 and 04 because of the one-bit shift in the control field.
  EXPECT_EQ(h.transport.TakeWrites(), (Strings{"68 0E 00 00 00 00 01 01 03 00 01 00 64 00 00 01",
                                               "68 0E 02 00 00 00 01 01 03 00 01 00 65 00 00 01",
                                               "68 0E 04 00 00 00 01 01 03 00 01 00 66 00 00 01"}));
  // An S frame with N(R) 1 clears all three frames, not just the first one.
  h.Receive(FromHex("68 04 01 00 02 00"));
  EXPECT_TRUE(h.link.s_APDUBuf.Empty());
  EXPECT_EQ(h.link.NRAck, 1);
}

TEST(LinkSendTest, UnacknowledgedFramesAreSentAgainAfterT1WithNewNumbers) {
  LinkHarness h;  // t1 = 15 s
  h.master.SetAckPolicy(test_peers::Iec104Master::AckPolicy::Never);
  h.StartDataTransfer();
  QueueAndSend(h, 2);
  h.transport.TakeWrites();
  // At exactly t1 nothing is resent; at 15001 ms both frames go out again as N(S) 2 and 3, since
  // VS is never rewound.
  h.clock.Advance(15000);
  h.Service();
  EXPECT_TRUE(h.transport.TakeWrites().empty());
  h.clock.Advance(1);
  h.Service();
  EXPECT_EQ(h.transport.TakeWrites(), (Strings{"68 0E 04 00 00 00 01 01 03 00 01 00 64 00 00 01",
                                               "68 0E 06 00 00 00 01 01 03 00 01 00 65 00 00 01"}));
  EXPECT_TRUE(h.transport.IsConnected());
}

bool AnyIFrame(const Strings& writes) {
  for (const std::string& w : writes)
    if ((FromHex(w)[2] & 0x01) == 0) return true;
  return false;
}

// After STOPDT con no I frame leaves, not even when t1 runs out with frames
// unacknowledged; what waits goes out after the next STARTDT, and the
// unacknowledged frames are resent once t1 runs out again.
TEST(LinkSendTest, NoIFrameLeavesWhileDataTransferIsStopped) {
  LinkHarness h;  // t1 = 15 s, t3 = 20 s
  h.master.SetAckPolicy(test_peers::Iec104Master::AckPolicy::Never);
  h.StartDataTransfer();
  QueueAndSend(h, 2);
  h.transport.TakeWrites();
  h.master.StopDtAct();
  h.Deliver();
  EXPECT_EQ(h.transport.TakeWrites(), Strings{"68 04 23 00 00 00"});
  const uint8_t siq = 0x01;
  ASSERT_TRUE(h.link.AddASDU(iec104::TIEC_ASDUt::CreateNew(
      1, 1, 3, 1, 102, 1, std::span<const uint8_t>(&siq, 1), h.link.prm)));
  h.Service();
  // t1 runs out with two frames unacknowledged, but while data transfer is stopped nothing is
  // resent.
  h.clock.Advance(15001);
  h.Service();
  h.clock.Advance(10000);  // t3 runs out as well: a test frame may go, no I frame
  h.Service();
  const Strings stopped = h.transport.TakeWrites();
  EXPECT_FALSE(AnyIFrame(stopped)) << testing::PrintToString(stopped);
  EXPECT_EQ(h.link.VS, 2);
  // The third frame waits in the queue, VS still 2, while data transfer is stopped.
  EXPECT_EQ(h.link.s_APDUBuf.indAdd, 3);

  h.Receive(FromHex("68 04 07 00 00 00"));
  EXPECT_EQ(h.transport.TakeWrites(), Strings{"68 04 0B 00 00 00"});
  h.Service();
  // After the restart the held frame goes out first, as N(S) 2.
  EXPECT_EQ(h.transport.TakeWrites(), Strings{"68 0E 04 00 00 00 01 01 03 00 01 00 66 00 00 01"});
  h.clock.Advance(15001);
  h.Service();
  // When t1 runs out again, all three unacknowledged frames are resent, numbered 3, 4 and 5.
  EXPECT_EQ(h.transport.TakeWrites(), (Strings{"68 0E 06 00 00 00 01 01 03 00 01 00 64 00 00 01",
                                               "68 0E 08 00 00 00 01 01 03 00 01 00 65 00 00 01",
                                               "68 0E 0A 00 00 00 01 01 03 00 01 00 66 00 00 01"}));
}

TEST(LinkSendTest, FramesHeldByStopDtGoWithTheLink) {
  LinkHarness h;
  h.master.SetAckPolicy(test_peers::Iec104Master::AckPolicy::Never);
  h.StartDataTransfer();
  QueueAndSend(h, 2);
  h.master.StopDtAct();
  h.Deliver();
  h.Reconnect();
  // Reconnecting empties the send queue, so no old frame is resent when t1 runs out on the new
  // connection.
  EXPECT_TRUE(h.link.s_APDUBuf.Empty());
  h.StartDataTransfer();
  h.clock.Advance(15001);
  h.Service();
  EXPECT_TRUE(h.transport.TakeWrites().empty());
}

TEST(LinkSendTest, SendQueueIsTheWindowK) {
  LinkHarness h({.k = 3});
  h.master.SetAckPolicy(test_peers::Iec104Master::AckPolicy::Never);
  h.StartDataTransfer();
  QueueAndSend(h, 3);
  const uint8_t siq = 0;
  // With k = 3 the queue already holds three unacknowledged frames, so a fourth is refused.
  EXPECT_FALSE(h.link.AddASDU(iec104::TIEC_ASDUt::CreateNew(
      1, 1, 3, 1, 1, 1, std::span<const uint8_t>(&siq, 1), h.link.prm)));
}

// With t1 long enough that nothing is resent, a full queue of frames that
// no acknowledgement frees is thrown away 3 min 30 s after the last send.
TEST(LinkSendTest, FullQueueStalledForThreeAndAHalfMinutesIsEmptied) {
  // The long t0, t1 and t3 keep resends, test frames and silence out of the way, so only the
  // stalled-queue limit acts.
  LinkHarness h({.k = 2, .t0 = 1000, .t1 = 1000, .t3 = 1000});
  h.master.SetAckPolicy(test_peers::Iec104Master::AckPolicy::Never);
  h.StartDataTransfer();
  QueueAndSend(h, 2);
  // 10 ms before the limit the queue is still full; 10 ms after it, the queue is emptied.
  h.clock.Advance(iec104::TSubj104::kStalledQueueMs - 10);
  h.Service();
  EXPECT_TRUE(h.link.s_APDUBuf.IsFull());
  h.clock.Advance(20);
  h.Service();
  EXPECT_TRUE(h.link.s_APDUBuf.Empty());
}

TEST(LinkSendTest, FirstFrameAfterReconnectionCarriesZero) {
  LinkHarness h;
  h.master.SetAckPolicy(test_peers::Iec104Master::AckPolicy::Never);
  h.StartDataTransfer();
  QueueAndSend(h, 2);
  h.Reconnect();
  h.StartDataTransfer();
  QueueAndSend(h, 1);
  // Numbering starts again at N(S) 0, and KCount counts only the frame sent on the new connection.
  EXPECT_EQ(h.transport.TakeWrites(), Strings{"68 0E 00 00 00 00 01 01 03 00 01 00 64 00 00 01"});
  EXPECT_EQ(h.link.KCount, 1);
}

TEST(LinkTimerTest, IdleConnectionIsTestedAfterT3) {
  LinkHarness h;  // t3 = 20 s
  h.StartDataTransfer();
  h.clock.Advance(19990);
  h.Service();
  EXPECT_TRUE(h.transport.TakeWrites().empty());
  h.clock.Advance(20);
  h.Service();
  // The link sends TESTFR act at 20010 ms and marks that it is testing.
  EXPECT_EQ(h.transport.TakeWrites(), Strings{"68 04 43 00 00 00"});
  EXPECT_TRUE(h.link.flag.Yes(TBit104Subj::bsb_DoTESTFR));
  // The master answers; the answer restarts t3 as received bytes do.
  h.Deliver();
  // The master's answer arrived at 20010 ms, and 40010 ms is exactly t3 later, not beyond it, so
  // no second test frame is sent.
  h.clock.Advance(20000);
  h.Service();
  EXPECT_TRUE(h.transport.TakeWrites().empty());
}

TEST(LinkTimerTest, ReceiveSilenceBeyondT0MarksTheLink) {
  LinkHarness h;  // t0 = 30 s
  h.StartDataTransfer();
  // 29990 ms is within t0 and 30010 ms is past it.
  h.clock.Advance(29990);
  h.Service();
  EXPECT_FALSE(h.link.Silent);
  h.clock.Advance(20);
  h.Service();
  EXPECT_TRUE(h.link.Silent);
}

TEST(LinkTimerTest, ZeroT0MarksTheLinkAtThePeersFirstPause) {
  LinkHarness h({.t0 = 0});
  h.StartDataTransfer();
  // With t0 at 0, any elapsed millisecond counts as silence.
  h.clock.Advance(1);
  h.Service();
  EXPECT_TRUE(h.link.Silent);
}

// Timers run on the monotonic clock: setting the system clock, forward or
// back, neither marks a link silent nor tests or resends early.
TEST(LinkTimerTest, SettingTheSystemClockDropsNoLink) {
  LinkHarness h;
  h.master.SetAckPolicy(test_peers::Iec104Master::AckPolicy::Never);
  h.StartDataTransfer();
  QueueAndSend(h, 1);
  h.transport.TakeWrites();
  // Only the system time moves here. The fake clock's monotonic time stays still, so the
  // unacknowledged frame is not resent and no test frame is sent.
  h.clock.Set({2027, 6, 1, 12, 0, 0, 0});
  h.Service();
  h.clock.Set({2020, 1, 1, 0, 0, 0, 0});
  h.Service();
  EXPECT_FALSE(h.link.Silent);
  EXPECT_TRUE(h.transport.TakeWrites().empty());
  EXPECT_TRUE(h.transport.IsConnected());
}

// A length octet that makes no APDU closes the link; the bytes around it are
// never read as a frame.
TEST(LinkFaultTest, MalformedLengthClosesTheLink) {
  // Lengths 3, 254 and 0 fit no APDU. The trailing 0x68 bytes would look like start bytes if
  // framing read on past the fault.
  for (const char* hex : {"68 03 07 00 00", "68 FE 07 00 00 00", "68 00"}) {
    LinkHarness h;
    h.StartDataTransfer();
    std::vector<uint8_t> block = FromHex(hex);
    block.resize(block.size() + 40, 0x68);
    EXPECT_TRUE(h.Receive(block).empty()) << hex;
    EXPECT_FALSE(h.transport.IsConnected()) << hex;
    EXPECT_EQ(h.link.flag.ToStr(), "(0100h)") << hex;
    EXPECT_TRUE(h.link.Carry.empty()) << hex;
  }
}

// A STARTDT act and a bad length in one segment: the STARTDT is answered,
// then the link is closed.
TEST(LinkFaultTest, FramesBeforeABadLengthAreAnsweredFirst) {
  for (const char* bad : {"68 02 01 00", "68 FE 00 00 00 00"}) {
    LinkHarness h;
    std::vector<uint8_t> block = FromHex("68 04 07 00 00 00");
    const std::vector<uint8_t> tail = FromHex(bad);
    block.insert(block.end(), tail.begin(), tail.end());
    h.Receive(block);
    // The STARTDT con is written before the connection closes, so frames ahead of the fault are
    // handled in order.
    EXPECT_EQ(h.transport.TakeWrites(), Strings{"68 04 0B 00 00 00"}) << bad;
    EXPECT_FALSE(h.transport.IsConnected()) << bad;
    EXPECT_EQ(h.link.flag.ToStr(), "(0100h)") << bad;
  }
}

TEST(LinkFaultTest, OneHugeReadIsFramedWithoutOverrun) {
  LinkHarness h;
  h.StartDataTransfer();
  std::vector<uint8_t> block;
  for (int i = 0; i < 10000; ++i) {
    const std::vector<uint8_t> f = FromHex("68 04 43 00 00 00");
    block.insert(block.end(), f.begin(), f.end());
  }
  h.Receive(block);
  // Each taken frame is a TESTFR act, so the count of TESTFR con writes shows how many were
  // framed. The dropped rest does not close the connection, unlike a bad length.
  EXPECT_EQ(h.transport.TakeWrites().size(), 20U) << "kMax + 8 frames taken, the rest dropped";
  EXPECT_TRUE(h.transport.IsConnected());
}

TEST(LinkServerTest, PeerTextAndPlainTextWrites) {
  LinkHarness h;
  EXPECT_EQ(h.link.PeerText, " \"\"127.0.0.1=50000\"\" ");
  h.link.SendToSocket_string("AB");
  // Plain text goes out as raw bytes: A and B become 41 42.
  EXPECT_EQ(h.transport.TakeWrites(), Strings{"41 42"});
  h.link.DoOnDisconnect();
  EXPECT_FALSE(h.transport.IsConnected());
  // After the close event the transport still stays attached until DetachSocket runs, but
  // LoopTransport::Send drops any write made in that time.
  EXPECT_EQ(h.link.socketRemote(), &h.transport) << "the station forgets it on the close event";
  h.link.SendToSocket_string("AB");
  EXPECT_TRUE(h.transport.TakeWrites().empty());
  h.link.DetachSocket();
  EXPECT_FALSE(h.link.Connected());
}

}  // namespace
}  // namespace iec104_test
