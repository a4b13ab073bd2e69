#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

// Runs "/bin/sh" "-c" command with standard input and error on /dev/null and
// standard output read through a pipe in 2048-byte steps until the child ends.
// Returns the exit status (-1 when it cannot be learnt); throws platform::Error
// when the shell cannot be started.
int RunShell(const std::string& command, std::string& output);

// Starts program with the given arguments as an independent process in a
// session (and process group) of its own: no pipes, no waiting. Returns its
// process id. Throws platform::Error when it cannot be started.
pid_t SpawnDetached(const std::string& program, const std::vector<std::string>& args);

// Raises this process's soft limit of open files to its hard limit, so that
// a flood of connections on one port does not run the whole process out of
// descriptors as early as a service's default soft limit (1024) would.
// False, with the reason, when the limit cannot be raised.
bool RaiseOpenFilesLimit(std::string& error);

// Splits text into lines at LF, CR LF or lone CR (a string list's LoadFromText).
std::vector<std::string> SplitLines(const std::string& text);

}  // namespace platform
