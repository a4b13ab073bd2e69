#include "modbus_slave/slave_request.h"

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "core/perem.h"
#include "core/service_log.h"
#include "core/values.h"
#include "modbus/crc.h"
#include "modbus/function_codes.h"
#include "modbus_slave/register_format.h"
#include "modbus_slave/slave_image.h"
#include "modbus_slave/slave_variables.h"
#include "platform/cp1251.h"

namespace modbus_slave {

using core::Perem;
using core::rfInt16;
using core::rfOffset16;
using core::rfUInt16;
using core::SetNewValueToPerem;
using core::stCoils;
using core::stRegisters;
using core::Tx2;
using core::UpdatePeremByIndex;

namespace {

using modbus::kCrcSize;

constexpr size_t kMinRequestFrame = 8;
// A write-multiple request: address, function, start, quantity and byte
// count (7 bytes) before the register data, 2 CRC bytes after it.
constexpr size_t kWriteBlockHeader = 7;
constexpr int32_t kImageAddresses = kLastSlaveAddress + 1;

uint8_t Byte(std::string_view s, size_t i) {
  return static_cast<uint8_t>(s[i]);
}

char Low(int32_t v) {
  return static_cast<char>(v & 0xFF);
}
char High(int32_t v) {
  return static_cast<char>((v >> 8) & 0xFF);
}

bool RangeInImage(const TSlaveRequest& r) {
  return r.quantity >= 0 && r.start + r.quantity <= kImageAddresses;
}

std::string WithCrc(std::string reply) {
  reply += modbus::MBSlaveCrc(reply);
  return reply;
}

std::string ReadBits(const TSlaveRequest& r) {
  if (r.quantity > kMaxReadBits || !RangeInImage(r)) return {};
  const int32_t byte_count = r.quantity / 8 + (r.quantity % 8 > 0 || r.quantity == 0 ? 1 : 0);
  std::string reply{Low(r.address), Low(r.function), Low(byte_count)};
  const size_t data_at = reply.size();
  reply.append(static_cast<size_t>(byte_count), '\0');
  const TSlaveBits& bits = r.function == modbus::fnReadCoils ? MBCoils : MBInputs;
  for (int32_t i = 0; i < r.quantity; ++i) {
    if (bits[static_cast<size_t>(r.start + i) + 1].load(std::memory_order_relaxed) != 0)
      reply[data_at + static_cast<size_t>(i / 8)] |= static_cast<char>(1 << (i % 8));
  }
  return WithCrc(std::move(reply));
}

std::string ReadRegisters(const TSlaveRequest& r) {
  if (r.quantity > kMaxReadRegisters || !RangeInImage(r)) return {};
  std::string reply{Low(r.address), Low(r.function), Low(2 * r.quantity)};
  reply.reserve(reply.size() + 2 * static_cast<size_t>(r.quantity) + kCrcSize);
  std::array<int32_t, kMaxReadRegisters> words{};
  const auto read = std::span(words).first(static_cast<size_t>(r.quantity));
  LoadRegisters(r.start, read);
  for (const int32_t word : read) {
    reply += High(word);
    reply += Low(word);
  }
  return WithCrc(std::move(reply));
}

std::string WriteCoil(std::string_view frame, const TSlaveRequest& r) {
  auto& coil = Coil(r.start);
  if (r.quantity == modbus::kCoilOnValue) coil.store(1, std::memory_order_relaxed);
  if (r.quantity == modbus::kCoilOffValue) coil.store(0, std::memory_order_relaxed);
  // Every bound variable gets the coil's present state, also for a value
  // field that changed nothing.
  const char* text = coil.load(std::memory_order_relaxed) == 0 ? "False" : "True";
  BoundVariables bound;
  for (const int32_t i : bound.At(stCoils, r.start)) SetNewValueToPerem(Perem[i].Name, text);
  return std::string(frame);
}

std::string WriteRegister(std::string_view frame, const TSlaveRequest& r) {
  Register(r.start).store(r.quantity, std::memory_order_relaxed);
  BoundVariables bound;
  for (const int32_t i : bound.At(stRegisters, r.start)) {
    const Tx2& v = Perem[i];
    const auto text = TextFromWords(v.RegFormat, r.quantity, 0);
    if (v.RegFormat == rfUInt16 || v.RegFormat == rfInt16)
      UpdatePeremByIndex(v.Name, i, *text);
    else if (v.RegFormat == rfOffset16)
      SetNewValueToPerem(v.Name, *text);
    // One register cannot carry a two-register format: only the image changes.
  }
  return std::string(frame);
}

int32_t WrittenWord(std::string_view frame, int32_t i) {
  const size_t at = kWriteBlockHeader + 2 * static_cast<size_t>(i);
  return Byte(frame, at) << 8 | Byte(frame, at + 1);
}

// The value text a variable bound to register start + i of a written block
// gets: nothing for the second word of a pair, or a pair the block cuts.
std::optional<std::string> WrittenText(std::string_view frame, const TSlaveRequest& r, int32_t i,
                                       const Tx2& v) {
  const int32_t word = WrittenWord(frame, i);
  if (!IsTwoRegisterFormat(v.RegFormat)) return TextFromWords(v.RegFormat, word, 0);
  // Both words come from this block, so the value is never half old.
  if (i % 2 == 0 && i + 1 < r.quantity)
    return TextFromWords(v.RegFormat, word, WrittenWord(frame, i + 1));
  return std::nullopt;
}

// A variable bound to a written block and the text it gets.
struct WrittenValue {
  int32_t index;
  std::string text;
};

// A block whose float for a variable is no number (NaN, an infinity) is a
// request the slave cannot serve: nothing of it is written, and no answer
// goes out, rather than an answer for a value no variable took.
std::nullopt_t RefuseBlock(const Tx2& v) {
  const std::string key = "Запись Modbus Slave отвергнута: не число, переменная "_w + v.Name;
  core::WriteLogLimited(key, key);
  return std::nullopt;
}

// The texts of the variables bound to a written block, in register order,
// each made once; nullopt for a block the slave cannot serve.
std::optional<std::vector<WrittenValue>> WrittenValues(std::string_view frame,
                                                       const TSlaveRequest& r,
                                                       BoundVariables& bound) {
  std::vector<WrittenValue> values;
  for (int32_t i = 0; i < r.quantity; ++i) {
    for (const int32_t j : bound.At(stRegisters, r.start + i)) {
      const Tx2& v = Perem[j];
      std::optional<std::string> text = WrittenText(frame, r, i, v);
      if (text)
        values.push_back({j, std::move(*text)});
      else if (IsTwoRegisterFormat(v.RegFormat) && i % 2 == 0 && i + 1 < r.quantity)
        return RefuseBlock(v);  // a whole pair of this block that is no number
    }
  }
  return values;
}

std::string WriteRegisters(std::string_view frame, const TSlaveRequest& r) {
  const size_t needed = kWriteBlockHeader + 2 * static_cast<size_t>(r.quantity) + kCrcSize;
  if (frame.size() < needed || !RangeInImage(r)) return {};
  BoundVariables bound;
  const std::optional<std::vector<WrittenValue>> values = WrittenValues(frame, r, bound);
  if (!values) return {};
  // The whole block is in the image before any variable sees it, and no
  // reader sees half of it.
  std::vector<int32_t> words(static_cast<size_t>(r.quantity));
  for (int32_t i = 0; i < r.quantity; ++i) words[static_cast<size_t>(i)] = WrittenWord(frame, i);
  StoreRegisterBlock(r.start, words);
  for (const WrittenValue& w : *values) SetNewValueToPerem(Perem[w.index].Name, w.text);
  return WithCrc({Low(r.address), Low(r.function), High(r.start), Low(r.start), High(r.quantity),
                  Low(r.quantity)});
}

}  // namespace

std::optional<TSlaveRequest> MBSlaveParseRequest(std::string_view frame) {
  if (frame.size() < kMinRequestFrame) return std::nullopt;
  TSlaveRequest r;
  r.address = Byte(frame, 0);
  r.function = Byte(frame, 1);
  r.start = Byte(frame, 2) << 8 | Byte(frame, 3);
  r.quantity = Byte(frame, 4) << 8 | Byte(frame, 5);
  return r;
}

std::string MBSlaveAnswer(std::string_view frame, const TSlaveRequest& request) {
  switch (request.function) {
    case modbus::fnReadCoils:
    case modbus::fnReadDiscreteInputs:
      return ReadBits(request);
    case modbus::fnReadHoldingRegisters:
    case modbus::fnReadInputRegisters:
      return ReadRegisters(request);
    case modbus::fnWriteSingleCoil:
      return WriteCoil(frame, request);
    case modbus::fnWriteSingleRegister:
      return WriteRegister(frame, request);
    case modbus::fnWriteMultipleRegisters:
      return WriteRegisters(frame, request);
    default:
      return {};
  }
}

}  // namespace modbus_slave
