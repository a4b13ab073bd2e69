#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>

// The slave image that Modbus masters read and write: coils, discrete inputs
// and holding registers, each indexed by the Modbus data address + 1 (entry 0
// is never used). Every thread that spreads a value writes it, and every
// transport answers from it, so each entry is an atomic of its own: a reader
// sees a whole old or a whole new entry, never a torn one.

namespace modbus_slave {

inline constexpr int32_t kSlaveImageEntries = 65537;
inline constexpr int32_t kLastSlaveAddress = 65535;

using TSlaveBits = std::array<std::atomic<uint8_t>, kSlaveImageEntries>;
// A register entry holds a 16-bit word, but a value spread into a 16-bit
// format is stored unmasked; only its low 16 bits reach the wire.
using TSlaveRegisters = std::array<std::atomic<int32_t>, kSlaveImageEntries>;

extern TSlaveBits MBCoils;
extern TSlaveBits MBInputs;
extern TSlaveRegisters MBRegisters;

// The image entry of a Modbus data address (0..65535).
inline std::atomic<uint8_t>& Coil(int32_t address) {
  return MBCoils[static_cast<size_t>(address) + 1];
}
inline std::atomic<uint8_t>& Input(int32_t address) {
  return MBInputs[static_cast<size_t>(address) + 1];
}
inline std::atomic<int32_t>& Register(int32_t address) {
  return MBRegisters[static_cast<size_t>(address) + 1];
}

inline bool IsSlaveAddress(int64_t address) {
  return address >= 0 && address <= kLastSlaveAddress;
}

// Registers that belong together (the two words of a 32-bit value, a block a
// master writes) are written as one: a reader of registers sees all of such a
// write or none of it. Writers of such groups take turns; readers never wait
// for one another and retry a read that a group write overlapped.
void StoreRegisterPair(int32_t address, int32_t low, int32_t high);
void StoreRegisterBlock(int32_t start, std::span<const int32_t> words);
// Registers start .. start + out.size() - 1, as of one moment.
void LoadRegisters(int32_t start, std::span<int32_t> out);

// Back to the state of process start: every entry 0. For tests.
void ClearSlaveImage();

}  // namespace modbus_slave
