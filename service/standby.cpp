#include "service/standby.h"

#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string_view>

#include "core/globals.h"
#include "core/service_log.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/number_text.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace service {

using core::call_external_prog;
using core::ExeFileName;

namespace {

constexpr int kStandbySleepMs = 1000;
constexpr int kSilentLevel = 7;
// Fields of /proc/<pid>/stat, the command name's closing parenthesis ending
// field 2: the state, and the start time since boot.
constexpr int kStateField = 3;
constexpr int kStartTimeField = 22;
// A process that has ended and waits for its parent to collect it: it keeps
// its name but no command line, and serves nothing.
constexpr std::string_view kZombieState = "Z";

class Twatchdog_thread final : public platform::Thread {
 protected:
  void Execute() override {
    std::puts("watchdog thread Execute");
    std::fflush(stdout);
    platform::SpawnDetached(ExeFileName, {"-w"});
    std::puts("thread  end");
    std::fflush(stdout);
  }
};

std::string ProgramName() {
  return platform::FileNameOf(ExeFileName);
}

void SleepReal(int ms) {
  platform::SystemSleepMs(ms);
}

}  // namespace

bool StandbyMayTakeOver(const std::vector<std::string>& pgrep_lines, pid_t self,
                        const std::function<std::optional<ProcessFacts>(pid_t)>& facts) {
  bool self_listed = false;
  std::optional<ProcessFacts> own;
  for (const auto& line : pgrep_lines) {
    const auto pid = platform::ParseInteger(line);
    if (!pid) continue;
    if (*pid == self) {
      self_listed = true;
      continue;
    }
    const auto other = facts(static_cast<pid_t>(*pid));
    if (!other) continue;  // ended since pgrep saw it
    if (!other->standby) return false;
    if (!own) own = facts(self);
    if (!own) return false;
    const bool other_is_older = other->start_ticks < own->start_ticks ||
                                (other->start_ticks == own->start_ticks && *pid < self);
    if (other_is_older) return false;
  }
  return self_listed;
}

std::optional<ProcessFacts> ParseProcessFacts(std::string_view stat, std::string_view cmdline) {
  // The command name may hold blanks and parentheses: fields are counted
  // after its last closing parenthesis.
  const size_t paren = stat.rfind(')');
  if (paren == std::string_view::npos) return std::nullopt;
  std::istringstream fields{std::string(stat.substr(paren + 1))};
  std::string state;
  if (!(fields >> state) || state == kZombieState) return std::nullopt;
  ProcessFacts facts;
  std::string field;
  for (int i = kStateField + 1; i <= kStartTimeField && fields >> field; ++i) {
    if (i == kStartTimeField) facts.start_ticks = platform::ParseInteger(field).value_or(0);
  }
  const size_t first_nul = cmdline.find('\0');
  if (first_nul != std::string_view::npos) {
    const size_t end = cmdline.find('\0', first_nul + 1);
    facts.standby = cmdline.substr(first_nul + 1, end - first_nul - 1) == "-w";
  }
  return facts;
}

std::optional<ProcessFacts> ReadProcessFacts(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  const auto stat = platform::ReadWholeFile(base + "/stat");
  const auto cmdline = platform::ReadWholeFile(base + "/cmdline");
  if (!stat || !cmdline) return std::nullopt;
  return ParseProcessFacts(*stat, *cmdline);
}

void RunStandby() {
  const std::string name = ProgramName();
  std::printf("Run second copy of %s\n", name.c_str());
  std::fflush(stdout);
  std::vector<std::string> lines;
  for (;;) {
    SleepReal(kStandbySleepMs);
    try {
      // -x: only processes of exactly this name, not every name containing it.
      call_external_prog(kSilentLevel, "pgrep -x " + name, lines);
    } catch (...) {
      lines.clear();
    }
    const bool last = StandbyMayTakeOver(lines, getpid(), ReadProcessFacts);
    SleepReal(kStandbySleepMs);
    if (last) break;
  }
  std::printf("Run main app %s\n", name.c_str());
  std::fflush(stdout);
}

void StartWatchdogAndWait() {
  // Joined right here, before the service starts anything: the daemon forks
  // next, and a thread that had merely finished might still be counted.
  Twatchdog_thread watchdog;
  watchdog.RunToEnd();
}

}  // namespace service
