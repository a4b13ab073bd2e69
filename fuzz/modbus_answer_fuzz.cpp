// Feeds arbitrary bytes to the master's answer handling: the check, the bit
// and register parsers with a register count taken from the input, and the
// Modbus TCP unwrapping, all into buffers of the line's sizes.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "modbus/master_frame.h"
#include "modbus/mbap.h"
#include "polling/opros_device.h"

using polling::kLineValueTableSize;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int32_t reg_count = static_cast<int32_t>(data[0]) * 2 - 100;  // negative to 410
  const uint8_t transaction_id = data[1];
  std::span<const uint8_t> wire(data + 2, size - 2);

  modbus::FrameBuffer rx;
  rx.count = static_cast<int32_t>(
      modbus::UnwrapMbap(wire.first(std::min(wire.size(), modbus::kFrameBufferSize)),
                         transaction_id, std::span(rx.bytes)));
  if (rx.count == 0) rx.Assign(wire);

  std::array<int32_t, kLineValueTableSize + 1> values{};
  // A read request of the answer's own unit and function, so that the
  // comparison with the request can pass.
  const modbus::FrameBuffer request = modbus::BuildReadRequest(
      rx.count > 0 ? rx.bytes[0] : 1, rx.count > 1 ? rx.bytes[1] : modbus::fnReadHoldingRegisters,
      1, reg_count);
  if (!modbus::AnswerFailed(request.View(), rx.View())) {
    modbus::TakeBits(rx.View(), values);
    modbus::TakeRegisters(rx.View(), reg_count, values);
  }
  modbus::TakeBits(wire, values);
  modbus::TakeRegisters(wire, reg_count, values);
  return 0;
}
