// Starts the real program entry (built with its program directory inside the
// build tree), sees the daemon and its standby copy, kills the daemon and sees
// the standby take over and launch the next standby.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/cp1251.h"
#include "platform/files.h"
#include "platform/number_text.h"
#include "platform/process.h"
#include "service/standby.h"
#include "tests/support/text.h"
#include "tests/support/wait.h"

using service::ReadProcessFacts;

namespace {

using testing_support::WaitUntil;

const std::string kRoot = BROVANE_IT_ROOT;
const std::string kName = BROVANE_IT_NAME;

struct Pair {
  pid_t service = 0;
  pid_t standby = 0;
};

std::vector<pid_t> ProcessesOfName() {
  std::string out;
  platform::RunShell("pgrep -x " + kName, out);
  std::vector<pid_t> pids;
  for (const auto& line : platform::SplitLines(out))
    if (const auto pid = platform::ParseInteger(line)) pids.push_back(static_cast<pid_t>(*pid));
  return pids;
}

// Exactly one service and one standby copy, or nothing.
std::optional<Pair> CurrentPair() {
  const auto pids = ProcessesOfName();
  if (pids.size() != 2) return std::nullopt;
  Pair pair;
  for (const pid_t pid : pids) {
    const auto facts = ReadProcessFacts(pid);
    if (!facts) return std::nullopt;
    (facts->standby ? pair.standby : pair.service) = pid;
  }
  if (pair.service == 0 || pair.standby == 0) return std::nullopt;
  return pair;
}

int CountInLog(const std::string& text) {
  const auto log = platform::ReadWholeFile(kRoot + "/log_service.txt").value_or("");
  int n = 0;
  for (size_t pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) ++n;
  return n;
}

// Whether the process maps a file whose name holds the text.
bool Maps(pid_t pid, const std::string& text) {
  const auto maps = platform::ReadWholeFile("/proc/" + std::to_string(pid) + "/maps");
  return maps && testing_support::Has(*maps, text);
}

void KillAll() {
  std::string out;
  platform::RunShell("pkill -KILL -x " + kName, out);
  WaitUntil([] { return ProcessesOfName().empty(); }, std::chrono::seconds(10));
}

class EntryIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    KillAll();
    std::filesystem::remove(kRoot + "/log_service.txt");
  }
  void TearDown() override { KillAll(); }
};

TEST_F(EntryIntegration, DaemonAndStandbyThenTakeOverAfterKill) {
  std::string out;
  // The standby copy inherits standard output; send it to a file so that the
  // shell does not wait for it.
  ASSERT_EQ(platform::RunShell(kRoot + "/" + kName + " >" + kRoot + "/first.out 2>&1", out), 0);
  const std::string full_start = "Полный запуск "_w;

  std::optional<Pair> first;
  ASSERT_TRUE(
      WaitUntil([&] { return (first = CurrentPair()).has_value() && CountInLog(full_start) == 1; },
                std::chrono::seconds(30)))
      << "processes: " << ProcessesOfName().size() << ", starts: " << CountInLog(full_start);
  const auto printed = platform::ReadWholeFile(kRoot + "/first.out").value_or("");
  EXPECT_NE(printed.find("watchdog thread Execute\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("thread  end\n"), std::string::npos) << printed;
  // Only the service loads the service; the waiting standby copy stays
  // small. Neither needs an HTTP library: the sites' servers are our own.
  EXPECT_TRUE(Maps(first->service, "libbrovane-service.so"));
  EXPECT_FALSE(Maps(first->service, "libcpp-httplib"));
  EXPECT_FALSE(Maps(first->standby, "libbrovane-service.so"));
  EXPECT_FALSE(Maps(first->standby, "libcpp-httplib"));

  ASSERT_EQ(kill(first->service, SIGKILL), 0);

  // The old standby becomes the service and launches a new standby copy.
  std::optional<Pair> second;
  ASSERT_TRUE(WaitUntil(
      [&] {
        second = CurrentPair();
        return second && second->standby != first->standby && CountInLog(full_start) == 2;
      },
      std::chrono::seconds(40)))
      << "processes: " << ProcessesOfName().size() << ", starts: " << CountInLog(full_start);
  EXPECT_NE(second->service, first->service);

  // The pair stays a pair: the new standby does not take the new service for
  // a younger standby and start a second service.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_EQ(ProcessesOfName().size(), 2u);
  EXPECT_EQ(CountInLog(full_start), 2);
}

}  // namespace
