#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/clock.h"
#include "tests/polling/answer_arrives.h"

namespace testing_support {

// Clocks for the polling engine against real devices: exchanges must wait
// real time, so sleeps and the monotonic clock run on the system clock, but
// the test can move the monotonic clock ahead and set the wall clock (which
// stands still until told) forth and back. Installed for the lifetime of the
// object.
class ManualClock final : public platform::WallClock, public platform::MonotonicClock {
 public:
  explicit ManualClock(platform::DateTime start = {2026, 12, 14, 10, 0, 30, 0})
      : ole_now_(platform::ToOleDate(start)) {
    platform::SetWallClock(this);
    platform::SetMonotonicClock(this);
  }
  ~ManualClock() override {
    platform::SetMonotonicClock(nullptr);
    platform::SetWallClock(nullptr);
  }
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  platform::DateTime Now() override {
    std::lock_guard lock(mutex_);
    return platform::FromOleDate(ole_now_);
  }
  int64_t NowMs() override { return platform::SystemMonotonicMs() + ahead_ms_.load(); }
  void SleepMs(int64_t ms) override {
    platform::SystemSleepMs(ms);
    if (answers_) answers_->After(ms);
  }
  // For a test whose every request is answered (AnswerArrives); before any
  // thread of the code under test starts.
  void WaitForEveryAnswer(std::function<int()> line_handle) {
    answers_.emplace(std::move(line_handle));
  }

  // Time passes: both clocks move.
  void AdvanceSeconds(double seconds) {
    MoveWallSeconds(seconds);
    ahead_ms_ += static_cast<int64_t>(seconds * kMsPerSecond);
  }
  // Only the wall clock is set (negative: back), as an operator or a time
  // service does.
  void MoveWallSeconds(double seconds) {
    std::lock_guard lock(mutex_);
    ole_now_ += seconds / kSecondsPerDay;
  }

 private:
  static constexpr double kSecondsPerDay = 86400;
  static constexpr double kMsPerSecond = 1000;
  std::mutex mutex_;
  double ole_now_;
  std::atomic<int64_t> ahead_ms_{0};
  std::optional<AnswerArrives> answers_;
};

}  // namespace testing_support
