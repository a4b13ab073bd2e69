/*
 * Appends lines to a per-thread text file in ConfigDir whose name is built from the thread number,
 * either after an hh:nn:ss time of day or bare. Both writers go through AppendLine, which adds the
 * newline and swallows any exception, so a failed write only loses its line.
 */
#include "polling/thread_log.h"

#include <cstdio>
#include <utility>

#include "core/globals.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace polling {

using core::ConfigDir;

std::string ThreadLogPath(int32_t thread_number) {
  return ConfigDir + "/Thread" + std::to_string(thread_number) + ".txt";
}

namespace {

void AppendLine(std::string line, int32_t thread_number) {
  try {
    line += '\n';
    platform::AppendToFile(ThreadLogPath(thread_number), line);
  } catch (...) {
    // The exchange log never disturbs the line it describes.
  }
}

}  // namespace

void WriteThreadLog(std::string_view text, int32_t thread_number) {
  const platform::DateTime t = platform::LocalNow();
  char time[16];
  // The 16-byte buffer holds hh:nn:ss and its terminator, and snprintf truncates rather than
  // writing past it.
  std::snprintf(time, sizeof time, "%02d:%02d:%02d", t.hour, t.minute, t.second);
  std::string line = time;
  line += text;
  AppendLine(std::move(line), thread_number);
}

void WriteThreadLogUntimed(std::string_view text, int32_t thread_number) {
  AppendLine(std::string(text), thread_number);
}

}  // namespace polling
