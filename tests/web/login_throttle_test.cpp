// Wrong passwords held back per address, on the throttle's own clock.
#include "web/login_throttle.h"

#include <gtest/gtest.h>

#include <string>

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

// Addresses are tracked up to a bound, so that many addresses cannot grow the
// memory: beyond it a new address goes untracked while the others guess,
// and takes the place of those idle for a log period.
TEST_F(Throttle, AddressesTrackedAtOnceAreBounded) {
  web::LoginThrottleLimits limits;
  limits.max_addresses = 2;
  LoginThrottle throttle("HMI", limits);
  const auto fail_five = [&](const std::string& address, int64_t at_ms) {
    for (int i = 0; i < 5; ++i) throttle.Failed(address, at_ms);
  };
  fail_five("10.0.0.1", 0);
  fail_five("10.0.0.2", 0);
  fail_five("10.0.0.3", 1000);
  EXPECT_TRUE(throttle.HeldBack("10.0.0.1", 1000));
  EXPECT_TRUE(throttle.HeldBack("10.0.0.2", 1000));
  EXPECT_FALSE(throttle.HeldBack("10.0.0.3", 1000));
  // A minute on, the idle second address is let go for the third; the
  // first, which guessed since, is kept, and a fourth goes untracked.
  throttle.Failed("10.0.0.1", 30'000);
  fail_five("10.0.0.3", 60'000);
  EXPECT_TRUE(throttle.HeldBack("10.0.0.3", 60'000));
  fail_five("10.0.0.4", 60'000);
  EXPECT_FALSE(throttle.HeldBack("10.0.0.4", 60'000));
}

}  // namespace
