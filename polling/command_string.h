#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Command strings of the device file: raw telecontrol frames separated by
// ";", each written as hexadecimal digit pairs (function code and data,
// without unit address and CRC).

namespace polling {

inline constexpr size_t kMaxCommandFrames = 10;

// The frames of a command string: texts before each ";" with leading blanks
// removed, at most 10; a rest shorter than 5 characters after a ";" is
// ignored.
std::vector<std::string> SplitCommandFrames(std::string_view command);
// The bytes of one frame written as hexadecimal digit pairs; an odd last
// digit is ignored. nullopt when the frame holds any other character, so that
// a mistyped command never reaches a device as some other byte.
std::optional<std::vector<uint8_t>> FrameBytes(std::string_view frame);

}  // namespace polling
