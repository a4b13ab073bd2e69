/*
 * Converts between hex text and raw bytes for the tests, and appends the Modbus CRC computed by
 * MBSlaveCrc. Bytes reads two digits per byte, high digit first, skips whitespace, and throws on a
 * non-hex character or an odd digit count; Hex writes uppercase pairs joined by single spaces.
 */
#include "tests/modbus_slave/hex.h"

#include <cctype>
#include <stdexcept>

#include "modbus_slave/slave_frame.h"

namespace slave_test {

namespace {
int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  throw std::invalid_argument("not a hex digit");
}
}  // namespace

std::string Bytes(std::string_view hex) {
  std::string out;
  // high is the pending first digit of a pair, -1 when none is pending; for example "6B" gives 6
  // << 4 | 11 = 0x6B.
  int high = -1;
  for (const char c : hex) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    const int n = Nibble(c);
    if (high < 0) {
      high = n;
    } else {
      out += static_cast<char>(high << 4 | n);
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

std::string WithCrc(std::string_view hex) {
  std::string bytes = Bytes(hex);
  bytes += MBSlaveCrc(bytes);
  return bytes;
}

}  // namespace slave_test
