#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>
#include <thread>
#include <utility>

#include "platform/clock.h"
#include "polling/device_tables.h"
#include "polling/opros_device.h"
#include "polling/serial_line.h"
#include "tests/support/wait.h"

namespace testing_support {

// A serial line pauses for its answer wait after a request and then reads
// only what has come: on a busy machine a device that answers late fails the
// read. For tests whose every request is answered, a test clock lets the
// pause last at least as long and then until the answer is there to read,
// with a limit that only ends a hung run. line_handle gives the serial
// line's open handle (-1: none; the pause is only real time); it is called on
// the line's own thread.
//
// Which thread is the line's: where a test runs the line itself, the thread
// that made the object (other threads of the code under test, a channel's
// client side, only pause). Where the service runs it (kWhicheverWaits),
// whichever thread pauses for the answer wait: for one serial line, only the
// line's own thread pauses that long (a channel's client side pauses longer).
class AnswerArrives {
 public:
  enum class LineThread { kMaker, kWhicheverWaits };

  explicit AnswerArrives(std::function<int()> line_handle,
                         LineThread line_thread = LineThread::kMaker)
      : line_handle_(std::move(line_handle)), any_thread_(line_thread != LineThread::kMaker) {}

  // After a pause of ms: when it was the line's answer wait, waits for the
  // answer.
  void After(int64_t ms) const {
    if (ms != polling::AnswerWaitMs.load()) return;
    if (!any_thread_ && std::this_thread::get_id() != line_thread_) return;
    const int fd = line_handle_();
    if (fd < 0) return;
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, static_cast<int>(kWaitLimit.count()));
  }

 private:
  std::function<int()> line_handle_;
  const bool any_thread_;
  const std::thread::id line_thread_ = std::this_thread::get_id();
};

// The handle of a serial line's open port; -1 when it is not open or the
// line is no serial line. On the line's own thread, or while it does not run.
inline int32_t ComHandleOf(const polling::Line* line) {
  const auto* serial = dynamic_cast<const polling::SerialLine*>(line);
  return serial != nullptr ? serial->Handle() : -1;
}
inline int32_t ComHandleOf(const polling::TOpros_device& line) {
  return ComHandleOf(line.line());
}

// Real time, with AnswerArrives. Installed for the lifetime of the object,
// before any thread of the code under test starts.
class AnswerArrivesClock final : public platform::MonotonicClock {
 public:
  explicit AnswerArrivesClock(
      std::function<int()> line_handle,
      AnswerArrives::LineThread line_thread = AnswerArrives::LineThread::kMaker)
      : answers_(std::move(line_handle), line_thread) {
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
