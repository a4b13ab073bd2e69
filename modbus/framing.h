#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "modbus/bytes.h"
#include "modbus/mbap.h"
#include "modbus/rtu_framing.h"

// How a transport carries the RTU frames that both sides build and parse:
// unchanged (serial RTU, RTU over TCP) or with the MBAP header in place of the
// CRC. One entry per framing; a master line and a slave server each choose
// theirs once and run the same request code over it. Every entry reads a
// frame as bytes and writes the frame it makes into the caller's buffer,
// returning its length (0: nothing made); a buffer of the frame's length
// plus kMbapHeaderSize always has room.

namespace modbus {

// TModBus_dev::TcpMode: how a device's line carries its frames.
enum ModbusTcpMode : int32_t { tmSerialRtu = 0, tmModbusTcp = 1, tmRtuOverTcp = 2 };

struct Framing {
  std::string_view name;

  // Master side. The request (an RTU frame with its CRC) as it goes on the
  // wire; 0 when it cannot be carried.
  size_t (*wrap)(Bytes rtu, uint8_t transaction_id, std::span<uint8_t> wire);
  // The answer as received, back as an RTU frame with a CRC; 0 when the
  // answer is not accepted.
  size_t (*unwrap)(Bytes wire, uint8_t transaction_id, std::span<uint8_t> rtu);
  // A TCP answer whose CRC fails may still be on its way: wait once for the rest.
  bool waits_for_rest_of_answer;

  // Slave side. A complete request cut out of the connection's receive
  // buffer, which keeps the bytes behind it.
  std::optional<AssembledRequest> (*assemble)(std::string& buffer, int32_t station);
  // That request as an RTU frame with its CRC.
  size_t (*request_to_rtu)(Bytes frame, std::span<uint8_t> rtu);
  // The RTU answer (CRC included) as it goes on the wire.
  size_t (*wrap_answer)(uint16_t trans_id, Bytes rtu_answer, std::span<uint8_t> wire);
};

extern const Framing kRtuFraming;         // serial lines
extern const Framing kMbapFraming;        // Modbus TCP
extern const Framing kRtuOverTcpFraming;  // RTU frames with their CRC on TCP

// The framing of a transport mode; any mode but Modbus TCP and RTU over TCP
// carries RTU frames like a serial line.
const Framing& FramingOf(int32_t transport_mode);

}  // namespace modbus
