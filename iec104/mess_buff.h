#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace iec104 {

// A ring of time-stamped diagnostic messages of the station. It keeps
// category 0 only (the category mask stays 0), never gives messages back to
// the station, and stops keeping when full. Every connection thread writes
// it, so it is guarded by its own leaf lock.
class TMessBuff {
 public:
  static constexpr int32_t kStationCapacity = 10000;

  explicit TMessBuff(int32_t capacity);

  void Add(int32_t category, std::string text, const platform::DateTime& time);
  int32_t Count() const;
  // The i-th kept message (0 the oldest); empty when there is none.
  std::string Text(int32_t i) const;
  // Forgets every message (a new diagnostic session of the tests).
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
  std::vector<platform::DateTime> times_;
  int32_t head_ = 0;
  int32_t count_ = 0;
  int32_t capacity_;
};

// The category mask of the ring: 0, and no setting changes it.
extern std::atomic<int32_t> MessCategoryMask;

// Creates the station's ring the first time it is called.
void CreateMessBuff();
// The station's ring, or nullptr before CreateMessBuff.
TMessBuff* MessBuff();
// Adds to the station's ring at the current local time; using the ring before
// it exists is a broken internal limit and ends the process.
void AddMessage(int32_t category, std::string text);

}  // namespace iec104
