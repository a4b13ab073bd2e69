#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "modbus/bytes.h"

// Modbus TCP framing: the MBAP header in place of the RTU CRC. The master
// side wraps requests and unwraps answers in caller buffers; the slave side
// cuts requests out of a connection's receive buffer and wraps its answers.

namespace modbus {

// Transaction id (2 bytes), protocol id (2), length of unit id and PDU (2),
// each high byte first; the unit id follows the header.
inline constexpr size_t kMbapHeaderSize = 6;
inline constexpr size_t kMbapTransactionHighAt = 0;
inline constexpr size_t kMbapTransactionLowAt = 1;
inline constexpr size_t kMbapProtocolHighAt = 2;
inline constexpr size_t kMbapProtocolLowAt = 3;
inline constexpr size_t kMbapLengthHighAt = 4;
inline constexpr size_t kMbapLengthLowAt = 5;
inline constexpr size_t kMbapUnitAt = 6;

// ---- Master side

// "00 id 00 00 00 L" followed by the RTU frame without its CRC; returns the
// wire length, 0 when the frame cannot be carried (L travels in one byte).
size_t WrapMbap(Bytes rtu, uint8_t transaction_id, std::span<uint8_t> wire);
// Accepted when it has at least 7 bytes, its second byte is the transaction
// id, its protocol id is 0 (Modbus) and its sixth byte the number of bytes
// after it; the first and fifth bytes are not examined. Returns the length
// of the RTU frame (with a CRC computed for it) written to rtu, 0 when the
// answer is not accepted.
size_t UnwrapMbap(Bytes wire, uint8_t transaction_id, std::span<uint8_t> rtu);

// ---- Slave side

// A complete request cut out of a receive buffer. The transaction id is that
// of an MBAP request (0 with RTU framing).
struct AssembledRequest {
  std::string frame;
  uint16_t trans_id = 0;
};

// Appends nothing; looks at the buffer as it is and takes the first complete
// request out of it (call again for the ones behind it). A header whose
// length does not fit its function costs one byte: the search for a request
// goes on behind it. A request for another unit is dropped whole.
std::optional<AssembledRequest> AssembleMbap(std::string& buffer, int32_t station);

// A request without its header, with a CRC appended, written to rtu; returns
// its length, 0 for a frame of 6 bytes or fewer (or no room). The header is
// not examined.
size_t MbapToRtu(Bytes frame, std::span<uint8_t> rtu);

// An RTU answer (unit, PDU, CRC) in an MBAP header: the transaction id of the
// request, protocol 0, and the length of unit and PDU. Written to wire;
// returns its length, 0 when it has no room.
size_t WrapMbapAnswer(uint16_t trans_id, Bytes rtu_answer, std::span<uint8_t> wire);
std::string WrapMbapAnswer(uint16_t trans_id, std::string_view rtu_answer);

// A Modbus TCP frame without its 6-byte header, with a CRC appended; empty for
// a frame of 6 bytes or fewer. The header is not examined.
std::string MBAPToRtu(std::string_view frame);

}  // namespace modbus
