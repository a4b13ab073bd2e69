#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// How a line carries the RTU frames that requests are built as: unchanged
// (serial RTU and RTU over TCP) or with the Modbus TCP (MBAP) header in place
// of the CRC. One entry per transport mode, chosen by the line once.

namespace modbus {

struct Framing {
  std::string_view name;
  // The request (an RTU frame with its CRC) as it goes on the wire; returns
  // the wire length, 0 when it cannot be carried.
  size_t (*wrap)(std::span<const uint8_t> rtu, uint8_t transaction_id, std::span<uint8_t> wire);
  // The answer as received, back as an RTU frame with a CRC; returns its
  // length, 0 when the answer is not accepted.
  size_t (*unwrap)(std::span<const uint8_t> wire, uint8_t transaction_id, std::span<uint8_t> rtu);
  // A TCP answer whose CRC fails may still be on its way: wait once for the rest.
  bool waits_for_rest_of_answer;
};

extern const Framing kRtuFraming;
extern const Framing kMbapFraming;
extern const Framing kRtuOverTcpFraming;

// The framing of a transport mode (0 serial RTU, 1 Modbus TCP, 2 RTU over
// TCP); any other mode carries RTU frames like mode 0.
const Framing& FramingOf(int32_t transport_mode);

// Modbus TCP: "00 id 00 00 00 L" followed by the frame without its CRC.
size_t WrapMbap(std::span<const uint8_t> rtu, uint8_t transaction_id, std::span<uint8_t> wire);
// Accepted when it has at least 7 bytes, its second byte is the transaction
// id and its sixth the number of bytes after it; other header bytes are not
// examined.
size_t UnwrapMbap(std::span<const uint8_t> wire, uint8_t transaction_id, std::span<uint8_t> rtu);

}  // namespace modbus
