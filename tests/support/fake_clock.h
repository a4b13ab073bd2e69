#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/clock.h"

namespace testing_support {

// A wall clock and a monotonic clock that only move when told. Sleeping on the
// fake monotonic clock advances both by the time slept. Installed for the
// lifetime of the object.
class FakeClock final : public platform::WallClock, public platform::MonotonicClock {
 public:
  explicit FakeClock(platform::DateTime start = {2026, 12, 14, 10, 0, 0, 0});
  ~FakeClock() override;
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  platform::DateTime Now() override;
  int64_t NowMs() override;
  void SleepMs(int64_t ms) override;

  void Set(const platform::DateTime& t);
  void Advance(int64_t ms);
  int64_t total_slept_ms() const { return slept_.load(); }

 private:
  std::mutex mutex_;
  double ole_now_;
  int64_t mono_ms_ = 1000000;
  std::atomic<int64_t> slept_{0};
};

}  // namespace testing_support
