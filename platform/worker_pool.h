#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/thread.h"

// A fixed number of threads that run the jobs posted to them in turn: the
// request threads of an HTTP server. Every thread is made by the constructor
// or none is: a pool that cannot have them all joins those it made and
// throws.

namespace platform {

class WorkerPool {
 public:
  // Throws platform::Error when a thread cannot be created.
  explicit WorkerPool(size_t threads);
  // Shuts down if that has not been done.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False (the job dropped) once the pool shuts down.
  bool Post(std::function<void()> job);
  // Runs the jobs posted so far, then joins every thread: the owner's stop
  // waits for them. A job posted afterwards is dropped.
  void Shutdown();

 private:
  void Work();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  // Joined by Shutdown, before the pool is destroyed.
  std::vector<std::unique_ptr<JoinedThread>> threads_;
};

}  // namespace platform
