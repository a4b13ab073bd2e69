/*
 * Builds and reads IEC 104 APDUs held in a fixed 255-byte array with a used length. A frame is
 * either copied raw from a receive buffer or built from an ASDU behind a six-byte header whose
 * control octets SetIControl fills later. Format and GetSeq read that control field back, and
 * SeqInc and SeqDiff do the 15-bit sequence arithmetic.
 */
#include "iec104/apdu.h"

#include <algorithm>

namespace iec104 {

namespace {
constexpr uint8_t kFormatMask = 0x03;
constexpr uint8_t kSFormat = 0x01;
constexpr uint8_t kUFormat = 0x03;
constexpr size_t kControl1 = 2, kControl2 = 3, kControl3 = 4, kControl4 = 5;

// Bit 0 of the low octet is not part of the number: octets 4 and 1 give (4 + 256) >> 1 = 130.
int32_t SeqAt(const T104APDU& a, size_t low) {
  return (a.Bytes[low] + 256 * a.Bytes[low + 1]) >> 1;
}
}  // namespace

T104APDU T104APDU::CreateFromBytes(std::span<const uint8_t> buffer, size_t offset, size_t count) {
  T104APDU a;
  // The subtraction keeps offset plus count from overflowing; a rejected copy yields Len 0.
  if (count > kMaxApduLen || offset > buffer.size() || count > buffer.size() - offset) return a;
  std::copy_n(buffer.begin() + static_cast<std::ptrdiff_t>(offset), count, a.Bytes.begin());
  a.Len = static_cast<int32_t>(count);
  return a;
}

T104APDU T104APDU::CreateFromASDU(const TIEC_ASDUt& asdu) {
  const std::vector<uint8_t> octets = BuildAsduBytes(asdu);
  if (octets.size() > kMaxAsduLen) throw AsduError("ASDU too long for one APDU");
  T104APDU a;
  a.Bytes[0] = kStartByte;
  std::copy(octets.begin(), octets.end(), a.Bytes.begin() + kApciLen);
  a.Len = static_cast<int32_t>(kApciLen + octets.size());
  // The length octet counts everything after itself: a 10-octet ASDU gives Len 16 and octet 14.
  a.Bytes[1] = static_cast<uint8_t>(a.Len - 2);
  return a;
}

ApduFormat T104APDU::Format() const {
  // 01 is S, 11 is U, and both 00 and 10 are I.
  switch (Bytes[kControl1] & kFormatMask) {
    case kSFormat:
      return ApduFormat::S;
    case kUFormat:
      return ApduFormat::U;
    default:
      return ApduFormat::I;
  }
}

void T104APDU::GetSeq(ApduFormat format, int32_t& ns, int32_t& nr) const {
  ns = format == ApduFormat::I ? SeqAt(*this, kControl1) : 0;
  nr = SeqAt(*this, kControl3);
}

void T104APDU::SetIControl(int32_t vs, int32_t vr) {
  // This is the inverse of SeqAt: vs 130 gives octets 4 and 1.
  Bytes[kControl1] = static_cast<uint8_t>((vs << 1) & 0xFF);
  Bytes[kControl2] = static_cast<uint8_t>(vs >> 7);
  Bytes[kControl3] = static_cast<uint8_t>((vr << 1) & 0xFF);
  Bytes[kControl4] = static_cast<uint8_t>(vr >> 7);
}

void SeqInc(int32_t& n) {
  n = n + 1 >= kSeqModulo ? 0 : n + 1;
}

int32_t SeqDiff(int32_t a, int32_t b) {
  int32_t d = a - b;
  // With a = 2 and b = 32766, d starts at -32764 and becomes 4.
  if (d < 0 && -d > kSeqBehindLimit) d += kSeqModulo;
  return d;
}

}  // namespace iec104
