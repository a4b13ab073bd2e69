/*
 * Runs posted jobs on a fixed set of threads that share one mutex-guarded queue. Post appends a
 * job and wakes one thread unless stopping. Shutdown sets the flag, wakes every thread and joins
 * them. Shutdown can run twice, from the constructor's failure path and the destructor, because
 * the cleared thread list makes the second join loop empty.
 */
#include "platform/worker_pool.h"

namespace platform {

WorkerPool::WorkerPool(size_t threads) {
  threads_.reserve(threads);
  try {
    for (size_t i = 0; i < threads; ++i)
      threads_.push_back(std::make_unique<JoinedThread>([this] { Work(); }));
  } catch (...) {
    Shutdown();
    throw;
  }
}

WorkerPool::~WorkerPool() {
  Shutdown();
}

bool WorkerPool::Post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
  return true;
}

void WorkerPool::Shutdown() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) t->Join();
  threads_.clear();
}

void WorkerPool::Work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // The queue is empty here only once stopping_ is set, so every queued job runs before a
      // thread exits.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      job();
    } catch (...) {
      // A job that fails ends itself only; the thread takes the next.
    }
  }
}

}  // namespace platform
