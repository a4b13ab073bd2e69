#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/thread.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

TEST(RunShell, ReturnsStatusAndWholeOutput) {
  std::string out;
  EXPECT_EQ(platform::RunShell("printf 'a\\nb\\r\\nc'; exit 3", out), 3);
  EXPECT_EQ(platform::SplitLines(out), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(RunShell, LargeOutputAndChattyStandardErrorDoNotHang) {
  std::string out;
  // 1 MB on stderr would fill an unread pipe many times over.
  const int status = platform::RunShell("head -c 1000000 /dev/zero >&2; seq 1 20000", out);
  EXPECT_EQ(status, 0);
  const auto lines = platform::SplitLines(out);
  ASSERT_EQ(lines.size(), 20000u);
  EXPECT_EQ(lines.back(), "20000");
}

class CountingThread : public platform::Thread {
 public:
  explicit CountingThread(std::atomic<int>& n) : n_(n) {}

 protected:
  void Execute() override {
    while (!Terminated()) {
      ++n_;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  std::atomic<int>& n_;
};

TEST(Thread, StopsCooperatively) {
  std::atomic<int> n{0};
  CountingThread t(n);
  t.Start(false);
  while (n.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  t.Terminate();
  while (!t.Finished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  SUCCEED();
}

}  // namespace
