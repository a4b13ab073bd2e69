#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "iec104/apdu.h"

namespace iec104 {

// A queue of APDUs: entries before indSend were taken for sending, the
// others wait. The queue owns its APDUs; a taken entry stays valid until the
// next Shift.
class TBufferAPDU {
 public:
  explicit TBufferAPDU(int32_t capacity);

  // Refused when full (callers test IsFull first).
  bool Add(const T104APDU& apdu);
  T104APDU* Next();
  // Drops the taken entries (all: every entry) and moves the waiting ones to
  // the front; says so in the message ring.
  void Shift(bool all);
  bool IsFull() const { return indAdd >= capacity_; }
  bool Empty() const { return indAdd == 0; }
  void Rewind() { indSend = 0; }

  int32_t Capacity() const { return capacity_; }
  int32_t indSend = 0;
  int32_t indAdd = 0;

 private:
  int32_t capacity_;
  std::vector<std::unique_ptr<T104APDU>> entries_;
};

}  // namespace iec104
