/*
 * Keeps the station's single diagnostic ring. It is created on the first CreateMessBuff, reached
 * through an atomic pointer, and filled by AddMessage with the current local time. Writers filter
 * by category before they take the lock, and messages past the capacity are dropped.
 */
#include "iec104/mess_buff.h"

#include "iec104/byte_dump.h"
#include "platform/cp1251.h"

namespace iec104 {

std::atomic<int32_t> MessCategoryMask{0};

namespace {
std::atomic<TMessBuff*> g_mess_buff{nullptr};
std::once_flag g_mess_buff_once;
}  // namespace

// A capacity of zero or less gives an empty ring; its Add returns at the full check, so the modulo
// never divides by zero.
TMessBuff::TMessBuff(int32_t capacity)
    : texts_(static_cast<size_t>(capacity > 0 ? capacity : 0)),
      times_(texts_.size()),
      capacity_(static_cast<int32_t>(texts_.size())) {}

void TMessBuff::Add(int32_t category, std::string text, const platform::DateTime& time) {
  // Category 0 always passes; any other category needs a bit in the mask.
  if (category != 0 && (category & MessCategoryMask.load()) == 0) return;
  std::lock_guard lock(mutex_);
  if (count_ >= capacity_) return;
  const auto slot = static_cast<size_t>((head_ + count_) % capacity_);
  texts_[slot] = std::move(text);
  times_[slot] = time;
  ++count_;
  // The last slot that fits takes an overflow error text instead of its message, marking that
  // later messages are lost.
  if (count_ == capacity_) texts_[slot] = "*** ERROR: ПЕРЕПОЛНЕНИЕ TMessBuff!!!"_w;
}

int32_t TMessBuff::Count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

std::string TMessBuff::Text(int32_t i) const {
  std::lock_guard lock(mutex_);
  if (i < 0 || i >= count_) return {};
  return texts_[static_cast<size_t>((head_ + i) % capacity_)];
}

void TMessBuff::Clear() {
  std::lock_guard lock(mutex_);
  head_ = 0;
  count_ = 0;
}

void CreateMessBuff() {
  std::call_once(g_mess_buff_once, [] {
    // Lives until the process ends: connection threads may still write to it.
    static TMessBuff& ring = *new TMessBuff(TMessBuff::kStationCapacity);
    // call_once creates exactly one ring even when threads race to create it.
    g_mess_buff.store(&ring);
  });
}

TMessBuff* MessBuff() {
  return g_mess_buff.load();
}

void AddMessage(int32_t category, std::string text) {
  TMessBuff* ring = MessBuff();
  if (ring == nullptr) FatalHalt("TMessBuff");
  ring->Add(category, std::move(text), platform::LocalNow());
}

}  // namespace iec104
