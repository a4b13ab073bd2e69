/*
 * Implements the atomic flag word addressed by bit number, and three plain mask helpers. Set,
 * clear and clear-all return false; only the two tests report a bit.
 */
#include "iec104/flags.h"

#include <cstdio>

namespace iec104 {

namespace {
constexpr int32_t kBitNumberMask = 31;

// Bit numbers wrap at 32: bit 33 gives mask 2, and bit 31 gives the sign bit.
int32_t MaskOf(int32_t bit) {
  return static_cast<int32_t>(1U << (static_cast<uint32_t>(bit) & kBitNumberMask));
}
}  // namespace

bool TFLAG::Op(TFlagOperation op, int32_t bit) {
  const int32_t mask = MaskOf(bit);
  switch (op) {
    case TFlagOperation::FSet:
      // Relaxed order: each change is atomic, but it orders no other memory.
      bits_.fetch_or(mask, std::memory_order_relaxed);
      return false;
    case TFlagOperation::FClear:
      bits_.fetch_and(~mask, std::memory_order_relaxed);
      return false;
    case TFlagOperation::FYes:
      return (Bits() & mask) != 0;
    case TFlagOperation::FNo:
      return (Bits() & mask) == 0;
    case TFlagOperation::FClearAll:
      bits_.store(0, std::memory_order_relaxed);
      return false;
  }
  return false;
}

std::string TFLAG::ToStr() const {
  char text[16];
  // Sixteen characters hold up to eight digits with the brackets; 0x25 shows as (0025h).
  std::snprintf(text, sizeof text, "(%04Xh)", static_cast<unsigned>(static_cast<uint32_t>(Bits())));
  return text;
}

bool TestMask(int32_t value, int32_t mask) {
  return (value & mask) != 0;
}

void SetMask(int32_t& value, int32_t mask) {
  value |= mask;
}

void ClearMask(int32_t& value, int32_t mask) {
  value &= ~mask;
}

}  // namespace iec104
