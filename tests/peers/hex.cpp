/*
 * Converts between hex text and bytes for test frames. FromHex reads digits in pairs and skips
 * white space; ToHex writes upper-case pairs joined by single blanks. Bytes and Hex do the same
 * for bytes kept in a std::string, and WithCrc turns hex into bytes and appends modbus::Crc16 of
 * them, low byte first.
 */
#include "tests/peers/hex.h"

#include <cctype>
#include <stdexcept>

#include "modbus/crc.h"

namespace test_peers {

namespace {
int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  throw std::invalid_argument(std::string("not a hex digit: ") + c);
}
}  // namespace

std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  // high holds the first digit of a pair, or -1 between pairs; blanks are skipped even inside a
  // pair, so "1 2" yields the single byte 0x12.
  int high = -1;
  for (const char c : hex) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    if (high < 0) {
      high = Nibble(c);
    } else {
      out.push_back(static_cast<uint8_t>(high * 16 + Nibble(c)));
      high = -1;
    }
  }
  // A digit left over, as in "ABC", means the input ended inside a pair.
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

std::string ToHex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string Bytes(std::string_view hex) {
  const std::vector<uint8_t> bytes = FromHex(hex);
  return {bytes.begin(), bytes.end()};
}

std::string Hex(std::string_view bytes) {
  return ToHex({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

std::string WithCrc(std::string_view hex) {
  std::string bytes = Bytes(hex);
  const uint16_t crc = modbus::Crc16(bytes);
  bytes += static_cast<char>(crc & 0xFFU);
  bytes += static_cast<char>(crc >> 8);
  return bytes;
}

}  // namespace test_peers
