// Wrong passwords held back per address, on the throttle's own clock.
#include "web/engine/login_throttle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/cp1251.h"
#include "tests/web/web_fixture.h"

namespace {

using web::LoginThrottle;

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class Throttle : public ::testing::Test {
 protected:
  std::string Log() const { return site_.dir().Read("log_service.txt"); }
  web_testing::SiteFixture site_;
  LoginThrottle throttle_{"HMI"};
};

TEST_F(Throttle, FiveFailuresHoldTheAddressForTenSecondsAndNoOther) {
  const struct {
    const char* name;
    int failures;   // failures of 10.0.0.1 at this time
    int64_t at_ms;  // when
    bool held;      // 10.0.0.1 held back right after
  } steps[] = {
      {"four failures", 4, 0, false},
      {"the fifth", 1, 100, true},
      {"still held before ten seconds", 0, 10'099, true},
      {"free again after", 0, 10'100, false},
      {"counting begins anew", 4, 10'200, false},
      {"five more", 1, 10'300, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    for (int i = 0; i < s.failures; ++i) throttle_.Failed("10.0.0.1", s.at_ms);
    EXPECT_EQ(throttle_.HeldBack("10.0.0.1", s.at_ms), s.held);
    EXPECT_FALSE(throttle_.HeldBack("10.0.0.2", s.at_ms));
  }
}

TEST_F(Throttle, OneLogLineAMinuteWithTheCountSinceTheLast) {
  throttle_.Failed("10.0.0.1", 0);
  for (int i = 0; i < 9; ++i) throttle_.Failed("10.0.0.1", 1000 + i);
  EXPECT_EQ(Count(Log(), "10.0.0.1"), 1u);
  EXPECT_EQ(Count(Log(), "10.0.0.1: 1\n"), 1u);
  // A minute on, the nine since come out with the next look at the address.
  (void)throttle_.HeldBack("10.0.0.1", 60'000);
  EXPECT_EQ(Count(Log(), "10.0.0.1: 9\n"), 1u);
  (void)throttle_.HeldBack("10.0.0.1", 60'001);
  EXPECT_EQ(Count(Log(), "10.0.0.1"), 2u);
  throttle_.Failed("10.0.0.2", 60'002);
  EXPECT_EQ(Count(Log(), "10.0.0.2: 1\n"), 1u);
}

// A row of failures ends with the right password from its address, or with a
// pause longer than a hold; the hold itself stays for a row that reaches five.
struct Step {
  const char* address;
  bool right;  // the password was right
  int64_t at_ms;
  int times = 1;
};

struct RowCase {
  const char* name;
  std::vector<Step> steps;
  bool held;  // 10.0.0.1 held back after the last step
};

TEST_F(Throttle, ARowEndsWithTheRightPasswordOrAPause) {
  constexpr const char* kA = "10.0.0.1";
  constexpr const char* kB = "10.0.0.2";
  const RowCase cases[] = {
      {"five wrong", {{kA, false, 0, 5}}, true},
      {"four wrong, right, one wrong", {{kA, false, 0, 4}, {kA, true, 1}, {kA, false, 2}}, false},
      {"four wrong, right, four wrong",
       {{kA, false, 0, 4}, {kA, true, 1}, {kA, false, 2, 4}},
       false},
      {"four wrong, right, five wrong",
       {{kA, false, 0, 4}, {kA, true, 1}, {kA, false, 2, 5}},
       true},
      {"right from another address ends no row",
       {{kA, false, 0, 4}, {kB, true, 1}, {kA, false, 2}},
       true},
      {"four wrong, 12 s pause, one wrong", {{kA, false, 0, 4}, {kA, false, 12'000}}, false},
      {"a pause of just the hold's length", {{kA, false, 0, 4}, {kA, false, 10'000}}, true},
      {"each pause shorter than a hold",
       {{kA, false, 0}, {kA, false, 9'000}, {kA, false, 18'000}, {kA, false, 27'000, 2}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoginThrottle throttle("HMI");
    int64_t last_ms = 0;
    for (const Step& s : c.steps) {
      for (int i = 0; i < s.times; ++i) {
        if (s.right)
          throttle.Succeeded(s.address, s.at_ms);
        else
          throttle.Failed(s.address, s.at_ms);
      }
      last_ms = s.at_ms;
    }
    EXPECT_EQ(throttle.HeldBack(kA, last_ms), c.held);
  }
}

// Addresses are tracked up to a bound, so that many addresses cannot grow the
// memory. A full table has no blind spot: a new address takes the place of
// one whose row is over, or else shares one row with the other newcomers.
TEST_F(Throttle, AFullTableLetsNoAddressGuessUntracked) {
  web::LoginThrottleLimits limits;
  limits.max_addresses = 2;
  LoginThrottle throttle("HMI", limits);
  const auto fail = [&](const std::string& address, int64_t at_ms, int times) {
    for (int i = 0; i < times; ++i) throttle.Failed(address, at_ms);
  };
  fail("10.0.0.1", 0, 1);
  fail("10.0.0.2", 0, 1);
  // Both rows go on: the newcomers share one, and five failures among them
  // hold them all back, but not the tracked addresses.
  fail("10.0.0.3", 1000, 3);
  fail("10.0.0.4", 1000, 2);
  EXPECT_TRUE(throttle.HeldBack("10.0.0.3", 1000));
  EXPECT_TRUE(throttle.HeldBack("10.0.0.5", 1000));
  EXPECT_FALSE(throttle.HeldBack("10.0.0.1", 1000));
  // Past a hold's length the first two rows are over: a newcomer takes the
  // place of the first, and has a row of its own.
  fail("10.0.0.3", 11'001, 4);
  EXPECT_FALSE(throttle.HeldBack("10.0.0.3", 11'001));
  EXPECT_FALSE(throttle.HeldBack("10.0.0.5", 11'001));
  fail("10.0.0.3", 11'002, 1);
  EXPECT_TRUE(throttle.HeldBack("10.0.0.3", 11'002));
  // Rows that go on keep their places: the next newcomer shares the
  // strangers' row again.
  fail("10.0.0.4", 11'003, 5);
  EXPECT_TRUE(throttle.HeldBack("10.0.0.4", 11'003));
  fail("10.0.0.6", 11'004, 5);
  EXPECT_TRUE(throttle.HeldBack("10.0.0.6", 11'004));
  EXPECT_TRUE(throttle.HeldBack("10.0.0.3", 11'004));
  EXPECT_TRUE(throttle.HeldBack("10.0.0.4", 11'004));
}

// One failure from each of 4,200 addresses within a few seconds, then a
// fresh address guessing: a few address lines, then one line with the count
// of the rest once the minute is over; the fresh address is held back.
TEST_F(Throttle, ManyAddressesWriteAFewLinesAndACount) {
  constexpr int kAddresses = 4200;
  constexpr int kLinesPerMinute = 5;
  const auto address = [](int i) {
    return "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
  };
  for (int i = 0; i < kAddresses; ++i) throttle_.Failed(address(i), i);
  int fresh_held_at = 0;
  for (int i = 1; i <= 10 && fresh_held_at == 0; ++i) {
    if (throttle_.HeldBack("127.2.0.1", kAddresses + i))
      fresh_held_at = i;
    else
      throttle_.Failed("127.2.0.1", kAddresses + i);
  }
  EXPECT_GT(fresh_held_at, 0);
  EXPECT_EQ(Count(Log(), "\n"), static_cast<size_t>(kLinesPerMinute));
  (void)throttle_.HeldBack("127.2.0.1", 60'000);
  EXPECT_EQ(Count(Log(), "\n"), static_cast<size_t>(kLinesPerMinute + 1));
  const std::string count = std::to_string(kAddresses + fresh_held_at - 1 - kLinesPerMinute);
  EXPECT_EQ(Count(Log(), "Неверный пароль (HMI), другие адреса: "_w + count + "\n"), 1u) << Log();
  // A quiet minute adds no line.
  (void)throttle_.HeldBack("127.2.0.1", 120'000);
  EXPECT_EQ(Count(Log(), "\n"), static_cast<size_t>(kLinesPerMinute + 1));
}

}  // namespace
