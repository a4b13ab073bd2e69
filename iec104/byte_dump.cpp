/*
 * Formats bytes as spaced hexadecimal text, and ends the process at once on a broken internal
 * limit.
 */
#include "iec104/byte_dump.h"

#include <algorithm>
#include <cstdlib>

namespace iec104 {

namespace {
constexpr int kFatalExitCode = 1;
}

std::string HexDump(std::span<const uint8_t> bytes, size_t count, std::string_view prefix) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const size_t n = std::min(count, bytes.size());
  std::string s(prefix);
  s.reserve(prefix.size() + 3 * n);
  for (size_t i = 0; i < n; ++i) {
    // High nibble first: 0x3A gives "3A ".
    s += kDigits[bytes[i] >> 4];
    s += kDigits[bytes[i] & 0x0F];
    s += ' ';
  }
  return s;
}

void FatalHalt(std::string_view /*message*/) {
  // _Exit runs no destructors or atexit handlers and flushes no streams.
  std::_Exit(kFatalExitCode);
}

}  // namespace iec104
