#include "modbus_slave/slave_frame.h"

#include <array>

#include "platform/modbus_crc.h"

namespace {

constexpr size_t kMbapHeaderSize = 6;
// The MBAP length field (low byte) at offset 5; the unit identifier at 6.
constexpr size_t kMbapLengthLowAt = 5;
constexpr size_t kMbapUnitAt = 6;
// An MBAP buffer is looked at only once it holds more than this.
constexpr size_t kMbapMinLooked = 8;
// RTU over TCP: the longest request taken (a write of 5 registers) and the
// longest buffer kept while waiting for one.
constexpr size_t kRtuOverTcpMaxFrame = 20;
// Serial RTU: a buffer is tested once it holds more than 7 bytes and dropped
// once it holds more than 40 without a valid frame.
constexpr size_t kSerialMinFrame = 7;
constexpr size_t kSerialMaxWait = 40;

uint16_t Crc16(std::string_view bytes) {
  return platform::ModbusCrc16(bytes);
}

uint8_t Byte(std::string_view s, size_t i) {
  return static_cast<uint8_t>(s[i]);
}

bool IsServedFunction(uint8_t function) {
  return (function >= 1 && function <= 6) || function == 16;
}

// Drops the bytes in front of the first byte equal to the station address;
// false when there is no such byte.
bool SyncOnStation(std::string& buffer, int32_t station) {
  for (size_t i = 0; i < buffer.size(); ++i) {
    if (Byte(buffer, i) == station) {
      buffer.erase(0, i);
      return true;
    }
  }
  return false;
}

}  // namespace

std::string MBSlaveCrc(std::string_view bytes) {
  const uint16_t crc = Crc16(bytes);
  return {static_cast<char>(crc & 0xFFU), static_cast<char>(crc >> 8)};
}

bool MBSlaveCheckCrc(std::string_view frame) {
  if (frame.size() < 3) return false;
  const uint16_t crc = Crc16(frame.substr(0, frame.size() - 2));
  return Byte(frame, frame.size() - 2) == (crc & 0xFFU) &&
         Byte(frame, frame.size() - 1) == (crc >> 8);
}

std::string MBAPToRtu(std::string_view frame) {
  if (frame.size() <= kMbapHeaderSize) return {};
  std::string rtu(frame.substr(kMbapHeaderSize));
  rtu += MBSlaveCrc(rtu);
  return rtu;
}

namespace modbus_slave {

std::string WrapMbapAnswer(uint16_t trans_id, std::string_view rtu_answer) {
  const std::string_view body = rtu_answer.substr(0, rtu_answer.size() - 2);
  // The length is written in full; no answer of a served request exceeds one
  // byte's worth but the largest register reads.
  const size_t length = body.size();
  std::string out{
      static_cast<char>(trans_id >> 8),         static_cast<char>(trans_id & 0xFFU), 0, 0,
      static_cast<char>((length >> 8) & 0xFFU), static_cast<char>(length & 0xFFU)};
  out.append(body);
  return out;
}

std::optional<AssembledRequest> AssembleMbap(std::string& buffer, int32_t station) {
  if (buffer.size() <= kMbapMinLooked) return std::nullopt;
  const size_t expected = Byte(buffer, kMbapLengthLowAt) + kMbapHeaderSize;
  if (buffer.size() > expected) buffer.clear();
  if (buffer.size() > kMbapMinLooked && Byte(buffer, kMbapUnitAt) != station) buffer.clear();
  if (buffer.size() != expected) return std::nullopt;
  AssembledRequest request;
  request.trans_id = static_cast<uint16_t>(Byte(buffer, 0) << 8 | Byte(buffer, 1));
  request.frame.swap(buffer);
  return request;
}

std::optional<std::string> AssembleRtuOverTcp(std::string& buffer, int32_t station) {
  SyncOnStation(buffer, station);
  std::optional<std::string> request;
  if (MBSlaveCheckCrc(buffer)) {
    request.emplace();
    request->swap(buffer);
    // Too long for this framing: the slot's pending request is cleared.
    if (request->size() > kRtuOverTcpMaxFrame) request->clear();
  }
  if (buffer.size() > kRtuOverTcpMaxFrame) buffer.clear();
  return request;
}

std::optional<std::string> AssembleSerialRtu(std::string& buffer, int32_t station) {
  if (!SyncOnStation(buffer, station & 0xFF)) buffer.clear();
  if (buffer.size() >= 2 && !IsServedFunction(Byte(buffer, 1))) buffer.clear();
  if (buffer.size() <= kSerialMinFrame) return std::nullopt;
  if (MBSlaveCheckCrc(buffer)) {
    std::string request;
    request.swap(buffer);
    return request;
  }
  if (buffer.size() > kSerialMaxWait) buffer.clear();
  return std::nullopt;
}

}  // namespace modbus_slave
