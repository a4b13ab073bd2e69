#pragma once

#include <chrono>
#include <thread>

namespace testing_support {

// Generous: CI machines are slow and busy, and a wait that holds ends early.
inline constexpr std::chrono::milliseconds kWaitLimit{20000};
inline constexpr std::chrono::milliseconds kWaitStep{10};

// Asks pred every step until it holds or limit has passed, and once more at
// the end; returns whether it came true. Real time on purpose: the code under
// test runs on its own threads, and a test may have installed a fake clock.
template <typename Pred>
bool WaitUntil(Pred&& pred, std::chrono::milliseconds limit = kWaitLimit,
               std::chrono::milliseconds step = kWaitStep) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  return static_cast<bool>(pred());
}

}  // namespace testing_support
