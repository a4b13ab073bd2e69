#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace iec104 {

enum class TFlagOperation : int32_t { FSet = 0, FClear = 1, FYes = 2, FNo = 3, FClearAll = 4 };

// A 32-bit flag word addressed by bit numbers (a number addresses bit
// number and 31). The word is atomic because the configuration site reads a
// link's flags from its own threads while the link's thread writes them.
class TFLAG {
 public:
  explicit TFLAG(int32_t initial_bits = 0) : bits_(initial_bits) {}
  virtual ~TFLAG() = default;
  TFLAG(const TFLAG&) = delete;
  TFLAG& operator=(const TFLAG&) = delete;

  bool Op(TFlagOperation op, int32_t bit);
  // "(" + the word in upper-case hexadecimal, at least four digits, + "h)".
  std::string ToStr() const;
  int32_t Bits() const { return bits_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int32_t> bits_;
};

// The state bits of one IEC-104 link.
enum class TBit104Subj : int32_t {
  bsb_SOCK_EMPTY = 0,
  bsb_SOCK_SERVICE = 1,
  bsb_PROC_OPROS = 2,
  bsb_STARTDT_Want = 3,
  bsb_STARTDT_Act = 4,
  bsb_STARTDT_Ok = 5,
  bsb_ERRSEQAPDU = 6,
  bsb_DoTESTFR = 7,
  bsb_ClearValid = 8,
  bsb_CallDoDisconnect = 9,
};

class TFl104Subj final : public TFLAG {
 public:
  using TFLAG::TFLAG;
  bool Op(TFlagOperation op, TBit104Subj bit) { return TFLAG::Op(op, static_cast<int32_t>(bit)); }
  bool Yes(TBit104Subj bit) { return Op(TFlagOperation::FYes, bit); }
  void Set(TBit104Subj bit) { Op(TFlagOperation::FSet, bit); }
  void Clear(TBit104Subj bit) { Op(TFlagOperation::FClear, bit); }
  void ClearAll() { TFLAG::Op(TFlagOperation::FClearAll, 0); }
};

bool TestMask(int32_t value, int32_t mask);
void SetMask(int32_t& value, int32_t mask);
void ClearMask(int32_t& value, int32_t mask);

}  // namespace iec104
