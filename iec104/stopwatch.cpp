/*
 * Implements the link's monotonic millisecond stopwatch and its byte counter. Start records the
 * current monotonic time. Elapsed measures from that start, clamped to 0..INT32_MAX, and reports
 * kNeverStartedMs when no start was ever recorded. CheckExpire compares the elapsed time with a
 * timeout, then either restarts or only drops the active flag.
 */
#include "iec104/stopwatch.h"

#include <algorithm>
#include <limits>

#include "platform/clock.h"

namespace iec104 {

TTimeChecker::TTimeChecker(bool start) {
  if (start) {
    Start();
  } else {
    Clear();
  }
}

void TTimeChecker::Start() {
  StartAt(platform::MonotonicMs());
}

void TTimeChecker::StartAt(int64_t monotonic_ms) {
  start_ms_ = monotonic_ms;
  active_ = true;
}

int32_t TTimeChecker::Elapsed(int64_t& now) const {
  now = platform::MonotonicMs();
  if (!start_ms_) return kNeverStartedMs;
  const int64_t elapsed =
      std::clamp<int64_t>(now - *start_ms_, 0, std::numeric_limits<int32_t>::max());
  return static_cast<int32_t>(elapsed);
}

int32_t TTimeChecker::Elapsed() const {
  int64_t now = 0;
  return Elapsed(now);
}

bool TTimeChecker::CheckExpire(int32_t timeout_ms, bool restart) {
  int64_t now = 0;
  const bool expired = Elapsed(now) > timeout_ms;
  if (expired) {
    if (restart) {
      // Restarting at the instant just measured, instead of reading the clock again, means the
      // next period loses none of the time between the two reads.
      StartAt(now);
    } else {
      Clear();
    }
  }
  return expired;
}

void TTraceTraffic::Add(int32_t n) {
  // The counter wraps like the 32-bit word it is; nobody reads a rate from it.
  count_ = static_cast<int32_t>(static_cast<uint32_t>(count_) + static_cast<uint32_t>(n));
}

}  // namespace iec104
