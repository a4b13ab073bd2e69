#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace service {

// What the standby copy needs to know of another process of its name.
struct ProcessFacts {
  bool standby = false;      // started with the standby switch and still waiting
  uint64_t start_ticks = 0;  // start time since boot, in clock ticks
};

// Whether a waiting standby copy may become the service, given the process ids
// that "pgrep -x <name>" listed. It may when its own id is listed and every
// other listed process is a standby copy younger than itself (the older standby
// wins); a process that has ended meanwhile (facts answer nullopt) is ignored.
bool StandbyMayTakeOver(const std::vector<std::string>& pgrep_lines, pid_t self,
                        const std::function<std::optional<ProcessFacts>(pid_t)>& facts);

// The facts of a process from the bytes of its /proc/<pid>/stat and
// /proc/<pid>/cmdline; nullopt when the process has ended (a zombie included)
// or the stat text is no stat line.
std::optional<ProcessFacts> ParseProcessFacts(std::string_view stat, std::string_view cmdline);

// Reads the facts of a process from /proc; nullopt when it has ended.
std::optional<ProcessFacts> ReadProcessFacts(pid_t pid);

// The wait of a standby copy: prints "Run second copy of <name>", checks about
// every 2 seconds, and returns after printing "Run main app <name>".
void RunStandby();

// Launches the next standby copy (ExeFileName + " -w") on the watchdog thread
// and returns once that launch is done.
void StartWatchdogAndWait();

}  // namespace service
