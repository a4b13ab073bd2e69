#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"

namespace core {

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

// Keeps a line that repeats from flooding the service log. Lines are grouped
// by a key (the words of the call site that writes them): the first line of a
// key is written, the lines of that key in the minute after it are only
// counted, and once the minute is over one summary line says how many were
// left out. Time is the monotonic clock. Keys must come from a small set.
class LogRepeatLimiter {
 public:
  static constexpr int64_t kPeriodMs = 60 * 1000;

  // The lines to write now for one more line of the key: the line itself,
  // after the summary of the key's last minute when lines were left out in
  // it; nothing when the line is held back.
  std::vector<std::string> Admit(std::string_view key, std::string line);
  // The summaries of the keys whose minute is over with lines left out.
  std::vector<std::string> DueSummaries();
  // Forgets every key (tests).
  void Reset();

 private:
  struct Held {
    int64_t since_ms = 0;
    int64_t left_out = 0;
  };
  bool Over(const Held& held, int64_t now_ms) const;

  std::mutex mutex_;
  std::map<std::string, Held, std::less<>> held_;
};

// "<key>(повторы за минуту не записаны: N)", with a blank after a key that
// does not end with one
std::string RepeatSummaryLine(std::string_view key, int64_t left_out);

// The limiter of the service log's repeating failure lines.
LogRepeatLimiter& ServiceLogRepeats();

// LogFailure through ServiceLogRepeats, keyed by the words.
void LogFailureLimited(std::string_view words, const std::exception_ptr& failure);
// One line through ServiceLogRepeats under the given key (a call site's words
// and the variable it is about: at most one line a minute per variable).
void WriteLogLimited(std::string_view key, std::string line);
// Writes the summaries that are due (called by threads that pass often).
void LogDueRepeatSummaries();

}  // namespace core
