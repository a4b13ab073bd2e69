// Threads that their owner joins, and a pool of them that has every thread
// it asks for or none.
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "platform/errors.h"
#include "platform/worker_pool.h"
#include "tests/support/wait.h"

namespace {

size_t ThreadsOfThisProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// While it lives, threads after the first `allowed` cannot be made.
class ThreadsLimited {
 public:
  explicit ThreadsLimited(int allowed) { platform::FailThreadsAfter(allowed); }
  ~ThreadsLimited() { platform::FailThreadsAfter(-1); }
  ThreadsLimited(const ThreadsLimited&) = delete;
  ThreadsLimited& operator=(const ThreadsLimited&) = delete;
};

TEST(JoinedThread, RunsItsBodyAndIsJoinedByItsOwner) {
  std::atomic<int> runs{0};
  {
    platform::JoinedThread thread([&] { ++runs; });
    thread.Join();
    EXPECT_EQ(runs.load(), 1);
  }
  // A failure in the body ends that thread only.
  platform::JoinedThread failing([] { throw std::runtime_error("boom"); });
  failing.Join();
}

// A pool that cannot have all its threads (a limit on the process's
// threads) throws, having joined those it made; the limit lifted, a pool is
// made whole and runs what is posted to it.
TEST(WorkerPool, HasEveryThreadOrNone) {
  // A sanitizer's own thread, which it starts with the first thread made.
  platform::JoinedThread([] {}).Join();
  const size_t before = ThreadsOfThisProcess();
  for (const int allowed : {0, 2}) {
    SCOPED_TRACE(allowed);
    ThreadsLimited limit(allowed);
    EXPECT_THROW(platform::WorkerPool pool(4), platform::Error);
    EXPECT_THROW(platform::JoinedThread([] {}), platform::Error);
    EXPECT_TRUE(testing_support::WaitUntil([&] { return ThreadsOfThisProcess() == before; }));
  }
  std::atomic<int> done{0};
  {
    platform::WorkerPool pool(4);
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(pool.Post([&] { ++done; }));
    pool.Shutdown();
    EXPECT_FALSE(pool.Post([&] { ++done; }));
  }
  EXPECT_EQ(done.load(), 8);
}

}  // namespace
