#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace platform {

// How long a stop waits for the threads it has told to end before it goes on
// without them. A thread that is still running then reaches only objects
// that are never destroyed.
inline constexpr int64_t kThreadStopWaitMs = 10000;

// The running threads of one owner, so that the owner's stop can wait until
// they have left what they share with it. The count itself must outlive every
// thread it counts: it lives in state the threads share, or is never
// destroyed.
class ThreadCount {
 public:
  // Before the thread is made.
  void Add();
  // The thread's last touch of anything it shares with its owner.
  void Done();
  // Waits, on the real clock, until no counted thread runs; false when
  // timeout_ms passed first.
  bool WaitNone(int64_t timeout_ms);
  int Live() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable none_;
  int live_ = 0;
};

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
  // When count is given, the thread is counted in it until it has ended (and
  // freed itself). Throws platform::Error when the thread cannot be created.
  void Start(bool free_on_terminate = true, ThreadCount* count = nullptr);

  // Runs Execute on a new thread with the same stack size and returns once
  // that thread has ended and been joined: afterwards the process has no
  // trace of it, so a fork right after finds a single-threaded process.
  // Throws platform::Error when the thread cannot be created.
  void RunToEnd();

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
  ThreadCount* count_ = nullptr;
};

// Runs a function on a detached worker thread with the service's stack size.
void StartDetached(std::function<void()> body);

// A thread its owner joins: it runs body with the service's stack size from
// the constructor on, and Join or the destructor waits until it has ended.
// Throws platform::Error when the thread cannot be created.
class JoinedThread {
 public:
  explicit JoinedThread(std::function<void()> body);
  ~JoinedThread();
  JoinedThread(const JoinedThread&) = delete;
  JoinedThread& operator=(const JoinedThread&) = delete;
  void Join();

 private:
  static void* Run(void* body);
  std::unique_ptr<std::function<void()>> body_;
  pthread_t id_{};
  bool joined_ = false;
};

// For tests only, in a process of their own: from now on the first `allowed`
// threads are created and every one after fails, as under a limit of the
// process's threads (which root may pass); -1 lifts it.
void FailThreadsAfter(int allowed);

}  // namespace platform
