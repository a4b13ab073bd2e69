#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// The CRC-16 of Modbus RTU frames: reflected polynomial 0xA001, initial value
// 0xFFFF, no final XOR, sent after the frame low byte first.

namespace modbus {

inline constexpr size_t kCrcSize = 2;

namespace crc_detail {
constexpr std::array<uint16_t, 256> MakeTable() {
  std::array<uint16_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1U) ? (crc >> 1) ^ 0xA001U : crc >> 1;
    table[i] = static_cast<uint16_t>(crc);
  }
  return table;
}
inline constexpr std::array<uint16_t, 256> kTable = MakeTable();
}  // namespace crc_detail

constexpr uint16_t Crc16(std::span<const uint8_t> bytes) {
  uint32_t crc = 0xFFFF;
  for (const uint8_t b : bytes) crc = (crc >> 8) ^ crc_detail::kTable[(crc ^ b) & 0xFFU];
  return static_cast<uint16_t>(crc);
}

constexpr uint16_t Crc16(std::string_view bytes) {
  uint32_t crc = 0xFFFF;
  for (const char c : bytes)
    crc = (crc >> 8) ^ crc_detail::kTable[(crc ^ static_cast<uint8_t>(c)) & 0xFFU];
  return static_cast<uint16_t>(crc);
}

// The two CRC bytes in the order they are sent.
constexpr std::array<uint8_t, kCrcSize> CrcBytes(uint16_t crc) {
  return {static_cast<uint8_t>(crc & 0xFFU), static_cast<uint8_t>(crc >> 8)};
}

// True when the frame has at least 3 bytes and ends with the CRC of the rest.
bool CheckCrc(std::span<const uint8_t> frame);
bool CheckCrc(std::string_view frame);

// The slave side's names for the same: the CRC of the bytes, low byte first,
// ready to be appended; and the check of a frame's trailing CRC.
std::string MBSlaveCrc(std::string_view bytes);
bool MBSlaveCheckCrc(std::string_view frame);

}  // namespace modbus
