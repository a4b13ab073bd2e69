/*
 * Checks DateTimeToUATime, which turns a date and time, shifted by a UTC offset in seconds, into
 * 100-nanosecond ticks since 1601-01-01. Each millisecond adds 10000 ticks.
 */
#include "core/ua_time.h"

#include <gtest/gtest.h>

using core::DateTimeToUATime;
using core::kUaTimeAt1970;

namespace {

TEST(DateTimeToUATime, KnownMoments) {
  EXPECT_EQ(DateTimeToUATime({2024, 1, 1, 12, 0, 0, 750}, 0), 133485840007500000);
  EXPECT_EQ(DateTimeToUATime({1970, 1, 1, 0, 0, 0, 0}, 0), kUaTimeAt1970);
  EXPECT_EQ(DateTimeToUATime({2024, 1, 1, 12, 0, 0, 500}, 0) -
                DateTimeToUATime({2024, 1, 1, 12, 0, 0, 499}, 0),
            10000);
  EXPECT_EQ(DateTimeToUATime({1601, 1, 1, 0, 0, 0, 0}, 0), 0);
}

TEST(DateTimeToUATime, LocalTimeIsShiftedByTheCurrentOffset) {
  // 15:00 at three hours east of UTC is 12:00 UTC.
  EXPECT_EQ(DateTimeToUATime({2024, 1, 1, 15, 0, 0, 750}, 3 * 3600), 133485840007500000);
  // Without an offset argument, the platform's current UTC offset is used.
  EXPECT_EQ(DateTimeToUATime({2024, 7, 1, 15, 0, 0, 750}),
            DateTimeToUATime({2024, 7, 1, 15, 0, 0, 750}, platform::CurrentUtcOffsetSeconds()));
}

}  // namespace
