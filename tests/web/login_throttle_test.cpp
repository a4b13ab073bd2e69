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

}  // namespace
