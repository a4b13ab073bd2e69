#pragma once

#include <cstdint>

#include "platform/clock.h"

// The times of our HTTP servers: milliseconds of the system's monotonic
// clock. These are bounds on real time, which a test's fake clock must not
// stop.

namespace web {

inline constexpr int64_t kMsPerSecond = 1000;

inline int64_t NowMs() {
  return platform::SystemMonotonicMs();
}

inline int64_t SecondsMs(int seconds) {
  return static_cast<int64_t>(seconds) * kMsPerSecond;
}

}  // namespace web
