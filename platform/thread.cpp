#include "platform/thread.h"

#include <pthread.h>

#include <cstring>
#include <memory>

#include "platform/errors.h"

namespace platform {

namespace {

void CreateDetached(void* (*entry)(void*), void* arg) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, Thread::kStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t id;
  const int rc = pthread_create(&id, &attr, entry, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw Error(std::string("Thread creation error: ") + std::strerror(rc));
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

void Thread::Start(bool free_on_terminate) {
  free_on_terminate_ = free_on_terminate;
  CreateDetached(&Thread::Trampoline, this);
}

void* Thread::Trampoline(void* self) {
  auto* thread = static_cast<Thread*>(self);
  try {
    thread->Execute();
  } catch (...) {
    // A failure that escapes a worker's loop ends that thread only.
  }
  if (thread->free_on_terminate_) {
    delete thread;
  } else {
    thread->finished_.store(true);
  }
  return nullptr;
}

void StartDetached(std::function<void()> body) {
  auto thread = std::make_unique<FunctionThread>(std::move(body));
  thread->Start(true);
  thread.release();  // owned by the running thread from here on
}

}  // namespace platform
