/*
 * Reserves body memory out of the shared budget with a compare-and-swap loop, and steps the rate
 * floor past every window that ended with enough bytes.
 */
#include "web/engine/body_limits.h"

namespace web {

bool BodyBudget::Take(size_t bytes) {
  size_t held = held_.load();
  do {
    // Written as a subtraction, so held plus bytes is never computed past capacity.
    if (bytes > capacity_ - held) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes));
  return true;
}

void BodyBudget::Give(size_t bytes) {
  held_.fetch_sub(bytes);
}

void RateFloor::Start(int64_t now) {
  start_ = now;
  got_ = 0;
}

bool RateFloor::Holds(int64_t now) {
  while (now >= WindowEnd()) {
    if (got_ < min_bytes_) return false;
    got_ = 0;
    start_ += window_ms_;
  }
  return true;
}

}  // namespace web
