#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "iec104/asdu.h"

namespace iec104 {

constexpr uint8_t kStartByte = 0x68;
constexpr size_t kApciLen = 6;  // start byte, length octet, four control octets
constexpr size_t kMaxApduLen = 255;
constexpr size_t kMaxAsduLen = kMaxApduLen - kApciLen;
// A length octet outside these bounds makes no APDU: shorter than its control
// field or longer than its buffer.
constexpr uint8_t kMinLengthOctet = 4;
constexpr uint8_t kMaxLengthOctet = kMaxApduLen - 2;

enum class ApduFormat { I, S, U };

// The bytes of one APDU.
struct T104APDU {
  int32_t Len = 0;
  std::array<uint8_t, kMaxApduLen> Bytes{};

  // count bytes of buffer from offset; more than 255 (or beyond the buffer)
  // give an empty APDU.
  static T104APDU CreateFromBytes(std::span<const uint8_t> buffer, size_t offset, size_t count);
  // An I frame whose control field the sender fills; throws AsduError when
  // the ASDU does not fit.
  static T104APDU CreateFromASDU(const TIEC_ASDUt& asdu);

  ApduFormat Format() const;
  void GetSeq(ApduFormat format, int32_t& ns, int32_t& nr) const;
  void SetIControl(int32_t vs, int32_t vr);
  std::span<const uint8_t> View() const { return {Bytes.data(), static_cast<size_t>(Len)}; }
};

// The 15-bit sequence numbers of the link.
constexpr int32_t kSeqModulo = 32768;
constexpr int32_t kSeqBehindLimit = 100;
void SeqInc(int32_t& n);
// a - b; up to 100 behind stays negative, further behind counts as ahead
// across the wrap.
int32_t SeqDiff(int32_t a, int32_t b);

}  // namespace iec104
