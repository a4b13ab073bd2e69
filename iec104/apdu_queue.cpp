/*
 * Keeps APDUs in a fixed number of slots. Add fills the slots in order until they are full, and
 * Next hands out the first unsent slot. Shift then drops the sent frames by rotating the unsent
 * ones to the front.
 */
#include "iec104/apdu_queue.h"

#include <algorithm>
#include <string>

#include "iec104/mess_buff.h"

namespace iec104 {

TBufferAPDU::TBufferAPDU(int32_t capacity)
    : capacity_(std::max(capacity, 0)), entries_(static_cast<size_t>(capacity_)) {}

bool TBufferAPDU::Add(const T104APDU& apdu) {
  if (IsFull()) return false;
  entries_[static_cast<size_t>(indAdd)] = std::make_unique<T104APDU>(apdu);
  ++indAdd;
  return true;
}

T104APDU* TBufferAPDU::Next() {
  if (indSend >= indAdd) return nullptr;
  return entries_[static_cast<size_t>(indSend++)].get();
}

void TBufferAPDU::Shift(bool all) {
  if (Empty()) return;
  if (all) indSend = indAdd;
  AddMessage(0, "indSend:=" + std::to_string(indSend) + " indAdd:=" + std::to_string(indAdd));
  const auto taken = static_cast<std::ptrdiff_t>(indSend);
  std::rotate(entries_.begin(), entries_.begin() + taken, entries_.begin() + indAdd);
  // The freed slots are reset, so a pointer that Next returned for a sent frame dangles after this
  // call.
  for (int32_t i = indAdd - indSend; i < indAdd; ++i) entries_[static_cast<size_t>(i)].reset();
  indAdd -= indSend;
  indSend = 0;
}

}  // namespace iec104
