/*
 * Builds master requests by filling a fixed 600-byte FrameBuffer through Append and then AddCrc,
 * which appends nothing once the buffer is full. Function 16 writes first go through
 * EncodeWriteValue, which turns a double into one or two registers by data type and word order.
 * AnswerFailed checks an answer against the request that produced it and uses the read quantity to
 * work out the exact expected length. TakeBits and TakeRegisters then copy an accepted answer into
 * 1-based tables, leaving any entry they cannot fill unchanged.
 */
#include "modbus/master_frame.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "platform/errors.h"
#include "platform/number_text.h"

namespace modbus {

namespace {

// Any function code above this in an answer is an exception or unknown.
constexpr uint8_t kHighestAnswerFunction = fnWriteMultipleRegisters;
// Answer layout: address, function, byte count, then data.
constexpr size_t kAnswerDataStart = 3;
// 120 bits fill 15 data bytes.
constexpr int32_t kBitAnswerBytes = kMaxBitsPerAnswer / 8;

uint8_t Hi(uint32_t v) {
  return static_cast<uint8_t>((v >> 8) & 0xFF);
}
uint8_t Lo(uint32_t v) {
  return static_cast<uint8_t>(v & 0xFF);
}
// Only the low byte of the unit is kept, so 257 goes out as 1.
uint8_t UnitByte(int32_t unit) {
  return static_cast<uint8_t>(static_cast<uint32_t>(unit) & 0xFF);
}
// A 1-based number of the configuration as its 16-bit wire address.
uint16_t WireAddress(int32_t number) {
  // Number 1 goes on the wire as 0; number 0 wraps to 0xFFFF.
  return static_cast<uint16_t>(static_cast<uint32_t>(number) - 1U);
}

FrameBuffer FrameOf(std::initializer_list<uint8_t> bytes) {
  FrameBuffer out;
  out.Assign({bytes.begin(), bytes.size()});
  AddCrc(out);
  return out;
}

// The data bytes an answer to a read request carries; nullopt for any other
// request.
std::optional<size_t> ReadAnswerDataBytes(Bytes request) {
  // The quantity sits in bytes 4 and 5, high byte first. For example, 10 coils need (10+7)/8 = 2
  // data bytes, while 10 registers need 20.
  constexpr size_t kQuantityAt = 4;
  if (request.size() < kQuantityAt + 2) return std::nullopt;
  const size_t quantity = request[kQuantityAt] * size_t{256} + request[kQuantityAt + 1];
  switch (request[1]) {
    case fnReadCoils:
    case fnReadDiscreteInputs:
      return (quantity + 7) / 8;
    case fnReadHoldingRegisters:
    case fnReadInputRegisters:
      return 2 * quantity;
    default:
      return std::nullopt;
  }
}

EncodedValue TwoWords(WordPair words) {
  return {{words.first, words.second}, 2};
}

}  // namespace

// Bytes beyond the 600 that fit are dropped, so count never exceeds the buffer size.
size_t FrameBuffer::Append(Bytes more) {
  const size_t room = bytes.size() - static_cast<size_t>(count);
  const size_t n = std::min(room, more.size());
  std::copy_n(more.begin(), n, bytes.begin() + count);
  count += static_cast<int32_t>(n);
  return n;
}

void AddCrc(FrameBuffer& frame) {
  // A frame with no room left for the CRC is left without one.
  if (static_cast<size_t>(frame.count) + kCrcSize > frame.bytes.size()) return;
  frame.Append(CrcBytes(Crc16(frame.View())));
}

FrameBuffer BuildReadRequest(int32_t unit, uint8_t function, int32_t start, int32_t count) {
  const uint16_t addr = WireAddress(start);
  // The quantity's high byte is always 0, so a count of 300 is sent as 44.
  return FrameOf(
      {UnitByte(unit), function, Hi(addr), Lo(addr), 0x00, Lo(static_cast<uint32_t>(count))});
}

FrameBuffer BuildWriteCoil(int32_t unit, int32_t coil, int32_t value) {
  const uint16_t addr = WireAddress(coil);
  const uint16_t state = value != 0 ? kCoilOnValue : kCoilOffValue;
  return FrameOf({UnitByte(unit), fnWriteSingleCoil, Hi(addr), Lo(addr), Hi(state), Lo(state)});
}

FrameBuffer BuildWriteRegister(int32_t unit, int32_t reg, int32_t value) {
  const uint16_t addr = WireAddress(reg);
  const auto v = static_cast<uint32_t>(value);
  // Only the low 16 bits of the value are sent, so -1 goes out as FF FF.
  return FrameOf({UnitByte(unit), fnWriteSingleRegister, Hi(addr), Lo(addr), Hi(v), Lo(v)});
}

WordOrder WordOrderOf(int32_t word_order) {
  // Any word order other than kWordOrderHighFirst is treated as low word first.
  return word_order == kWordOrderHighFirst ? WordOrder::kHighFirst : WordOrder::kLowFirst;
}

EncodedValue EncodeWriteValue(double value, int32_t data_type, int32_t word_order) {
  const WordOrder order = WordOrderOf(word_order);
  if (data_type == dtFloat32) {
    const std::optional<float> single = platform::NearestSingle(value);
    if (!single) throw platform::MathError("Floating point overflow");
    return TwoWords(FloatToWords(*single, order));
  }
  // This range test relies on the data type constants from dtUInt16 to dtFloat32 being contiguous.
  // Anything outside that range gives count 0.
  if (data_type < dtUInt16 || data_type > dtFloat32) return {};
  // Rounding is half to even, so 2.5 is sent as 2 and 3.5 as 4.
  const int64_t v = platform::RoundHalfEven(value);
  const auto bits = static_cast<uint32_t>(static_cast<uint64_t>(v));
  switch (data_type) {
    case dtUInt16:
    case dtInt16:
      return {{LowWord(bits)}, 1};
    case dtOffset16:
      // The bias is added before the low word is taken.
      return {{LowWord(bits + kOffset16Bias)}, 1};
    case dtUInt32:
      return TwoWords(SplitWords(Magnitude32(v), order));
    default:  // dtInt32
      return TwoWords(SplitWords(bits, order));
  }
}

bool WriteValueFits(double value, int32_t data_type) {
  // A float register takes the nearest single, never an infinity.
  if (data_type == dtFloat32) return platform::NearestSingle(value).has_value();
  if (!std::isfinite(value)) return false;
  // Beyond this the rounding below could not be done in 64 bits; no
  // integer type carries such a value anyway.
  constexpr double kBeyondIntegers = 1e18;
  if (std::fabs(value) >= kBeyondIntegers) return false;
  const int64_t v = platform::RoundHalfEven(value);
  constexpr int64_t kUint16Max = 0xFFFF;
  constexpr int64_t kUint32Max = 0xFFFFFFFF;
  switch (data_type) {
    case dtUInt16:
      return v >= 0 && v <= kUint16Max;
    case dtInt16:
    case dtOffset16:
      return v >= INT16_MIN && v <= INT16_MAX;
    case dtUInt32:
      // Negative values are accepted down to -0xFFFFFFFF, because UINT32 sends the magnitude.
      return v >= -kUint32Max && v <= kUint32Max;
    case dtInt32:
      return v >= INT32_MIN && v <= INT32_MAX;
    default:
      return true;
  }
}

FrameBuffer BuildWriteRegisters(int32_t unit, int32_t reg, double value, int32_t data_type,
                                int32_t word_order) {
  FrameBuffer out;
  const EncodedValue enc = EncodeWriteValue(value, data_type, word_order);
  if (enc.count == 0) return out;
  const uint16_t addr = WireAddress(reg);
  const auto n = static_cast<uint8_t>(enc.count);
  // The quantity's high byte is 0, then n registers, then a byte count of 2n. For example, a
  // FLOAT32 gives n = 2, a byte count of 4, and a frame of 7+4+2 = 13 bytes.
  const uint8_t head[] = {UnitByte(unit),
                          fnWriteMultipleRegisters,
                          Hi(addr),
                          Lo(addr),
                          0x00,
                          n,
                          static_cast<uint8_t>(2 * n)};
  out.Append(head);
  for (int32_t i = 0; i < enc.count; ++i) {
    const uint16_t w = enc.words[static_cast<size_t>(i)];
    const uint8_t word[] = {Hi(w), Lo(w)};
    out.Append(word);
  }
  AddCrc(out);
  return out;
}

FrameBuffer BuildRawFrame(int32_t unit, Bytes body) {
  FrameBuffer out;
  const uint8_t u = UnitByte(unit);
  out.Append({&u, 1});
  // Room for the CRC is kept; a longer body is cut.
  out.Append(body.first(std::min(body.size(), out.bytes.size() - 1 - kCrcSize)));
  AddCrc(out);
  return out;
}

bool AnswerFailed(Bytes request, Bytes answer) {
  // The function byte is tested before the CRC, so an exception answer fails even when its CRC is
  // good.
  if (answer.empty() || request.size() < kAnswerDataStart) return true;
  if (answer.size() >= 2 && answer[1] > kHighestAnswerFunction) return true;
  if (!CheckCrc(answer)) return true;
  if (answer.size() < kAnswerDataStart || answer[0] != request[0] || answer[1] != request[1])
    return true;
  const std::optional<size_t> data_bytes = ReadAnswerDataBytes(request);
  // For a write, a matching address and function with a good CRC are enough.
  if (!data_bytes) return false;
  // For example, a read of 10 registers needs a byte count of 20 and an answer length of 3+20+2 =
  // 25.
  return answer[2] != *data_bytes || answer.size() != kAnswerDataStart + *data_bytes + kCrcSize;
}

void TakeBits(Bytes answer, std::span<int32_t> bits) {
  // Data byte i sits at answer[2+i], and its bit b goes to bits[(i-1)*8+b]. For example, a first
  // data byte of 0x05 sets bits[1]=1, bits[2]=0 and bits[3]=1.
  for (int32_t i = 1; i <= kBitAnswerBytes; ++i) {
    const size_t at = kAnswerDataStart + static_cast<size_t>(i) - 1;
    if (at >= answer.size()) break;
    for (int32_t b = 1; b <= 8; ++b) {
      const auto pos = static_cast<size_t>((i - 1) * 8 + b);
      if (pos < bits.size()) bits[pos] = (answer[at] >> (b - 1)) & 1;
    }
  }
}

bool TakeRegisters(Bytes answer, int32_t reg_count, std::span<int32_t> regs) {
  // The length test compares the whole answer, header included, against 2 * reg_count.
  if (static_cast<int64_t>(answer.size()) < 2 * static_cast<int64_t>(reg_count)) return false;
  for (int32_t p = 1; p <= reg_count; ++p) {
    const size_t hi = kAnswerDataStart + 2 * (static_cast<size_t>(p) - 1);
    if (hi + 1 >= answer.size() || static_cast<size_t>(p) >= regs.size()) break;
    // Register p is read high byte first from answer[3+2(p-1)]; for example, bytes 0x01 0x2C give
    // 300.
    regs[static_cast<size_t>(p)] = answer[hi] * 256 + answer[hi + 1];
  }
  return true;
}

}  // namespace modbus
