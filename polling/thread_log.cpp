#include "polling/thread_log.h"

#include <cstdio>

#include "core/globals.h"
#include "platform/clock.h"
#include "platform/files.h"

std::string ThreadLogPath(int32_t thread_number) {
  return ConfigDir + "/Thread" + std::to_string(thread_number) + ".txt";
}

void WriteThreadLog(std::string_view text, int32_t thread_number) {
  try {
    const platform::DateTime t = platform::LocalNow();
    char time[16];
    std::snprintf(time, sizeof time, "%02d:%02d:%02d", t.hour, t.minute, t.second);
    std::string line = time;
    line += text;
    line += '\n';
    platform::AppendToFile(ThreadLogPath(thread_number), line);
  } catch (...) {
    // The exchange log never disturbs the line it describes.
  }
}
