#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The exchange log of a polling thread: "Thread" + its number + ".txt" next
// to the device file.

namespace polling {

// Appends the time of day (hh:nn:ss) and the text as one line. Any failure
// is dropped and the line is lost.
void WriteThreadLog(std::string_view text, int32_t thread_number);
// The same without the time of day (the lines that list relay parameters).
void WriteThreadLogUntimed(std::string_view text, int32_t thread_number);
std::string ThreadLogPath(int32_t thread_number);

}  // namespace polling
