#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"

inline constexpr std::string_view kServiceLogName = "log_service.txt";

// Appends "d-m-yy hh:nn:ss text" and a line feed to the named file in the
// program directory, creating it when missing. Never fails towards the caller;
// concurrent calls never mix their lines.
void WriteLog(std::string_view text, std::string_view file_name);

// The message of a caught failure ("Unknown exception" for a non-standard one).
std::string FailureMessage(const std::exception_ptr& failure);

// One service-log line for a failure the service survives: its words followed
// by the failure's message.
void LogFailure(std::string_view words, const std::exception_ptr& failure);

// The date and time in front of a log line: day and month without leading
// zeros, two-digit year, joined by "-"; then hh:nn:ss.
std::string LogTimeStamp(const platform::DateTime& t);

// Runs command_line through "/bin/sh" "-c"; output receives its standard
// output, one item per line. Returns the exit status, or -1 when the command
// line is empty. Level 7 reports nothing (the only level the service uses).
// Throws when the shell cannot be started.
int32_t call_external_prog(int32_t level, const std::string& command_line,
                           std::vector<std::string>& output);
