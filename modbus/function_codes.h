#pragma once

#include <cstdint>

// The Modbus function codes that the master sends and the slave serves, and
// the value field of a single-coil write.

namespace modbus {

enum Function : uint8_t {
  fnReadCoils = 1,
  fnReadDiscreteInputs = 2,
  fnReadHoldingRegisters = 3,
  fnReadInputRegisters = 4,
  fnWriteSingleCoil = 5,
  fnWriteSingleRegister = 6,
  fnWriteMultipleRegisters = 16,
};

// Function 5 carries the new coil state as a 16-bit value field: on, off, and
// anything else is no state at all.
inline constexpr uint16_t kCoilOnValue = 0xFF00;
inline constexpr uint16_t kCoilOffValue = 0x0000;

}  // namespace modbus
