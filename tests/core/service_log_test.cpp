#include "core/service_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <signal.h>

#include <filesystem>
#include <set>
#include <thread>

#include "core/globals.h"
#include "platform/cp1251.h"
#include "platform/process.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace {

using ::testing::ElementsAre;

class ServiceLog : public ::testing::Test {
 protected:
  testing_support::ProgramDirFixture program_;
};

TEST_F(ServiceLog, LineFormatCreatesThenAppends) {
  testing_support::FakeClock clock({2026, 3, 5, 9, 7, 3, 999});
  WriteLog("Полный запуск "_w, kServiceLogName);
  WriteLog(" End stop ", kServiceLogName);
  clock.Set({2031, 12, 24, 23, 59, 59, 0});
  WriteLog("x", kServiceLogName);
  EXPECT_EQ(program_.dir().Read("log_service.txt"), "5-3-26 09:07:03 " + "Полный запуск "_w +
                                                        "\n5-3-26 09:07:03  End stop \n" +
                                                        "24-12-31 23:59:59 x\n");
}

TEST_F(ServiceLog, FailureOfTheLogIsDropped) {
  SetProgramPaths(program_.dir().File("missing/dir"));
  EXPECT_NO_THROW(WriteLog("text", kServiceLogName));
}

TEST_F(ServiceLog, ConcurrentWritersNeverMixOrLoseLines) {
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        WriteLog(
            "writer " + std::to_string(t) + " line " + std::to_string(i) + std::string(100, 'x'),
            kServiceLogName);
    });
  }
  for (auto& w : writers) w.join();
  const auto lines = platform::SplitLines(program_.dir().Read("log_service.txt"));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::set<std::string> seen;
  for (const auto& line : lines) {
    const auto text = line.substr(line.find(' ', line.find(' ') + 1) + 1);
    ASSERT_TRUE(text.starts_with("writer ") && text.ends_with(std::string(100, 'x'))) << line;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), lines.size());
}

TEST(CallExternalProg, StatusAndEveryOutputLine) {
  std::vector<std::string> out{"stale"};
  EXPECT_EQ(call_external_prog(7, "echo one; echo; echo three; exit 4", out), 4);
  EXPECT_THAT(out, ElementsAre("one", "", "three"));
  EXPECT_EQ(call_external_prog(7, "true", out), 0);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(call_external_prog(7, "", out), -1);
}

TEST(CallExternalProg, ChildWritingMuchToStandardErrorDoesNotHangIt) {
  std::vector<std::string> out;
  EXPECT_EQ(call_external_prog(7, "head -c 4000000 /dev/zero >&2; echo done", out), 0);
  EXPECT_THAT(out, ElementsAre("done"));
}

TEST(CallExternalProg, PgrepOfAUniquelyNamedProcessGivesItsId) {
  testing_support::TempDir dir;
  const std::string name = "brvpg" + std::to_string(getpid() % 100000);
  std::filesystem::copy_file("/bin/sleep", dir.File(name));
  std::filesystem::permissions(dir.File(name), std::filesystem::perms::owner_all);
  std::vector<std::string> out;
  ASSERT_EQ(call_external_prog(7, dir.File(name) + " 30 >/dev/null 2>&1 & echo $!", out), 0);
  ASSERT_EQ(out.size(), 1u);
  const std::string pid = out[0];
  EXPECT_EQ(call_external_prog(7, "pgrep -x " + name, out), 0);
  EXPECT_THAT(out, ElementsAre(pid));
  kill(std::stoi(pid), SIGKILL);
  EXPECT_EQ(call_external_prog(7, "pgrep -x nosuchprocessname", out), 1);
  EXPECT_TRUE(out.empty());
}

}  // namespace
