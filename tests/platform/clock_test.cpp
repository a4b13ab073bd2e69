#include "platform/clock.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

TEST(OleDate, KnownDatesAndRoundTrip) {
  EXPECT_DOUBLE_EQ(platform::ToOleDate({1899, 12, 30, 0, 0, 0, 0}), 0.0);
  EXPECT_DOUBLE_EQ(platform::ToOleDate({1900, 1, 1, 12, 0, 0, 0}), 2.5);
  EXPECT_DOUBLE_EQ(platform::ToOleDate({2000, 1, 1, 0, 0, 0, 0}), 36526.0);
  const platform::DateTime t{2024, 2, 29, 23, 59, 59, 999};
  const auto back = platform::FromOleDate(platform::ToOleDate(t));
  EXPECT_EQ(back.year, 2024);
  EXPECT_EQ(back.month, 2);
  EXPECT_EQ(back.day, 29);
  EXPECT_EQ(back.hour, 23);
  EXPECT_EQ(back.minute, 59);
  EXPECT_EQ(back.second, 59);
  EXPECT_EQ(back.millisecond, 999);
}

}  // namespace

namespace {

// The system clock's local time equals what the C library makes of the same
// second, in whichever time zone the test runs.
TEST(SystemWallClock, MatchesTheCLibrary) {
  // The seconds come from the clock LocalNow reads: time() may lag it by a
  // tick of the kernel's coarse clock, and so name the second before.
  const auto second_now = [] {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
  };
  for (int attempt = 0; attempt < 3; ++attempt) {
    const time_t before = second_now();
    const platform::DateTime now = platform::LocalNow();
    if (second_now() != before) continue;  // a second boundary passed: try again
    tm local{};
    localtime_r(&before, &local);
    EXPECT_EQ(now.year, local.tm_year + 1900);
    EXPECT_EQ(now.month, local.tm_mon + 1);
    EXPECT_EQ(now.day, local.tm_mday);
    EXPECT_EQ(now.hour, local.tm_hour);
    EXPECT_EQ(now.minute, local.tm_min);
    EXPECT_EQ(now.second, local.tm_sec);
    EXPECT_EQ(platform::CurrentUtcOffsetSeconds(), local.tm_gmtoff);
    return;
  }
  FAIL() << "no quiet second";
}

}  // namespace
