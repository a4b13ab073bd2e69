#include "service/standby.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

namespace {

using Facts = std::map<pid_t, ProcessFacts>;

bool MayTakeOver(const std::vector<std::string>& lines, pid_t self, const Facts& facts) {
  return StandbyMayTakeOver(lines, self, [&](pid_t pid) -> std::optional<ProcessFacts> {
    const auto it = facts.find(pid);
    if (it == facts.end()) return std::nullopt;
    return it->second;
  });
}

TEST(StandbyMayTakeOver, Table) {
  const Facts facts = {
      {100, {false, 10}},  // the service
      {200, {true, 20}},   // this standby
      {300, {true, 30}},   // a younger standby
      {150, {true, 15}},   // an older standby
      {250, {true, 20}},   // a standby started in the same tick, higher id
  };
  struct Case {
    std::vector<std::string> lines;
    bool take_over;
    const char* why;
  };
  const std::vector<Case> cases = {
      {{"200"}, true, "alone"},
      {{}, false, "pgrep failed or printed nothing"},
      {{"100", "200"}, false, "the service still runs"},
      {{"200", "300"}, true, "only a younger standby"},
      {{"150", "200"}, false, "an older standby wins"},
      {{"200", "250"}, true, "same start tick, lower id wins"},
      {{"200", "999"}, true, "a listed process that has ended"},
      {{"200", "garbage", ""}, true, "lines that are no process id"},
      {{"100"}, false, "own id not listed"},
  };
  for (const auto& c : cases) EXPECT_EQ(MayTakeOver(c.lines, 200, facts), c.take_over) << c.why;
}

TEST(ReadProcessFacts, OwnProcess) {
  const auto own = ReadProcessFacts(getpid());
  ASSERT_TRUE(own.has_value());
  EXPECT_FALSE(own->standby);
  EXPECT_GT(own->start_ticks, 0u);
  EXPECT_FALSE(ReadProcessFacts(0x7ffffff0).has_value());
}

}  // namespace
