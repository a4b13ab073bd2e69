#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace iec104 {

// prefix, then each of the first count bytes as two upper-case hexadecimal
// digits and one blank (the last one too). count is bounded by the bytes.
std::string HexDump(std::span<const uint8_t> bytes, size_t count, std::string_view prefix);

// Ends the process with exit code 1 on a broken internal limit; the message
// is neither shown nor logged.
[[noreturn]] void FatalHalt(std::string_view message);

}  // namespace iec104
