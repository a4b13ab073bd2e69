#include "polling/framing.h"

#include <algorithm>

#include "polling/device_tables.h"
#include "polling/modbus_frame.h"

namespace modbus {

namespace {

constexpr size_t kMbapHeaderSize = 6;
constexpr size_t kMbapLengthAt = 5;
constexpr size_t kMbapTransactionAt = 1;
constexpr size_t kCrcSize = 2;
constexpr size_t kMaxMbapLength = 255;

size_t CopyFrame(std::span<const uint8_t> from, uint8_t /*transaction_id*/, std::span<uint8_t> to) {
  const size_t n = std::min(from.size(), to.size());
  std::copy_n(from.begin(), n, to.begin());
  return n;
}

}  // namespace

size_t WrapMbap(std::span<const uint8_t> rtu, uint8_t transaction_id, std::span<uint8_t> wire) {
  if (rtu.size() < kCrcSize) return 0;
  const size_t body = rtu.size() - kCrcSize;
  // The length travels in one byte.
  if (body > kMaxMbapLength || kMbapHeaderSize + body > wire.size()) return 0;
  const uint8_t header[kMbapHeaderSize] = {0, transaction_id, 0, 0, 0, static_cast<uint8_t>(body)};
  std::copy_n(header, kMbapHeaderSize, wire.begin());
  std::copy_n(rtu.begin(), body, wire.begin() + kMbapHeaderSize);
  return kMbapHeaderSize + body;
}

size_t UnwrapMbap(std::span<const uint8_t> wire, uint8_t transaction_id, std::span<uint8_t> rtu) {
  if (wire.size() < kMbapHeaderSize + 1) return 0;
  if (wire[kMbapTransactionAt] != transaction_id) return 0;
  if (wire[kMbapLengthAt] != wire.size() - kMbapHeaderSize) return 0;
  const size_t body = wire.size() - kMbapHeaderSize;
  if (body + kCrcSize > rtu.size()) return 0;
  std::copy_n(wire.begin() + kMbapHeaderSize, body, rtu.begin());
  const uint16_t crc = Crc16(rtu.first(body));
  rtu[body] = static_cast<uint8_t>(crc & 0xFF);
  rtu[body + 1] = static_cast<uint8_t>(crc >> 8);
  return body + kCrcSize;
}

const Framing kRtuFraming{"RTU", &CopyFrame, &CopyFrame, false};
const Framing kMbapFraming{"Modbus TCP", &WrapMbap, &UnwrapMbap, false};
const Framing kRtuOverTcpFraming{"RTU over TCP", &CopyFrame, &CopyFrame, true};

const Framing& FramingOf(int32_t transport_mode) {
  switch (transport_mode) {
    case tmModbusTcp:
      return kMbapFraming;
    case tmRtuOverTcp:
      return kRtuOverTcpFraming;
    default:
      return kRtuFraming;
  }
}

}  // namespace modbus
