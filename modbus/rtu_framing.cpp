#include "modbus/rtu_framing.h"

#include <string_view>

#include "modbus/crc.h"
#include "modbus/function_codes.h"

namespace modbus {

namespace {

// RTU over TCP: the longest request taken (a write of 5 registers) and the
// longest buffer kept while waiting for one.
constexpr size_t kRtuOverTcpMaxFrame = 20;
// Serial RTU: a buffer is tested once it holds more than 7 bytes and dropped
// once it holds more than 40 without a valid frame.
constexpr size_t kSerialMinFrame = 7;
constexpr size_t kSerialMaxWait = 40;
constexpr size_t kFunctionAt = 1;

uint8_t Byte(std::string_view s, size_t i) {
  return static_cast<uint8_t>(s[i]);
}

bool IsServedFunction(uint8_t function) {
  return (function >= fnReadCoils && function <= fnWriteSingleRegister) ||
         function == fnWriteMultipleRegisters;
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

std::optional<std::string> AssembleRtuOverTcp(std::string& buffer, int32_t station) {
  SyncOnStation(buffer, station);
  std::optional<std::string> request;
  if (CheckCrc(buffer)) {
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
  if (buffer.size() > kFunctionAt && !IsServedFunction(Byte(buffer, kFunctionAt))) buffer.clear();
  if (buffer.size() <= kSerialMinFrame) return std::nullopt;
  if (CheckCrc(buffer)) {
    std::string request;
    request.swap(buffer);
    return request;
  }
  if (buffer.size() > kSerialMaxWait) buffer.clear();
  return std::nullopt;
}

}  // namespace modbus
