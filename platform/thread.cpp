#include "platform/thread.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "platform/errors.h"

namespace platform {

namespace {

// The threads a test lets be created before creation fails (-1: all).
std::atomic<int>& ThreadsAllowed() {
  static std::atomic<int> allowed{-1};
  return allowed;
}

// Whether a test's limit refuses the next thread, as pthread_create does
// under a pids limit.
bool OverTestLimit() {
  int left = ThreadsAllowed().load();
  while (left >= 0) {
    if (left == 0) return true;
    if (ThreadsAllowed().compare_exchange_weak(left, left - 1)) return false;
  }
  return false;
}

pthread_t Create(void* (*entry)(void*), void* arg, int detach_state) {
  if (OverTestLimit()) throw Error(std::string("Thread creation error: ") + std::strerror(EAGAIN));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, Thread::kStackSize);
  pthread_attr_setdetachstate(&attr, detach_state);
  pthread_t id;
  const int rc = pthread_create(&id, &attr, entry, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw Error(std::string("Thread creation error: ") + std::strerror(rc));
  return id;
}

class FunctionThread final : public Thread {
 public:
  explicit FunctionThread(std::function<void()> body) : body_(std::move(body)) {}

 protected:
  void Execute() override { body_(); }

 private:
  std::function<void()> body_;
};

}  // namespace

void ThreadCount::Add() {
  std::lock_guard lock(mutex_);
  ++live_;
}

void ThreadCount::Done() {
  // Notified under the lock: a waiter that sees the count reach zero may free
  // the count as soon as it has the lock again.
  std::lock_guard lock(mutex_);
  if (--live_ == 0) none_.notify_all();
}

bool ThreadCount::WaitNone(int64_t timeout_ms) {
  std::unique_lock lock(mutex_);
  return none_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return live_ == 0; });
}

int ThreadCount::Live() const {
  std::lock_guard lock(mutex_);
  return live_;
}

void Thread::Start(bool free_on_terminate, ThreadCount* count) {
  free_on_terminate_ = free_on_terminate;
  count_ = count;
  if (count != nullptr) count->Add();
  try {
    Create(&Thread::Trampoline, this, PTHREAD_CREATE_DETACHED);
  } catch (...) {
    if (count != nullptr) count->Done();
    throw;
  }
}

void* Thread::Trampoline(void* self) {
  auto* thread = static_cast<Thread*>(self);
  try {
    thread->Execute();
  } catch (...) {
    // A failure that escapes a worker's loop ends that thread only.
  }
  ThreadCount* const count = thread->count_;
  if (thread->free_on_terminate_) {
    delete thread;
  } else {
    thread->finished_.store(true);
  }
  if (count != nullptr) count->Done();
  return nullptr;
}

void Thread::RunToEnd() {
  free_on_terminate_ = false;
  count_ = nullptr;
  const pthread_t id = Create(&Thread::Trampoline, this, PTHREAD_CREATE_JOINABLE);
  pthread_join(id, nullptr);
}

JoinedThread::JoinedThread(std::function<void()> body)
    : body_(std::make_unique<std::function<void()>>(std::move(body))) {
  id_ = Create(&JoinedThread::Run, body_.get(), PTHREAD_CREATE_JOINABLE);
}

JoinedThread::~JoinedThread() {
  Join();
}

void JoinedThread::Join() {
  if (joined_) return;
  joined_ = true;
  pthread_join(id_, nullptr);
}

void* JoinedThread::Run(void* body) {
  try {
    (*static_cast<std::function<void()>*>(body))();
  } catch (...) {
    // The body reports its own failures; none leaves the thread.
  }
  return nullptr;
}

void FailThreadsAfter(int allowed) {
  ThreadsAllowed().store(allowed);
}

void StartDetached(std::function<void()> body) {
  auto thread = std::make_unique<FunctionThread>(std::move(body));
  thread->Start(true);
  thread.release();  // owned by the running thread from here on
}

}  // namespace platform
