#include "platform/clock.h"

#include <gtest/gtest.h>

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
