/*
 * Checks the trailing CRC of a received frame, given either as bytes or as received text, and
 * gives the slave side the two CRC bytes as text ready to append.
 */
#include "modbus/crc.h"

namespace modbus {

namespace {

// The smallest frame that can hold a CRC of something.
constexpr size_t kMinCrcFrame = kCrcSize + 1;

// Compares against CrcBytes, so the low byte must come first in the frame.
bool EndsWithCrc(uint16_t crc, uint8_t low, uint8_t high) {
  const auto expected = CrcBytes(crc);
  return low == expected[0] && high == expected[1];
}

}  // namespace

bool CheckCrc(std::span<const uint8_t> frame) {
  if (frame.size() < kMinCrcFrame) return false;
  // Everything before the last two bytes is the body. For example, in an 8-byte frame the CRC is
  // computed over bytes 0..5 and compared with bytes 6 and 7.
  const size_t body = frame.size() - kCrcSize;
  return EndsWithCrc(Crc16(frame.first(body)), frame[body], frame[body + 1]);
}

bool CheckCrc(std::string_view frame) {
  if (frame.size() < kMinCrcFrame) return false;
  const size_t body = frame.size() - kCrcSize;
  return EndsWithCrc(Crc16(frame.substr(0, body)), static_cast<uint8_t>(frame[body]),
                     static_cast<uint8_t>(frame[body + 1]));
}

// The result is two chars, low CRC byte first, matching the order CheckCrc expects.
std::string MBSlaveCrc(std::string_view bytes) {
  const auto crc = CrcBytes(Crc16(bytes));
  return {static_cast<char>(crc[0]), static_cast<char>(crc[1])};
}

bool MBSlaveCheckCrc(std::string_view frame) {
  return CheckCrc(frame);
}

}  // namespace modbus
