#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// What a request body may cost a server: memory out of one budget shared by
// all its connections, and time as long as the body keeps coming.

namespace web {

// The bytes of request bodies a server holds in memory at once, across all
// its connections.
class BodyBudget {
 public:
  explicit BodyBudget(size_t capacity) : capacity_(capacity) {}
  // Takes bytes out of the budget; false (nothing taken) when they would pass it.
  bool Take(size_t bytes);
  void Give(size_t bytes);
  size_t Held() const { return held_.load(); }

 private:
  const size_t capacity_;
  std::atomic<size_t> held_{0};
};

// A body must keep coming: at least min_bytes in each window of window_ms.
// Times are milliseconds of any one monotonic clock.
class RateFloor {
 public:
  RateFloor(size_t min_bytes, int64_t window_ms) : min_bytes_(min_bytes), window_ms_(window_ms) {}
  void Start(int64_t now);
  void Count(size_t bytes) { got_ += bytes; }
  // False once a window has ended short of its bytes; a window that ended
  // with enough gives way to the next.
  bool Holds(int64_t now);
  int64_t WindowEnd() const { return start_ + window_ms_; }

 private:
  const size_t min_bytes_;
  const int64_t window_ms_;
  int64_t start_ = 0;
  size_t got_ = 0;
};

}  // namespace web
