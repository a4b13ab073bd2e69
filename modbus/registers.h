#pragma once

#include <bit>
#include <cstdint>

// Values in 16-bit registers: the word a register entry sends, 32-bit values
// and IEEE 754 singles as two words in either word order, and the byte
// exchange inside a word. Shared by the master's decoding and write encoding
// and the slave's register formats.

namespace modbus {

inline constexpr int32_t kRegisterBits = 16;
inline constexpr uint32_t kWordMask = 0xFFFF;
// The offset-binary 16-bit format sends 0 as this.
inline constexpr int32_t kOffset16Bias = 0x8000;

enum class WordOrder { kLowFirst, kHighFirst };

// How a configured tag's value lies in its registers (TTAG_REG::DataType).
enum ModbusDataType : int32_t {
  dtUInt16 = 0,
  dtInt16 = 1,
  dtUInt32 = 2,
  dtInt32 = 3,
  dtOffset16 = 4,  // "16O": one register minus 0x8000
  dtFloat32 = 5,
};

// TTAG_REG::WordOrder: only this value puts the high word in the first
// register; every other value means low word first.
inline constexpr int32_t kWordOrderHighFirst = 2;

// Two registers in the order they are sent or stored.
struct WordPair {
  uint16_t first = 0;
  uint16_t second = 0;
  friend bool operator==(const WordPair&, const WordPair&) = default;
};

// The low 16 bits of a register entry, which may hold a wider number.
constexpr uint16_t WireWord(int32_t entry) {
  return static_cast<uint16_t>(static_cast<uint32_t>(entry) & kWordMask);
}

constexpr uint16_t HighWord(uint32_t v) {
  return static_cast<uint16_t>(v >> kRegisterBits);
}
constexpr uint16_t LowWord(uint32_t v) {
  return static_cast<uint16_t>(v & kWordMask);
}

constexpr WordPair SplitWords(uint32_t v, WordOrder order) {
  if (order == WordOrder::kHighFirst) return {HighWord(v), LowWord(v)};
  return {LowWord(v), HighWord(v)};
}

constexpr uint32_t JoinWords(uint16_t first, uint16_t second, WordOrder order) {
  const uint32_t high = order == WordOrder::kHighFirst ? first : second;
  const uint32_t low = order == WordOrder::kHighFirst ? second : first;
  return high << kRegisterBits | low;
}

constexpr uint16_t SwapBytes(uint16_t w) {
  return static_cast<uint16_t>((w & 0xFFU) << 8 | w >> 8);
}

// The magnitude of a rounded number in 32 bits, as the unsigned 32-bit
// formats carry a negative one.
constexpr uint32_t Magnitude32(int64_t n) {
  const auto u = static_cast<uint64_t>(n);
  return static_cast<uint32_t>(n < 0 ? 0 - u : u);
}

constexpr WordPair FloatToWords(float single, WordOrder order) {
  return SplitWords(std::bit_cast<uint32_t>(single), order);
}

constexpr float FloatFromWords(uint16_t first, uint16_t second, WordOrder order) {
  return std::bit_cast<float>(JoinWords(first, second, order));
}

}  // namespace modbus
