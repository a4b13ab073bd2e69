// Wrong passwords held back per address and per user name there, on the
// throttle's own clock.
#include "web/engine/login_throttle.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/cp1251.h"
#include "tests/web/web_fixture.h"

namespace {

using web::LoginThrottle;
using web::LoginThrottleLimits;

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

constexpr const char* kA = "10.0.0.1";
constexpr const char* kB = "10.0.0.2";

// What a throttle is told: wrong or right credentials of a name from an
// address, `times` times at one moment, or the loop's tick.
enum class Kind { kWrong, kRight, kTick };
struct Event {
  const char* address;
  std::string name;
  Kind kind;
  int64_t at_ms;
  int times = 1;
};

void Apply(LoginThrottle& throttle, const std::vector<Event>& events) {
  for (const Event& e : events) {
    for (int i = 0; i < e.times; ++i) {
      if (e.kind == Kind::kWrong) throttle.Failed(e.address, e.name, e.at_ms);
      if (e.kind == Kind::kRight) throttle.Succeeded(e.address, e.name, e.at_ms);
      if (e.kind == Kind::kTick) throttle.Tick(e.at_ms);
    }
  }
}

Event Wrong(const char* address, std::string name, int64_t at_ms, int times = 1) {
  return {address, std::move(name), Kind::kWrong, at_ms, times};
}
Event Right(const char* address, std::string name, int64_t at_ms, int times = 1) {
  return {address, std::move(name), Kind::kRight, at_ms, times};
}
Event Tick(int64_t at_ms) {
  return {"", "", Kind::kTick, at_ms};
}

class Throttle : public ::testing::Test {
 protected:
  std::string Log() const { return site_.dir().Read("log_service.txt"); }
  web_testing::SiteFixture site_;
};

TEST_F(Throttle, FiveFailuresHoldTheAddressForTenSecondsAndNoOther) {
  LoginThrottle throttle("HMI");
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
    for (int i = 0; i < s.failures; ++i) throttle.Failed(kA, "op", s.at_ms);
    EXPECT_EQ(throttle.HeldBack(kA, "op", s.at_ms), s.held);
    // Whatever the name: the address is held.
    EXPECT_EQ(throttle.HeldBack(kA, "eng", s.at_ms), s.held);
    EXPECT_FALSE(throttle.HeldBack(kB, "op", s.at_ms));
  }
}

// A row of failures ends with the right password of its name from its
// address, or with a pause longer than a hold. The right password of one
// name ends the address's row but no other name's: five wrong for one name
// in a row hold that name back, whatever logins of others come between.
struct RowCase {
  const char* name;
  std::vector<Event> events;
  std::vector<std::pair<std::string, bool>> held;  // name at 10.0.0.1: held back after
};

const std::string kLong(64, 'x');

TEST_F(Throttle, ARowEndsWithTheRightPasswordOfItsNameOrAPause) {
  const RowCase cases[] = {
      {"five wrong", {Wrong(kA, "op", 0, 5)}, {{"op", true}, {"eng", true}}},
      {"four wrong, right, one wrong",
       {Wrong(kA, "op", 0, 4), Right(kA, "op", 1), Wrong(kA, "op", 2)},
       {{"op", false}}},
      {"four wrong, right, four wrong",
       {Wrong(kA, "op", 0, 4), Right(kA, "op", 1), Wrong(kA, "op", 2, 4)},
       {{"op", false}}},
      {"four wrong, right, five wrong",
       {Wrong(kA, "op", 0, 4), Right(kA, "op", 1), Wrong(kA, "op", 2, 5)},
       {{"op", true}}},
      {"right from another address ends no row",
       {Wrong(kA, "op", 0, 4), Right(kB, "op", 1), Wrong(kA, "op", 2)},
       {{"op", true}}},
      {"another name's right password ends no row of this one",
       {Wrong(kA, "eng", 0, 4), Right(kA, "op", 1), Wrong(kA, "eng", 2)},
       {{"eng", true}, {"op", false}}},
      {"four of the engineer's and the operator's own, over and over",
       {Wrong(kA, "eng", 0, 4), Right(kA, "op", 1), Wrong(kA, "eng", 2, 4), Right(kA, "op", 3),
        Wrong(kA, "eng", 4, 2), Right(kA, "op", 5)},
       {{"eng", true}, {"op", false}}},
      {"five names, one wrong each, hold the address",
       {Wrong(kA, "a", 0), Wrong(kA, "b", 0), Wrong(kA, "c", 0), Wrong(kA, "d", 0),
        Wrong(kA, "e", 0)},
       {{"a", true}, {"op", true}}},
      {"names past four share a row that no right password ends",
       {Wrong(kA, "a", 0), Wrong(kA, "b", 0), Wrong(kA, "c", 0), Wrong(kA, "d", 0),
        Right(kA, "op", 1), Wrong(kA, "e", 2), Wrong(kA, "f", 2), Right(kA, "e", 3),
        Right(kA, "op", 3), Wrong(kA, "g", 4), Wrong(kA, "h", 4), Right(kA, "op", 5),
        Wrong(kA, "i", 6)},
       {{"j", true}, {"a", false}}},
      {"a quiet name gives its place to the next",
       {Wrong(kA, "a", 0), Wrong(kA, "b", 0), Wrong(kA, "c", 0), Right(kA, "op", 1),
        Wrong(kA, "d", 12'000), Right(kA, "op", 12'001), Wrong(kA, "e", 12'002, 4),
        Right(kA, "op", 12'003), Wrong(kA, "f", 12'004)},
       {{"e", false}, {"f", false}, {"g", false}}},
      {"a long name counts as its first 64 bytes",
       {Wrong(kA, kLong + "1", 0, 2), Right(kA, "op", 1), Wrong(kA, kLong + "2", 2, 3)},
       {{kLong + "3", true}, {"op", false}}},
      {"four wrong, 12 s pause, one wrong",
       {Wrong(kA, "op", 0, 4), Wrong(kA, "op", 12'000)},
       {{"op", false}}},
      {"a pause of just the hold's length",
       {Wrong(kA, "op", 0, 4), Wrong(kA, "op", 10'000)},
       {{"op", true}}},
      {"each pause shorter than a hold",
       {Wrong(kA, "op", 0), Wrong(kA, "op", 9'000), Wrong(kA, "op", 18'000),
        Wrong(kA, "op", 27'000, 2)},
       {{"op", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoginThrottle throttle("HMI");
    Apply(throttle, c.events);
    const int64_t last_ms = c.events.back().at_ms;
    for (const auto& [name, held] : c.held) {
      SCOPED_TRACE(name);
      EXPECT_EQ(throttle.HeldBack(kA, name, last_ms), held);
    }
  }
}

// Addresses are tracked up to a bound, so that many addresses cannot grow the
// memory. A full table has no blind spot: a new address takes the place of
// one whose row is over, or else shares one row with the other newcomers.
TEST_F(Throttle, AFullTableLetsNoAddressGuessUntracked) {
  LoginThrottleLimits limits;
  limits.max_addresses = 2;
  LoginThrottle throttle("HMI", limits);
  const auto fail = [&](const std::string& address, int64_t at_ms, int times) {
    for (int i = 0; i < times; ++i) throttle.Failed(address, "op", at_ms);
  };
  fail("10.0.0.1", 0, 1);
  fail("10.0.0.2", 0, 1);
  // Both rows go on: the newcomers share one, and five failures among them
  // hold them all back, but not the tracked addresses.
  fail("10.0.0.3", 1000, 3);
  fail("10.0.0.4", 1000, 2);
  EXPECT_TRUE(throttle.HeldBack("10.0.0.3", "op", 1000));
  EXPECT_TRUE(throttle.HeldBack("10.0.0.5", "op", 1000));
  EXPECT_FALSE(throttle.HeldBack("10.0.0.1", "op", 1000));
  // Past a hold's length the first two rows are over: a newcomer takes the
  // place of the first, and has a row of its own.
  fail("10.0.0.3", 11'001, 4);
  EXPECT_FALSE(throttle.HeldBack("10.0.0.3", "op", 11'001));
  EXPECT_FALSE(throttle.HeldBack("10.0.0.5", "op", 11'001));
  fail("10.0.0.3", 11'002, 1);
  EXPECT_TRUE(throttle.HeldBack("10.0.0.3", "op", 11'002));
  // Rows that go on keep their places: the next newcomer shares the
  // strangers' row again.
  fail("10.0.0.4", 11'003, 5);
  EXPECT_TRUE(throttle.HeldBack("10.0.0.4", "op", 11'003));
  fail("10.0.0.6", 11'004, 5);
  EXPECT_TRUE(throttle.HeldBack("10.0.0.6", "op", 11'004));
  EXPECT_TRUE(throttle.HeldBack("10.0.0.3", "op", 11'004));
  EXPECT_TRUE(throttle.HeldBack("10.0.0.4", "op", 11'004));
}

// An address whose credentials were accepted lately is no newcomer: while
// newcomers are held back it is served, and should it guess, it guesses in a
// row of its own, in the place of an untrusted address.
TEST_F(Throttle, AnAddressAcceptedLatelyIsNoNewcomer) {
  LoginThrottleLimits limits;
  limits.max_addresses = 2;
  LoginThrottle throttle("HMI", limits);
  constexpr const char* kOperator = "10.0.1.1";
  constexpr const char* kOtherOperator = "10.0.1.2";
  throttle.Succeeded(kOperator, "op", 0);
  throttle.Succeeded(kOtherOperator, "op2", 0);
  // The table full and every newcomer held back.
  throttle.Failed("10.0.0.1", "x", 1000);
  throttle.Failed("10.0.0.2", "x", 1000);
  for (int i = 3; i <= 7; ++i) throttle.Failed("10.0.0." + std::to_string(i), "x", 1000);
  EXPECT_TRUE(throttle.HeldBack("10.0.0.9", "op", 1000));
  EXPECT_FALSE(throttle.HeldBack(kOperator, "op", 1000));
  // The operator's failures count in a row of its own: four leave it
  // served, the fifth holds it, and not the other operator.
  for (int i = 0; i < 4; ++i) throttle.Failed(kOperator, "eng", 2000);
  EXPECT_FALSE(throttle.HeldBack(kOperator, "eng", 2000));
  throttle.Failed(kOperator, "eng", 2000);
  EXPECT_TRUE(throttle.HeldBack(kOperator, "eng", 2000));
  EXPECT_FALSE(throttle.HeldBack(kOtherOperator, "op2", 2000));
  // The second operator's place comes from the other untrusted address.
  throttle.Failed(kOtherOperator, "op2", 2001);
  EXPECT_FALSE(throttle.HeldBack(kOtherOperator, "op2", 2001));
  // A table of trusted rows only: a further trusted address shares one row
  // with the others like it.
  throttle.Succeeded("10.0.1.3", "op3", 2002);
  throttle.Succeeded("10.0.1.4", "op4", 2002);
  for (int i = 0; i < 5; ++i) throttle.Failed("10.0.1.3", "eng", 2003);
  EXPECT_TRUE(throttle.HeldBack("10.0.1.4", "op4", 2003));
  // Ten minutes after its last login an address is a newcomer again.
  throttle.Succeeded("10.0.1.5", "op5", 600'000);
  for (const char* guesser : {"10.0.0.8", "10.0.0.9", "10.0.0.10"}) {
    for (int i = 0; i < 5; ++i) throttle.Failed(guesser, "x", 600'100);
  }
  EXPECT_TRUE(throttle.HeldBack("10.0.0.11", "op", 600'100));
  EXPECT_TRUE(throttle.HeldBack(kOperator, "op", 600'100));
  EXPECT_FALSE(throttle.HeldBack("10.0.1.5", "op5", 600'100));
}

// The log: an address's first failure of a period at once, what follows in
// the period at its end (through the tick, whether or not the address sends
// again), a few address lines a period, the rest in a count.
struct LogCase {
  const char* name;
  LoginThrottleLimits limits;
  std::vector<Event> events;
  std::vector<std::pair<std::string, size_t>> lines;  // a part and how many lines hold it
};

LoginThrottleLimits OneLinePerPeriod() {
  LoginThrottleLimits limits;
  limits.lines_per_log_period = 1;
  return limits;
}

LoginThrottleLimits TwoAddresses() {
  LoginThrottleLimits limits;
  limits.max_addresses = 2;
  return limits;
}

TEST(ThrottleLog, EveryFailureReachesTheLogByTheEndOfItsMinute) {
  const std::string address = "Неверный пароль (HMI), адрес "_w;
  const std::string others = "Неверный пароль (HMI), другие адреса: "_w;
  const LogCase cases[] = {
      {"the first failure at once", {}, {Tick(0), Wrong(kA, "op", 1000)}, {{"10.0.0.1: 1\n", 1}}},
      {"a guesser who stops: the rest at the minute's end",
       {},
       {Tick(0), Wrong(kA, "op", 1000, 4), Tick(59'999)},
       {{"10.0.0.1: 1\n", 1}, {"10.0.0.1", 1}}},
      {"a guesser who stops, and the tick after the minute",
       {},
       {Tick(0), Wrong(kA, "op", 1000, 4), Tick(60'000), Tick(61'000), Tick(200'000)},
       {{"10.0.0.1: 1\n", 1}, {"10.0.0.1: 3\n", 1}, {"10.0.0.1", 2}}},
      {"a guesser who goes on: one line a minute",
       {},
       {Tick(0), Wrong(kA, "op", 1000, 4), Tick(60'000), Wrong(kA, "op", 61'000, 7), Tick(119'999),
        Tick(120'000)},
       {{"10.0.0.1: 1\n", 1}, {"10.0.0.1: 3\n", 1}, {"10.0.0.1: 7\n", 1}, {"10.0.0.1", 3}}},
      {"past the server's lines, a count at the minute's end",
       OneLinePerPeriod(),
       {Tick(0), Wrong(kA, "op", 1000), Wrong(kB, "op", 2000, 3), Tick(60'000)},
       {{"10.0.0.1: 1\n", 1}, {"10.0.0.2", 0}, {others + "3\n", 1}}},
      {"an address with failures still due comes before new ones",
       OneLinePerPeriod(),
       {Tick(0), Wrong(kA, "op", 1000, 3), Tick(60'000), Wrong(kB, "op", 61'000), Tick(120'000)},
       {{"10.0.0.1: 1\n", 1}, {"10.0.0.1: 2\n", 1}, {others + "1\n", 1}}},
      {"a row that gives its place leaves its failures to the count",
       TwoAddresses(),
       {Tick(0), Wrong(kA, "op", 0, 3), Wrong(kB, "op", 0), Wrong("10.0.0.3", "op", 11'000),
        Tick(60'000)},
       {{"10.0.0.1: 1\n", 1}, {"10.0.0.1", 1}, {"10.0.0.3: 1\n", 1}, {others + "2\n", 1}}},
      {"newcomers sharing a row are counted",
       TwoAddresses(),
       {Tick(0), Wrong(kA, "op", 0), Wrong(kB, "op", 0), Wrong("10.0.0.3", "op", 1000, 6),
        Tick(60'000)},
       {{"10.0.0.3", 0}, {others + "6\n", 1}}},
      {"a quiet minute writes nothing",
       {},
       {Tick(0), Tick(60'000), Tick(120'000)},
       {{address, 0}, {others, 0}}},
      {"no user name reaches the log",
       {},
       {Tick(0), Wrong(kA, "pa55word-typed-as-name", 0, 3), Tick(60'000)},
       {{"pa55word", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    web_testing::SiteFixture site;  // a log of its own
    LoginThrottle throttle("HMI", c.limits);
    Apply(throttle, c.events);
    const std::string log = site.dir().Read("log_service.txt");
    for (const auto& [part, lines] : c.lines) EXPECT_EQ(Count(log, part), lines) << part << log;
  }
}

// One failure from each of 4,200 addresses within a few seconds, then a
// fresh address guessing: a few address lines, then one line with the count
// of the rest once the minute is over, from the tick alone; the fresh
// address is held back.
TEST_F(Throttle, ManyAddressesWriteAFewLinesAndACount) {
  constexpr int kAddresses = 4200;
  constexpr int kLinesPerMinute = 5;
  LoginThrottle throttle("HMI");
  const auto address = [](int i) {
    return "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
  };
  for (int i = 0; i < kAddresses; ++i) throttle.Failed(address(i), "op", i);
  int fresh_held_at = 0;
  for (int i = 1; i <= 10 && fresh_held_at == 0; ++i) {
    if (throttle.HeldBack("127.2.0.1", "op", kAddresses + i))
      fresh_held_at = i;
    else
      throttle.Failed("127.2.0.1", "op", kAddresses + i);
  }
  EXPECT_GT(fresh_held_at, 0);
  EXPECT_EQ(Count(Log(), "\n"), static_cast<size_t>(kLinesPerMinute));
  throttle.Tick(59'999);
  EXPECT_EQ(Count(Log(), "\n"), static_cast<size_t>(kLinesPerMinute));
  throttle.Tick(60'000);
  EXPECT_EQ(Count(Log(), "\n"), static_cast<size_t>(kLinesPerMinute + 1));
  const std::string count = std::to_string(kAddresses + fresh_held_at - 1 - kLinesPerMinute);
  EXPECT_EQ(Count(Log(), "Неверный пароль (HMI), другие адреса: "_w + count + "\n"), 1u) << Log();
  // A quiet minute adds no line.
  throttle.Tick(120'000);
  EXPECT_EQ(Count(Log(), "\n"), static_cast<size_t>(kLinesPerMinute + 1));
}

}  // namespace
