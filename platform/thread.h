#pragma once

#include <atomic>
#include <functional>
#include <string>

namespace platform {

// Worker thread of the service: created suspended, started with a 4 MB stack,
// detached, and it frees itself when Execute returns. Stopping is cooperative:
// Terminate() raises a flag that Execute polls.
class Thread {
 public:
  static constexpr size_t kStackSize = 4 * 1024 * 1024;

  Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  virtual ~Thread() = default;

  // Starts Execute on a new detached thread. When free_on_terminate is set the
  // object deletes itself after Execute; it must then have been made with new.
  // Throws platform::Error when the thread cannot be created.
  void Start(bool free_on_terminate = true);

  void Terminate() { terminated_.store(true); }
  bool Terminated() const { return terminated_.load(); }
  bool Finished() const { return finished_.load(); }

 protected:
  virtual void Execute() = 0;

 private:
  static void* Trampoline(void* self);

  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  bool free_on_terminate_ = true;
};

// Runs a function on a detached worker thread with the service's stack size.
void StartDetached(std::function<void()> body);

}  // namespace platform
