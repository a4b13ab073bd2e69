#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/thread.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "platform/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using testing_support::WaitUntil;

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
  ASSERT_TRUE(WaitUntil([&] { return n.load() >= 3; })) << "the thread never ran";
  EXPECT_FALSE(t.Finished()) << "the thread ended before it was asked to";
  t.Terminate();
  EXPECT_TRUE(WaitUntil([&] { return t.Finished(); })) << "the thread ignored Terminate";
}

class SlowThread : public platform::Thread {
 public:
  std::atomic<bool> done{false};

 protected:
  void Execute() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    done.store(true);
  }
};

TEST(Thread, RunToEndReturnsOnlyOnceTheWorkIsDone) {
  SlowThread t;
  t.RunToEnd();
  EXPECT_TRUE(t.done.load());
  // The object was not freed by its thread and may be run again.
  t.done.store(false);
  t.RunToEnd();
  EXPECT_TRUE(t.done.load());
}

// Fields of /proc/<pid>/stat after the command name: state, parent, process
// group, session.
struct Membership {
  long group = 0;
  long session = 0;
};

Membership MembershipOf(const std::string& stat) {
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string state;
  long parent = 0;
  Membership m;
  fields >> state >> parent >> m.group >> m.session;
  return m;
}

// Mended: the standby copy stayed in the session of whoever started the
// service, so a hang-up or Ctrl-C in that terminal could end it.
TEST(SpawnDetached, ChildHasASessionAndGroupOfItsOwn) {
  testing_support::TempDir dir;
  const std::string out = dir.File("stat");
  const pid_t child = platform::SpawnDetached(
      "/bin/sh", {"-c", "cat /proc/$$/stat > " + out + ".tmp && mv " + out + ".tmp " + out});
  ASSERT_GT(child, 0);
  ASSERT_TRUE(WaitUntil([&] { return platform::FileExists(out); }));
  const Membership m = MembershipOf(dir.Read("stat"));
  EXPECT_EQ(m.session, child);
  EXPECT_EQ(m.group, child);
  EXPECT_NE(m.session, static_cast<long>(getsid(0)));
  waitpid(child, nullptr, 0);
}

}  // namespace
