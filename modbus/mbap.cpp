#include "modbus/mbap.h"

#include <algorithm>

#include "modbus/crc.h"

namespace modbus {

namespace {

// The master writes the length in one byte.
constexpr size_t kMaxMbapRequestLength = 255;
// The slave looks at a buffer only once it holds more than this.
constexpr size_t kMbapMinLooked = 8;

uint8_t Byte(std::string_view s, size_t i) {
  return static_cast<uint8_t>(s[i]);
}

}  // namespace

size_t WrapMbap(std::span<const uint8_t> rtu, uint8_t transaction_id, std::span<uint8_t> wire) {
  if (rtu.size() < kCrcSize) return 0;
  const size_t body = rtu.size() - kCrcSize;
  if (body > kMaxMbapRequestLength || kMbapHeaderSize + body > wire.size()) return 0;
  const uint8_t header[kMbapHeaderSize] = {0, transaction_id, 0, 0, 0, static_cast<uint8_t>(body)};
  std::copy_n(header, kMbapHeaderSize, wire.begin());
  std::copy_n(rtu.begin(), body, wire.begin() + kMbapHeaderSize);
  return kMbapHeaderSize + body;
}

size_t UnwrapMbap(std::span<const uint8_t> wire, uint8_t transaction_id, std::span<uint8_t> rtu) {
  if (wire.size() < kMbapHeaderSize + 1) return 0;
  if (wire[kMbapTransactionLowAt] != transaction_id) return 0;
  if (wire[kMbapLengthLowAt] != wire.size() - kMbapHeaderSize) return 0;
  const size_t body = wire.size() - kMbapHeaderSize;
  if (body + kCrcSize > rtu.size()) return 0;
  std::copy_n(wire.begin() + kMbapHeaderSize, body, rtu.begin());
  const auto crc = CrcBytes(Crc16(rtu.first(body)));
  std::copy_n(crc.begin(), kCrcSize, rtu.begin() + static_cast<ptrdiff_t>(body));
  return body + kCrcSize;
}

std::optional<AssembledRequest> AssembleMbap(std::string& buffer, int32_t station) {
  if (buffer.size() <= kMbapMinLooked) return std::nullopt;
  const size_t expected = Byte(buffer, kMbapLengthLowAt) + kMbapHeaderSize;
  if (buffer.size() > expected) buffer.clear();
  if (buffer.size() > kMbapMinLooked && Byte(buffer, kMbapUnitAt) != station) buffer.clear();
  if (buffer.size() != expected) return std::nullopt;
  AssembledRequest request;
  request.trans_id = static_cast<uint16_t>(Byte(buffer, kMbapTransactionHighAt) << 8 |
                                           Byte(buffer, kMbapTransactionLowAt));
  request.frame.swap(buffer);
  return request;
}

std::string WrapMbapAnswer(uint16_t trans_id, std::string_view rtu_answer) {
  const std::string_view body = rtu_answer.substr(0, rtu_answer.size() - kCrcSize);
  // The length is written in full; no answer of a served request exceeds one
  // byte's worth but the largest register reads.
  const size_t length = body.size();
  std::string out{
      static_cast<char>(trans_id >> 8),         static_cast<char>(trans_id & 0xFFU), 0, 0,
      static_cast<char>((length >> 8) & 0xFFU), static_cast<char>(length & 0xFFU)};
  out.append(body);
  return out;
}

}  // namespace modbus

std::string MBAPToRtu(std::string_view frame) {
  if (frame.size() <= modbus::kMbapHeaderSize) return {};
  std::string rtu(frame.substr(modbus::kMbapHeaderSize));
  rtu += MBSlaveCrc(rtu);
  return rtu;
}
