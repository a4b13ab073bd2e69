// Flags, stopwatches, CP56Time2a, the message ring, the byte dump and the
// fatal stop of the station's utility library.
#include <gtest/gtest.h>

#include <vector>

#include "iec104/byte_dump.h"
#include "iec104/cp56_time.h"
#include "iec104/flags.h"
#include "iec104/mess_buff.h"
#include "iec104/stopwatch.h"
#include "platform/cp1251.h"
#include "tests/peers/hex.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fresh_process.h"

namespace iec104 {
namespace {

using testing_support::FakeClock;

TEST(FlagTest, BitNumbersWrapAtThirtyTwo) {
  TFLAG f(0);
  // Bit 35 wraps to bit 3, so FYes on 3 sees it and clearing 3 removes it.
  f.Op(TFlagOperation::FSet, 35);
  EXPECT_TRUE(f.Op(TFlagOperation::FYes, 3));
  EXPECT_FALSE(f.Op(TFlagOperation::FNo, 3));
  f.Op(TFlagOperation::FClear, 3);
  EXPECT_TRUE(f.Op(TFlagOperation::FNo, 35));
  // An operation value outside the enum answers false and changes nothing.
  EXPECT_FALSE(f.Op(static_cast<TFlagOperation>(9), 3));
  EXPECT_EQ(f.Bits(), 0);
}

TEST(FlagTest, TextShowsAtLeastFourUpperCaseDigits) {
  TFl104Subj f;
  f.Set(TBit104Subj::bsb_PROC_OPROS);
  f.Set(TBit104Subj::bsb_STARTDT_Ok);
  // The two subject bits combine to 0x24, padded to four digits; a value wider than four digits,
  // as below, prints all eight.
  EXPECT_EQ(f.ToStr(), "(0024h)");
  f.ClearAll();
  f.Set(TBit104Subj::bsb_ClearValid);
  EXPECT_EQ(f.ToStr(), "(0100h)");
  TFLAG wide(static_cast<int32_t>(0xABCDE000U));
  EXPECT_EQ(wide.ToStr(), "(ABCDE000h)");
}

TEST(FlagTest, MaskHelpers) {
  int32_t v = 0;
  SetMask(v, 0x30);
  EXPECT_TRUE(TestMask(v, 0x10));
  ClearMask(v, 0x10);
  EXPECT_EQ(v, 0x20);
  EXPECT_FALSE(TestMask(v, 0x10));
}

TEST(StopwatchTest, ExpiresStrictlyAfterTheTimeout) {
  FakeClock clock;
  TTimeCheckPause t(true);
  clock.Advance(1000);
  // At exactly the timeout it has not expired; one millisecond more and it has.
  EXPECT_FALSE(t.CheckExpire(1000, false));
  clock.Advance(1);
  EXPECT_TRUE(t.CheckExpire(1000, false));
  // CheckExpire with restart false stops the stopwatch on expiry.
  EXPECT_FALSE(t.Active());
  // Cleared, it still measures from its old start.
  EXPECT_TRUE(t.CheckExpire(1000, false));
}

TEST(StopwatchTest, RestartMeasuresFromTheCheck) {
  FakeClock clock;
  TTimeCheckPause t(true);
  clock.Advance(1500);
  // With restart true an expiry restarts it at the check, so 1000 ms later it is exactly at the
  // timeout and not yet expired.
  EXPECT_TRUE(t.CheckExpire(1000, true));
  EXPECT_TRUE(t.Active());
  clock.Advance(1000);
  EXPECT_FALSE(t.CheckExpire(1000, true));
}

TEST(StopwatchTest, NeverStartedExpiresAtOnce) {
  FakeClock clock;
  TTimeCheckPause t(false);
  // A stopwatch never started reports at least a day, 86400000 ms, so any shorter timeout has
  // expired at once.
  EXPECT_GE(t.Elapsed(), 86400000);
  EXPECT_TRUE(t.CheckExpire(30000, false));
}

// The stopwatch follows the monotonic clock: midnight and a wall clock set
// back or forward change nothing.
TEST(StopwatchTest, WallClockChangesDoNotMoveIt) {
  FakeClock clock({2026, 12, 13, 23, 59, 59, 0});
  TTimeCheckPause t(true);
  clock.Advance(2000);
  EXPECT_EQ(t.Elapsed(), 2000);
  clock.Set({2020, 1, 1, 0, 0, 0, 0});
  EXPECT_EQ(t.Elapsed(), 2000);
  clock.Set({2030, 1, 1, 0, 0, 0, 0});
  EXPECT_FALSE(t.CheckExpire(15000, false));
  // 49 hours is 176400000 ms, on top of the first 2000.
  clock.Advance(49LL * 3600 * 1000);
  EXPECT_EQ(t.Elapsed(), 49 * 3600 * 1000 + 2000);
}

TEST(TrafficTest, CountsBytes) {
  FakeClock clock;
  TTraceTraffic t;
  t.Add(6);
  t.Add(16);
  EXPECT_EQ(t.Count(), 22);
}

TEST(Cp56Test, EncodesLocalDateTime) {
  Cp56Time cp{};
  DateTimeToCP56(cp, {2026, 12, 13, 14, 5, 7, 250});
  // 7 s 250 ms is 7250 = 0x1C52, low byte first, then minute 5, hour 0x0E, day 0x0D, month 0x0C
  // and year 26 = 0x1A.
  EXPECT_EQ(test_peers::ToHex(cp), "52 1C 05 0E 0D 0C 1A");
}

TEST(Cp56Test, UndecodableDateGivesFixedBytes) {
  Cp56Time cp{};
  DateTimeToCP56(cp, {2026, 2, 30, 0, 0, 0, 0});
  // February 30 and hour 24 both give the same fixed bytes rather than an error.
  EXPECT_EQ(test_peers::ToHex(cp), "00 00 00 00 03 04 00");
  DateTimeToCP56(cp, {2026, 1, 1, 24, 0, 0, 0});
  EXPECT_EQ(test_peers::ToHex(cp), "00 00 00 00 03 04 00");
}

TEST(Cp56Test, NowFollowsTheWallClock) {
  FakeClock clock({2027, 1, 2, 3, 4, 5, 6});
  // 5 s 6 ms is 5006 = 0x138E, and 2027 is year 27 = 0x1B.
  EXPECT_EQ(test_peers::ToHex(Cp56Now()), "8E 13 04 03 02 01 1B");
}

TEST(MessBuffTest, KeepsCategoryZeroUntilFull) {
  TMessBuff ring(TMessBuff::kStationCapacity);
  const platform::DateTime t{};
  ring.Add(1, "other", t);
  ring.Add(0x10000, "other", t);
  // Only category 0 is stored; categories 1 and 0x10000 are dropped.
  EXPECT_EQ(ring.Count(), 0);
  for (int i = 1; i <= TMessBuff::kStationCapacity + 5; ++i) ring.Add(0, std::to_string(i), t);
  EXPECT_EQ(ring.Count(), TMessBuff::kStationCapacity);
  // Once full the ring keeps the oldest messages and drops later ones, and slot 9999 holds the
  // overflow message in place of message 10000.
  EXPECT_EQ(ring.Text(0), "1");
  EXPECT_EQ(ring.Text(9998), "9999");
  EXPECT_EQ(ring.Text(9999), "*** ERROR: ПЕРЕПОЛНЕНИЕ TMessBuff!!!"_w);
}

TEST(ByteDumpTest, EveryPairIsFollowedByABlank) {
  const std::vector<uint8_t> bytes = test_peers::FromHex("68 04 07 00 00 00");
  // Each byte is followed by a blank, the last one included.
  EXPECT_EQ(HexDump(bytes, bytes.size(), "Send_U: "), "Send_U: 68 04 07 00 00 00 ");
  EXPECT_EQ(HexDump(bytes, 0, "Send_U: "), "Send_U: ");
  // A count past the end stops at the six bytes that are there.
  EXPECT_EQ(HexDump(bytes, 100, ""), "68 04 07 00 00 00 ");
}

TEST(FatalStopTest, EndsWithExitCodeOneAndWritesNothing) {
  // "^$" requires that nothing at all is written to stderr.
  EXPECT_EXIT(FatalHalt("limit"), testing::ExitedWithCode(1), "^$");
}

TEST(FatalStopTest, RingUsedBeforeItExistsEndsTheProcess) {
  // An earlier test of this process may have made the ring.
  const testing_support::FreshProcessDeathTests fresh;
  EXPECT_EXIT(AddMessage(0, "x"), testing::ExitedWithCode(1), "^$");
}

}  // namespace
}  // namespace iec104
