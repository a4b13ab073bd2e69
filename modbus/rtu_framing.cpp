#include "modbus/rtu_framing.h"

#include <string_view>

#include "modbus/bytes.h"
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

bool IsServedFunction(uint8_t function) {
  return (function >= fnReadCoils && function <= fnWriteSingleRegister) ||
         function == fnWriteMultipleRegisters;
}

// Where the first byte equal to the station address lies at or after `from`.
std::optional<size_t> StationAt(std::string_view buffer, size_t from, int32_t station) {
  for (size_t i = from; i < buffer.size(); ++i)
    if (ByteAt(buffer, i) == station) return i;
  return std::nullopt;
}

// A block write: address, function, start, quantity and byte count before
// the register words, the CRC after them.
constexpr size_t kQuantityLowAt = 5;
constexpr size_t kFixedFrame = 8;
constexpr size_t kBlockFrameOverhead = 9;

// How long the frame at the front is by its function: nullopt while that
// cannot be told yet or for a function that is not served.
std::optional<size_t> FrameLength(std::string_view frame) {
  if (frame.size() <= kFunctionAt) return std::nullopt;
  const uint8_t function = ByteAt(frame, kFunctionAt);
  if (function == fnWriteMultipleRegisters) {
    if (frame.size() <= kQuantityLowAt) return std::nullopt;
    const size_t quantity =
        static_cast<size_t>(ByteAt(frame, kQuantityLowAt - 1) << 8 | ByteAt(frame, kQuantityLowAt));
    return kBlockFrameOverhead + 2 * quantity;
  }
  if (IsServedFunction(function)) return kFixedFrame;
  return std::nullopt;
}

enum class Found { kWait, kBad, kFrame };

// The frame at the front of `rest`: the whole of it when its CRC holds (as a
// master that waits for each answer sends it), else as long as its function
// says when that much has come and its CRC holds. A frame that has come in
// full with a bad CRC is bad, and so is one longer than `longest` allows.
Found FrameAtFront(std::string_view rest, size_t longest, size_t& size) {
  if (CheckCrc(rest)) {
    size = rest.size();
    return Found::kFrame;
  }
  const auto expected = FrameLength(rest);
  if (expected && rest.size() >= *expected) {
    if (CheckCrc(rest.substr(0, *expected))) {
      size = *expected;
      return Found::kFrame;
    }
    return Found::kBad;  // a CRC error: the next request may follow right behind
  }
  // A frame of a function we do not serve is no request: once a request of
  // ours would have come in full, it is passed over.
  if (!expected && rest.size() >= kFixedFrame && !IsServedFunction(ByteAt(rest, kFunctionAt)))
    return Found::kBad;
  return rest.size() > longest ? Found::kBad : Found::kWait;
}

}  // namespace

std::optional<std::string> AssembleRtuOverTcp(std::string& buffer, int32_t station) {
  size_t at = StationAt(buffer, 0, station).value_or(0);
  std::optional<std::string> request;
  for (;;) {
    const std::string_view rest = std::string_view(buffer).substr(at);
    size_t size = 0;
    const Found found = FrameAtFront(rest, kRtuOverTcpMaxFrame, size);
    if (found == Found::kWait) break;
    if (found == Found::kFrame) {
      request.emplace(rest.substr(0, size));
      // Too long for this framing: taken out, and dropped.
      if (request->size() > kRtuOverTcpMaxFrame) request->clear();
      at += size;
      break;
    }
    // Resynchronise on the next station byte, or one byte on when there is none.
    at = StationAt(buffer, at + 1, station).value_or(at + 1);
  }
  buffer.erase(0, at);
  return request;
}

std::optional<std::string> AssembleSerialRtu(std::string& buffer, int32_t station) {
  const int32_t unit = station & 0xFF;
  size_t at = 0;
  std::optional<std::string> request;
  for (;;) {
    const auto sync = StationAt(buffer, at, unit);
    if (!sync) {
      at = buffer.size();
      break;
    }
    at = *sync;
    const std::string_view rest = std::string_view(buffer).substr(at);
    if (rest.size() > kFunctionAt && !IsServedFunction(ByteAt(rest, kFunctionAt))) {
      ++at;  // an unserved function is no request of ours
      continue;
    }
    if (rest.size() <= kSerialMinFrame) break;
    size_t size = 0;
    const Found found = FrameAtFront(rest, kSerialMaxWait, size);
    if (found == Found::kWait) break;
    if (found == Found::kFrame) {
      request.emplace(rest.substr(0, size));
      at += size;
      break;
    }
    ++at;  // a CRC error costs its own bytes only
  }
  buffer.erase(0, at);
  return request;
}

}  // namespace modbus
