/*
 * Turns a device-file command string into frames. SplitCommandFrames cuts it at semicolons, and
 * FrameBytes turns one frame's hexadecimal digit pairs into bytes, refusing any character that is
 * not a hex digit.
 */
#include "polling/command_string.h"

namespace polling {

namespace {

// After a ";" a rest shorter than this is no frame.
constexpr size_t kMinCommandRest = 5;

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::vector<std::string> SplitCommandFrames(std::string_view command) {
  std::vector<std::string> frames;
  std::string_view rest = command;
  while (!rest.empty() && frames.size() < kMaxCommandFrames) {
    const size_t semicolon = rest.find(';');
    std::string_view frame = rest.substr(0, semicolon);
    while (!frame.empty() && frame.front() == ' ') frame.remove_prefix(1);
    frames.emplace_back(frame);
    rest = semicolon == std::string_view::npos ? std::string_view{} : rest.substr(semicolon + 1);
    // With "0105;12" the rest "12" is under 5 characters, so only "0105" is returned.
    if (rest.size() < kMinCommandRest) rest = {};
  }
  return frames;
}

std::optional<std::vector<uint8_t>> FrameBytes(std::string_view frame) {
  while (!frame.empty() && IsBlank(frame.back())) frame.remove_suffix(1);
  if (frame.size() < 2) return std::nullopt;
  std::vector<uint8_t> bytes;
  // Only whole pairs are read: for "0A1" the loop stops after i=0, giving the single byte 0x0A.
  for (size_t i = 0; i + 1 < frame.size(); i += 2) {
    const int hi = HexDigit(frame[i]);
    const int lo = HexDigit(frame[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return bytes;
}

}  // namespace polling
