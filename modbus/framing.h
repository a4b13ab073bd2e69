#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "modbus/mbap.h"
#include "modbus/rtu_framing.h"

// How a transport carries the RTU frames that both sides build and parse:
// unchanged (serial RTU, RTU over TCP) or with the MBAP header in place of the
// CRC. One entry per framing; a master line and a slave server each choose
// theirs once and run the same request code over it.

namespace modbus {

struct Framing {
  std::string_view name;

  // Master side. The request (an RTU frame with its CRC) as it goes on the
  // wire; returns the wire length, 0 when it cannot be carried.
  size_t (*wrap)(std::span<const uint8_t> rtu, uint8_t transaction_id, std::span<uint8_t> wire);
  // The answer as received, back as an RTU frame with a CRC; returns its
  // length, 0 when the answer is not accepted.
  size_t (*unwrap)(std::span<const uint8_t> wire, uint8_t transaction_id, std::span<uint8_t> rtu);
  // A TCP answer whose CRC fails may still be on its way: wait once for the rest.
  bool waits_for_rest_of_answer;

  // Slave side. A complete request cut out of the bytes received so far.
  std::optional<AssembledRequest> (*assemble)(std::string& buffer, int32_t station);
  // That request as an RTU frame with its CRC.
  std::string (*request_to_rtu)(std::string_view frame);
  // The RTU answer (CRC included) as it goes on the wire.
  std::string (*wrap_answer)(uint16_t trans_id, std::string_view rtu_answer);
};

extern const Framing kRtuFraming;         // serial lines
extern const Framing kMbapFraming;        // Modbus TCP
extern const Framing kRtuOverTcpFraming;  // RTU frames with their CRC on TCP

}  // namespace modbus
