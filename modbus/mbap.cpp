#include "modbus/mbap.h"

#include <algorithm>

#include "modbus/crc.h"
#include "modbus/function_codes.h"

namespace modbus {

namespace {

// The master writes the length in one byte.
constexpr size_t kMaxMbapRequestLength = 255;
// The slave looks at a buffer only once it holds more than this.
constexpr size_t kMbapMinLooked = 8;

}  // namespace

size_t WrapMbap(Bytes rtu, uint8_t transaction_id, std::span<uint8_t> wire) {
  if (rtu.size() < kCrcSize) return 0;
  const size_t body = rtu.size() - kCrcSize;
  if (body > kMaxMbapRequestLength || kMbapHeaderSize + body > wire.size()) return 0;
  const uint8_t header[kMbapHeaderSize] = {0, transaction_id, 0, 0, 0, static_cast<uint8_t>(body)};
  std::copy_n(header, kMbapHeaderSize, wire.begin());
  std::copy_n(rtu.begin(), body, wire.begin() + kMbapHeaderSize);
  return kMbapHeaderSize + body;
}

size_t UnwrapMbap(Bytes wire, uint8_t transaction_id, std::span<uint8_t> rtu) {
  if (wire.size() < kMbapHeaderSize + 1) return 0;
  if (wire[kMbapTransactionLowAt] != transaction_id) return 0;
  // Another protocol's answer carries no Modbus values, whatever it looks like.
  if (wire[kMbapProtocolHighAt] != 0 || wire[kMbapProtocolLowAt] != 0) return 0;
  if (wire[kMbapLengthLowAt] != wire.size() - kMbapHeaderSize) return 0;
  const size_t body = wire.size() - kMbapHeaderSize;
  if (body + kCrcSize > rtu.size()) return 0;
  std::copy_n(wire.begin() + kMbapHeaderSize, body, rtu.begin());
  const auto crc = CrcBytes(Crc16(rtu.first(body)));
  std::copy_n(crc.begin(), kCrcSize, rtu.begin() + static_cast<ptrdiff_t>(body));
  return body + kCrcSize;
}

namespace {

// The header bytes a request needs before its length can be judged: the
// function code, and for a block write its quantity as well.
constexpr size_t kMbapFunctionAt = kMbapUnitAt + 1;
constexpr size_t kMbapQuantityLowAt = kMbapUnitAt + 5;
// Unit, function, address and value (or quantity): every served function but
// the block write is this long after the header.
constexpr size_t kFixedRequestLength = 6;
// A block write carries its byte count after the quantity; the register words
// follow.
constexpr size_t kBlockWriteHeaderLength = 7;
// The largest length a master writes (one byte of it, on the master side).
constexpr size_t kMaxMbapLength = 255;

enum class Header { kWait, kBad, kFrame };

// Whether the header at the front of the buffer can be a request of a served
// function, judged by its length field against what the function carries. A
// lying length is bad at once, so the frames behind it are not swallowed.
Header JudgeHeader(std::string_view buffer, size_t& length) {
  if (buffer.size() <= kMbapFunctionAt) return Header::kWait;
  length = static_cast<size_t>(ByteAt(buffer, kMbapLengthHighAt) << 8 |
                               ByteAt(buffer, kMbapLengthLowAt));
  switch (ByteAt(buffer, kMbapFunctionAt)) {
    case fnReadCoils:
    case fnReadDiscreteInputs:
    case fnReadHoldingRegisters:
    case fnReadInputRegisters:
    case fnWriteSingleCoil:
    case fnWriteSingleRegister:
      return length == kFixedRequestLength ? Header::kFrame : Header::kBad;
    case fnWriteMultipleRegisters: {
      if (buffer.size() <= kMbapQuantityLowAt) return Header::kWait;
      const size_t quantity = static_cast<size_t>(ByteAt(buffer, kMbapQuantityLowAt - 1) << 8 |
                                                  ByteAt(buffer, kMbapQuantityLowAt));
      // A block shorter than its quantity is still a request (acknowledged,
      // nothing written); one longer than it is not.
      return length >= kBlockWriteHeaderLength &&
                     length <= kBlockWriteHeaderLength + 2 * quantity && length <= kMaxMbapLength
                 ? Header::kFrame
                 : Header::kBad;
    }
    default:
      return Header::kBad;
  }
}

}  // namespace

std::optional<AssembledRequest> AssembleMbap(std::string& buffer, int32_t station) {
  // Bytes in front of `at` are done with; they leave the buffer in one go.
  size_t at = 0;
  std::optional<AssembledRequest> request;
  while (!request) {
    const std::string_view rest = std::string_view(buffer).substr(at);
    if (rest.size() <= kMbapMinLooked) break;
    size_t length = 0;
    const Header header = JudgeHeader(rest, length);
    if (header == Header::kWait) break;
    if (header == Header::kBad) {
      ++at;  // not the start of a request: look for one a byte further on
      continue;
    }
    const size_t frame_size = kMbapHeaderSize + length;
    if (rest.size() < frame_size) break;
    if (ByteAt(rest, kMbapUnitAt) == station) {
      request.emplace();
      request->trans_id = static_cast<uint16_t>(ByteAt(rest, kMbapTransactionHighAt) << 8 |
                                                ByteAt(rest, kMbapTransactionLowAt));
      request->frame = rest.substr(0, frame_size);
    }
    at += frame_size;  // another unit's request goes unanswered
  }
  buffer.erase(0, at);
  return request;
}

size_t MbapToRtu(Bytes frame, std::span<uint8_t> rtu) {
  if (frame.size() <= kMbapHeaderSize) return 0;
  const Bytes body = frame.subspan(kMbapHeaderSize);
  if (body.size() + kCrcSize > rtu.size()) return 0;
  std::copy(body.begin(), body.end(), rtu.begin());
  const auto crc = CrcBytes(Crc16(body));
  std::copy_n(crc.begin(), kCrcSize, rtu.begin() + static_cast<ptrdiff_t>(body.size()));
  return body.size() + kCrcSize;
}

size_t WrapMbapAnswer(uint16_t trans_id, Bytes rtu_answer, std::span<uint8_t> wire) {
  // An answer too short for a CRC goes out whole.
  const Bytes body =
      rtu_answer.size() < kCrcSize ? rtu_answer : rtu_answer.first(rtu_answer.size() - kCrcSize);
  if (kMbapHeaderSize + body.size() > wire.size()) return 0;
  // The length is written in full; no answer of a served request exceeds one
  // byte's worth but the largest register reads.
  const size_t length = body.size();
  const uint8_t header[kMbapHeaderSize] = {
      static_cast<uint8_t>(trans_id >> 8),         static_cast<uint8_t>(trans_id & 0xFFU), 0, 0,
      static_cast<uint8_t>((length >> 8) & 0xFFU), static_cast<uint8_t>(length & 0xFFU)};
  std::copy_n(header, kMbapHeaderSize, wire.begin());
  std::copy(body.begin(), body.end(), wire.begin() + kMbapHeaderSize);
  return kMbapHeaderSize + length;
}

std::string WrapMbapAnswer(uint16_t trans_id, std::string_view rtu_answer) {
  std::string wire(kMbapHeaderSize + rtu_answer.size(), '\0');
  wire.resize(WrapMbapAnswer(trans_id, AsBytes(rtu_answer), AsWritableBytes(wire)));
  return wire;
}

std::string MBAPToRtu(std::string_view frame) {
  std::string rtu(frame.size() + kCrcSize, '\0');
  rtu.resize(MbapToRtu(AsBytes(frame), AsWritableBytes(rtu)));
  return rtu;
}

}  // namespace modbus
