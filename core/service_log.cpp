#include "core/service_log.h"

#include <cstdio>

#include "core/globals.h"
#include "platform/files.h"
#include "platform/process.h"

std::string LogTimeStamp(const platform::DateTime& t) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%d-%d-%02d %02d:%02d:%02d", t.day, t.month, t.year % 100, t.hour,
                t.minute, t.second);
  return buf;
}

void WriteLog(std::string_view text, std::string_view file_name) {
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
  output = platform::SplitLines(text);
  return status;
}
