#pragma once

#include <mutex>

#include "platform/clock.h"

namespace testing_support {

// A wall clock that stands still until told, while sleeps and time-outs keep
// running on the real monotonic clock: for what the polling engine counts in
// wall time (failed-device back-off, relay clock setting) against real
// devices. Installed for the lifetime of the object.
class ManualWallClock final : public platform::WallClock {
 public:
  explicit ManualWallClock(platform::DateTime start = {2026, 12, 14, 10, 0, 30, 0})
      : ole_now_(platform::ToOleDate(start)) {
    platform::SetWallClock(this);
  }
  ~ManualWallClock() override { platform::SetWallClock(nullptr); }
  ManualWallClock(const ManualWallClock&) = delete;
  ManualWallClock& operator=(const ManualWallClock&) = delete;

  platform::DateTime Now() override {
    std::lock_guard lock(mutex_);
    return platform::FromOleDate(ole_now_);
  }
  void AdvanceSeconds(double seconds) {
    std::lock_guard lock(mutex_);
    ole_now_ += seconds / 86400.0;
  }

 private:
  std::mutex mutex_;
  double ole_now_;
};

}  // namespace testing_support
