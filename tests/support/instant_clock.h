#pragma once

#include <cstdint>

#include "platform/clock.h"

namespace testing_support {

// A monotonic clock for fuzz targets: code that pauses moves it on at once,
// so a run never waits. Unlike FakeClock it leaves the wall clock alone and
// is installed by the caller (platform::SetMonotonicClock).
class InstantClock final : public platform::MonotonicClock {
 public:
  int64_t NowMs() override { return now_; }
  void SleepMs(int64_t ms) override { now_ += ms; }

 private:
  int64_t now_ = 1000000;
};

}  // namespace testing_support
