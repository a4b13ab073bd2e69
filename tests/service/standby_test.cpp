/*
 * Checks when a standby may take over. StandbyMayTakeOver gets the listed process ids, its own id
 * and a lookup that returns the facts for an id, and the table fixes its rules: a listed process
 * that is not a standby means the service still runs; an older standby wins, and on an equal start
 * tick the lower id wins; ids with no facts and lines that are no id are skipped; its own id must
 * be listed. ParseProcessFacts builds those facts from a stat line and a NUL-separated command
 * line, and ReadProcessFacts gets them for a live process.
 */
#include "service/standby.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

using service::ParseProcessFacts;
using service::ProcessFacts;
using service::ReadProcessFacts;
using service::StandbyMayTakeOver;

namespace {

using Facts = std::map<pid_t, ProcessFacts>;

// Adapts a fixed map to the lookup callback. An id missing from the map gives nullopt, which is
// how the 999 case stands for a process that has ended.
bool MayTakeOver(const std::vector<std::string>& lines, pid_t self, const Facts& facts) {
  return StandbyMayTakeOver(lines, self, [&](pid_t pid) -> std::optional<ProcessFacts> {
    const auto it = facts.find(pid);
    if (it == facts.end()) return std::nullopt;
    return it->second;
  });
}

TEST(StandbyMayTakeOver, Table) {
  // Each entry is {standby, start_ticks}; the standby doing the asking is 200, started at tick 20.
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
  // Every case is judged from pid 200.
  for (const auto& c : cases) EXPECT_EQ(MayTakeOver(c.lines, 200, facts), c.take_over) << c.why;
}

TEST(ReadProcessFacts, OwnProcess) {
  const auto own = ReadProcessFacts(getpid());
  ASSERT_TRUE(own.has_value());
  // The test binary runs without the standby switch, so it counts as no standby.
  EXPECT_FALSE(own->standby);
  EXPECT_GT(own->start_ticks, 0u);
  // An id expected to belong to no process gives no facts.
  EXPECT_FALSE(ReadProcessFacts(0x7ffffff0).has_value());
}

TEST(ParseProcessFacts, Table) {
  // Fields after the command name: state, then 18 more up to the start time.
  const auto stat = [](const std::string& name, const std::string& state) {
    // 987654 is the field the cases expect back as start_ticks.
    return "4242 (" + name + ") " + state +
           " 1 4242 4242 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 987654 ";
  };
  using namespace std::string_literals;
  struct Case {
    std::string stat;
    std::string cmdline;
    std::optional<ProcessFacts> facts;
    const char* why;
  };
  // A command line makes a standby only when one argument is exactly "-w", so "-wx" does not
  // count. The name "a) (b" shows that the name ends at the last closing parenthesis. State Z
  // gives no facts. A line that is cut short still parses, with start tick 0.
  const std::vector<Case> cases = {
      {stat("brovane", "S"), "/etc/brovane/brovane\0-w\0"s, ProcessFacts{true, 987654}, "standby"},
      {stat("brovane", "R"), "/etc/brovane/brovane\0"s, ProcessFacts{false, 987654}, "service"},
      {stat("brovane", "S"), "/etc/brovane/brovane\0-wx\0"s, ProcessFacts{false, 987654},
       "another switch"},
      {stat("a) (b", "S"), "x\0-w\0"s, ProcessFacts{true, 987654}, "parentheses in the name"},
      // Mended: an ended process not yet collected kept the service's name
      // with an empty command line and counted as a running service for ever.
      {stat("brovane", "Z"), "", std::nullopt, "zombie"},
      {"no stat line", "", std::nullopt, "no closing parenthesis"},
      {"1 (x)", "", std::nullopt, "no state"},
      {"1 (x) S 1 2", "", ProcessFacts{false, 0}, "cut short"},
  };
  for (const auto& c : cases) {
    const auto facts = ParseProcessFacts(c.stat, c.cmdline);
    // Presence is compared first, so c.facts is only dereferenced when both sides have a value.
    ASSERT_EQ(facts.has_value(), c.facts.has_value()) << c.why;
    if (!facts) continue;
    EXPECT_EQ(facts->standby, c.facts->standby) << c.why;
    EXPECT_EQ(facts->start_ticks, c.facts->start_ticks) << c.why;
  }
}

// A zombie of the service's name does not keep the standby waiting.
TEST(StandbyMayTakeOver, ZombieOfTheNameIsNoService) {
  const pid_t self = 200;
  const auto facts = [&](pid_t pid) -> std::optional<ProcessFacts> {
    if (pid == self)
      return ParseProcessFacts("200 (brovane) S 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 5",
                               std::string("brovane\0-w\0", 12));
    return ParseProcessFacts("100 (brovane) Z 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1", "");
  };
  // The zombie 100 parses to nullopt, so it is skipped like an ended process and 200 stands alone.
  EXPECT_TRUE(StandbyMayTakeOver({"100", "200"}, self, facts));
}

}  // namespace
