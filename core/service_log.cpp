/*
 * Writes time-stamped lines to a file in the program directory, turns a caught failure into its
 * message, and runs shell commands for their output lines. LogRepeatLimiter keeps, under one
 * mutex, a map from key to the start of its current minute and the lines counted in it. Admit
 * decides for each line whether it is written, and DueSummaries hands out and drops the keys whose
 * minute has passed; the limited log calls write what either returns.
 */
#include "core/service_log.h"

#include <cstdio>

#include "core/globals.h"
#include "platform/cp1251.h"
#include "platform/files.h"
#include "platform/process.h"

namespace core {

std::string LogTimeStamp(const platform::DateTime& t) {
  char buf[48];
  // The year is taken modulo 100 and padded to two digits, so a year ending in 07 prints as 07,
  // while day 5 and month 3 print as 5 and 3.
  std::snprintf(buf, sizeof buf, "%d-%d-%02d %02d:%02d:%02d", t.day, t.month, t.year % 100, t.hour,
                t.minute, t.second);
  return buf;
}

void WriteLog(std::string_view text, std::string_view file_name) {
  // Everything from reading the clock to appending to the file sits inside the try, so no
  // exception of the log leaves WriteLog.
  try {
    std::string line = LogTimeStamp(platform::LocalNow());
    line += ' ';
    line += text;
    line += '\n';
    platform::AppendToFile(ProgramDir() + std::string(file_name), line);
  } catch (...) {
    // A failure of the log itself is dropped without a trace.
  }
}

std::string FailureMessage(const std::exception_ptr& failure) {
  try {
    // Rethrowing is the way to reach the stored exception's what() from an exception_ptr.
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown exception";
  }
}

void LogFailure(std::string_view words, const std::exception_ptr& failure) {
  WriteLog(std::string(words) + FailureMessage(failure), kServiceLogName);
}

int32_t call_external_prog(int32_t /*level*/, const std::string& command_line,
                           std::vector<std::string>& output) {
  if (command_line.empty()) return -1;
  std::string text;
  const int status = platform::RunShell(command_line, text);
  // The output is replaced by the lines even when the status shows a failure.
  output = platform::SplitLines(text);
  return status;
}

// ---- Repeating lines

bool LogRepeatLimiter::Over(const Held& held, int64_t now_ms) const {
  // A clock that went back ends the minute as well.
  return now_ms - held.since_ms >= kPeriodMs || now_ms < held.since_ms;
}

// Example: a key first admitted at 0 s is written; five more lines within 60 s only raise left_out
// to 5; a line at 70 s returns the summary with 5 and then the line, and starts a new minute at 70
// s.
std::vector<std::string> LogRepeatLimiter::Admit(std::string_view key, std::string line) {
  const int64_t now = platform::MonotonicMs();
  std::vector<std::string> out;
  std::lock_guard lock(mutex_);
  auto it = held_.find(key);
  if (it != held_.end() && !Over(it->second, now)) {
    ++it->second.left_out;
    return out;
  }
  if (it != held_.end() && it->second.left_out > 0)
    out.push_back(RepeatSummaryLine(key, it->second.left_out));
  if (it == held_.end()) it = held_.emplace(std::string(key), Held{}).first;
  it->second = Held{now, 0};
  out.push_back(std::move(line));
  return out;
}

std::vector<std::string> LogRepeatLimiter::DueSummaries() {
  const int64_t now = platform::MonotonicMs();
  std::vector<std::string> out;
  std::lock_guard lock(mutex_);
  for (auto it = held_.begin(); it != held_.end();) {
    if (!Over(it->second, now)) {
      ++it;
      continue;
    }
    if (it->second.left_out > 0) out.push_back(RepeatSummaryLine(it->first, it->second.left_out));
    // A due key is erased whether or not lines were left out, so its next line is written at once
    // and no summary is given twice.
    it = held_.erase(it);
  }
  return out;
}

void LogRepeatLimiter::Reset() {
  std::lock_guard lock(mutex_);
  held_.clear();
}

std::string RepeatSummaryLine(std::string_view key, int64_t left_out) {
  // Keys that end with a variable's name get the blank the other keys carry.
  const std::string_view blank = key.empty() || key.back() == ' ' ? "" : " ";
  return std::string(key) + std::string(blank) + "(повторы за минуту не записаны: "_w +
         std::to_string(left_out) + ")";
}

LogRepeatLimiter& ServiceLogRepeats() {
  static auto* limiter = new LogRepeatLimiter;  // threads may log while the process exits
  return *limiter;
}

void LogFailureLimited(std::string_view words, const std::exception_ptr& failure) {
  // All failures with the same words share one key, whatever their messages.
  for (const std::string& line :
       ServiceLogRepeats().Admit(words, std::string(words) + FailureMessage(failure)))
    WriteLog(line, kServiceLogName);
}

void WriteLogLimited(std::string_view key, std::string line) {
  for (const std::string& out : ServiceLogRepeats().Admit(key, std::move(line)))
    WriteLog(out, kServiceLogName);
}

void LogDueRepeatSummaries() {
  for (const std::string& line : ServiceLogRepeats().DueSummaries())
    WriteLog(line, kServiceLogName);
}

}  // namespace core
