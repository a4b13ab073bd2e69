#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Framing of the slave transports as pure functions over byte strings: the
// CRC, the MBAP header and the assembly of complete requests out of the bytes
// a connection or a serial line delivers. No I/O happens here.

// CRC-16/MODBUS of the bytes, low byte first, ready to be appended.
std::string MBSlaveCrc(std::string_view bytes);
// True when the frame has at least 3 bytes and ends with the CRC of the rest.
bool MBSlaveCheckCrc(std::string_view frame);
// A Modbus TCP frame without its 6-byte header, with a CRC appended; empty for
// a frame of 6 bytes or fewer. The header is not examined.
std::string MBAPToRtu(std::string_view frame);

namespace modbus_slave {

// An RTU answer (unit, PDU, CRC) in an MBAP header: the transaction id of
// the request, protocol 0, and the length of unit and PDU.
std::string WrapMbapAnswer(uint16_t trans_id, std::string_view rtu_answer);

// A complete request cut out of a connection's receive buffer. The transaction
// id is that of an MBAP request (0 with RTU framing).
struct AssembledRequest {
  std::string frame;
  uint16_t trans_id = 0;
};

// MBAP framing: appends nothing; looks at the buffer as it is. A frame longer
// than its length field says (two requests in one read) or for another unit
// empties the buffer; an exact frame is taken out of it.
std::optional<AssembledRequest> AssembleMbap(std::string& buffer, int32_t station);

// RTU frames over TCP: drops the bytes in front of the first station byte,
// takes a CRC-valid buffer as the request, and empties a buffer that grew past
// the longest request this framing accepts. A taken request longer than that
// is dropped: it comes back empty, and the slot's pending request is cleared.
std::optional<std::string> AssembleRtuOverTcp(std::string& buffer, int32_t station);

// The receive buffer of an RTU serial port: resynchronises on the station
// byte, drops a frame of an unserved function at once, and takes a buffer
// that holds exactly one CRC-valid frame; garbage is dropped once the buffer
// passes the longest it may wait for.
std::optional<std::string> AssembleSerialRtu(std::string& buffer, int32_t station);

}  // namespace modbus_slave
