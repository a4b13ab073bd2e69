#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "modbus/bytes.h"
#include "modbus/crc.h"
#include "modbus/function_codes.h"
#include "modbus/registers.h"

// Modbus RTU frames of the master side: building requests and checking and
// taking apart answers. Pure functions on byte buffers; no I/O here.

namespace modbus {

// Every request and answer of a master's line lives in a buffer of this size.
inline constexpr size_t kFrameBufferSize = 600;

// Values a bit answer can fill; a bit table must have room for 1..this.
inline constexpr int32_t kMaxBitsPerAnswer = 120;

struct FrameBuffer {
  std::array<uint8_t, kFrameBufferSize> bytes{};
  int32_t count = 0;

  Bytes View() const { return {bytes.data(), static_cast<size_t>(count)}; }
  void Clear() { count = 0; }
  // Appends what fits; returns the number of bytes taken.
  size_t Append(Bytes more);
  void Assign(Bytes bytes_in) {
    Clear();
    Append(bytes_in);
  }
};

// Appends the CRC of the frame, low byte first (nothing when it has no room).
void AddCrc(FrameBuffer& frame);

// Requests as RTU frames with their CRC. Register and coil numbers are the
// 1-based numbers of the configuration; the wire carries number - 1. The
// quantity of a read travels in one byte (count modulo 256).
FrameBuffer BuildReadRequest(int32_t unit, uint8_t function, int32_t start, int32_t count);
// Any value other than 0 switches the coil on.
FrameBuffer BuildWriteCoil(int32_t unit, int32_t coil, int32_t value);
FrameBuffer BuildWriteRegister(int32_t unit, int32_t reg, int32_t value);
// Function 16 with the value encoded by data type in the tag's word order;
// empty for a data type that has no encoding. Throws platform::MathError for
// a value that cannot be converted.
FrameBuffer BuildWriteRegisters(int32_t unit, int32_t reg, double value, int32_t data_type,
                                int32_t word_order);
// The unit address followed by the caller's bytes, then the CRC.
FrameBuffer BuildRawFrame(int32_t unit, Bytes body);

// The word order of a tag (ModbusWordOrder).
WordOrder WordOrderOf(int32_t word_order);

// Registers of a value of the given data type, in the order they are sent
// (1 or 2 words; 0 for a data type without encoding).
struct EncodedValue {
  std::array<uint16_t, 2> words{};
  int32_t count = 0;
};
EncodedValue EncodeWriteValue(double value, int32_t data_type, int32_t word_order);
// Whether an integer data type carries the value, rounded as it is sent
// (UINT32 sends the magnitude); FLOAT32 carries a value whose nearest single
// is finite; data types without an encoding are not judged here.
bool WriteValueFits(double value, int32_t data_type);

// True when the answer fails: empty, a function byte above 16 (exception
// answers among them), a bad CRC, or no answer to this request: another
// unit address or function, or for a read a byte count (and length) other
// than the quantity asked needs. An RS-485 echo of a read request fails
// here. An empty request fails every answer.
bool AnswerFailed(Bytes request, Bytes answer);

// Bits of a function 1 or 2 answer into bits[1..120], least significant
// first, from each data byte that arrived; other entries stay as they were.
void TakeBits(Bytes answer, std::span<int32_t> bits);

// Registers of a function 3 or 4 answer into regs[1..reg_count]. Fails
// (returns false, regs untouched) when the answer has fewer than
// 2 * reg_count bytes in all; a register whose bytes did not arrive, or that
// has no room in regs, stays as it was.
bool TakeRegisters(Bytes answer, int32_t reg_count, std::span<int32_t> regs);

}  // namespace modbus
