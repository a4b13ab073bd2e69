#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace platform {

// The CRC-16 of Modbus RTU frames (polynomial 0xA001 reflected, start 0xFFFF),
// sent low byte first. Shared by the master and the slave side.
namespace modbus_crc_detail {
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
}  // namespace modbus_crc_detail

constexpr uint16_t ModbusCrc16(std::span<const uint8_t> bytes) {
  uint32_t crc = 0xFFFF;
  for (const uint8_t b : bytes) crc = (crc >> 8) ^ modbus_crc_detail::kTable[(crc ^ b) & 0xFFU];
  return static_cast<uint16_t>(crc);
}

constexpr uint16_t ModbusCrc16(std::string_view bytes) {
  uint32_t crc = 0xFFFF;
  for (const char c : bytes)
    crc = (crc >> 8) ^ modbus_crc_detail::kTable[(crc ^ static_cast<uint8_t>(c)) & 0xFFU];
  return static_cast<uint16_t>(crc);
}

}  // namespace platform
