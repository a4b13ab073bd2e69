/*
 * Fake time is kept two ways under one mutex: an OLE date (days as a double) for the wall clock
 * and a millisecond count for the monotonic one. Construction installs the object as both platform
 * clocks, and destruction removes it.
 */
#include "tests/support/fake_clock.h"

namespace testing_support {

namespace {
constexpr double kMsPerDay = 86400000.0;
}

FakeClock::FakeClock(platform::DateTime start) : ole_now_(platform::ToOleDate(start)) {
  platform::SetWallClock(this);
  platform::SetMonotonicClock(this);
}

FakeClock::~FakeClock() {
  platform::SetWallClock(nullptr);
  platform::SetMonotonicClock(nullptr);
}

platform::DateTime FakeClock::Now() {
  std::lock_guard lock(mutex_);
  return platform::FromOleDate(ole_now_);
}

int64_t FakeClock::NowMs() {
  std::lock_guard lock(mutex_);
  return mono_ms_;
}

void FakeClock::SleepMs(int64_t ms) {
  // Zero or negative sleeps are neither counted nor applied.
  if (ms <= 0) return;
  slept_ += ms;
  Advance(ms);
}

void FakeClock::Set(const platform::DateTime& t) {
  std::lock_guard lock(mutex_);
  // Only wall time jumps here; NowMs keeps its value.
  ole_now_ = platform::ToOleDate(t);
}

void FakeClock::Advance(int64_t ms) {
  std::lock_guard lock(mutex_);
  mono_ms_ += ms;
  ole_now_ += static_cast<double>(ms) / kMsPerDay;
}

}  // namespace testing_support
