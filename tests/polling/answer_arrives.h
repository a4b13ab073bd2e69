#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>
#include <thread>
#include <utility>

#include "platform/clock.h"
#include "polling/device_tables.h"
#include "tests/support/wait.h"

namespace testing_support {

// A serial line pauses for its answer wait after a request and then reads
// only what has come: on a busy machine a device that answers late fails the
// read. For tests whose every request is answered, a test clock lets the
// pause last at least as long and then until the answer is there to read,
// with a limit that only ends a hung run. line_handle gives the serial
// line's open handle (-1: none; the pause is only real time). The line runs
// on the thread that made the object; other threads of the code under test
// (a channel's client side) only pause.
class AnswerArrives {
 public:
  explicit AnswerArrives(std::function<int()> line_handle) : line_handle_(std::move(line_handle)) {}

  // After a pause of ms: when it was the line's answer wait, waits for the
  // answer.
  void After(int64_t ms) const {
    if (std::this_thread::get_id() != line_thread_ || ms != polling::AnswerWaitMs.load()) return;
    const int fd = line_handle_();
    if (fd < 0) return;
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, static_cast<int>(kWaitLimit.count()));
  }

 private:
  std::function<int()> line_handle_;
  const std::thread::id line_thread_ = std::this_thread::get_id();
};

// Real time, with AnswerArrives. Installed for the lifetime of the object,
// before any thread of the code under test starts.
class AnswerArrivesClock final : public platform::MonotonicClock {
 public:
  explicit AnswerArrivesClock(std::function<int()> line_handle) : answers_(std::move(line_handle)) {
    platform::SetMonotonicClock(this);
  }
  ~AnswerArrivesClock() override { platform::SetMonotonicClock(nullptr); }
  AnswerArrivesClock(const AnswerArrivesClock&) = delete;
  AnswerArrivesClock& operator=(const AnswerArrivesClock&) = delete;

  int64_t NowMs() override { return platform::SystemMonotonicMs(); }
  void SleepMs(int64_t ms) override {
    platform::SystemSleepMs(ms);
    answers_.After(ms);
  }

 private:
  AnswerArrives answers_;
};

}  // namespace testing_support
