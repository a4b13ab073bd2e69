/*
 * Tests the service log and its helpers. WriteLog appends one line per call to log_service.txt in
 * the program directory, stamped from the clock, and must survive both a missing directory and
 * many threads at once. call_external_prog runs a shell command, returns its exit status and
 * replaces the output vector with the command's standard output lines. LogRepeatLimiter lets the
 * first line of a key through and folds that key's repeats of the next kPeriodMs into one summary
 * line. LogFailureLimited and LogDueRepeatSummaries apply the shared limiter returned by
 * ServiceLogRepeats to the service log, so tests that use it reset it before and after.
 */
#include "core/service_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <signal.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/globals.h"
#include "platform/cp1251.h"
#include "platform/process.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

using core::call_external_prog;
using core::kServiceLogName;
using core::LogDueRepeatSummaries;
using core::LogFailureLimited;
using core::LogRepeatLimiter;
using core::RepeatSummaryLine;
using core::ServiceLogRepeats;
using core::SetProgramPaths;
using core::WriteLog;

namespace {

using ::testing::ElementsAre;

// Each test gets its own program directory, and the log is read back from there as
// log_service.txt.
class ServiceLog : public ::testing::Test {
 protected:
  testing_support::ProgramDirFixture program_;
};

TEST_F(ServiceLog, LineFormatCreatesThenAppends) {
  // The clock reads 2026-03-05 09:07:03.999. The stamp drops the milliseconds rather than rounding
  // them, writes day and month without a leading zero, and shortens the year to two digits, giving
  // "5-3-26 09:07:03".
  testing_support::FakeClock clock({2026, 3, 5, 9, 7, 3, 999});
  WriteLog("Полный запуск "_w, kServiceLogName);
  // Leading and trailing spaces of the text are kept, so this line shows two spaces after the
  // time.
  WriteLog(" End stop ", kServiceLogName);
  clock.Set({2031, 12, 24, 23, 59, 59, 0});
  // The third line is appended after the first two and carries the new clock time, so the file was
  // not rewritten.
  WriteLog("x", kServiceLogName);
  EXPECT_EQ(program_.dir().Read("log_service.txt"), "5-3-26 09:07:03 " + "Полный запуск "_w +
                                                        "\n5-3-26 09:07:03  End stop \n" +
                                                        "24-12-31 23:59:59 x\n");
}

TEST_F(ServiceLog, FailureOfTheLogIsDropped) {
  // The program paths point into a directory that does not exist, so the log cannot be opened;
  // WriteLog must swallow that failure.
  SetProgramPaths(program_.dir().File("missing/dir"));
  EXPECT_NO_THROW(WriteLog("text", kServiceLogName));
}

TEST_F(ServiceLog, ConcurrentWritersNeverMixOrLoseLines) {
  // 8 threads times 400 lines gives 3200 lines of over 100 bytes each, so interleaved or lost
  // writes would show up.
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
  // All 3200 messages differ, so a set as large as the line count means no line was lost or
  // doubled.
  EXPECT_EQ(seen.size(), lines.size());
}

TEST(CallExternalProg, StatusAndEveryOutputLine) {
  // The stale entry shows that the call replaces out rather than appending to it.
  std::vector<std::string> out{"stale"};
  // The bare echo gives an empty element, and the exit code 4 is returned as the status.
  EXPECT_EQ(call_external_prog(7, "echo one; echo; echo three; exit 4", out), 4);
  EXPECT_THAT(out, ElementsAre("one", "", "three"));
  EXPECT_EQ(call_external_prog(7, "true", out), 0);
  EXPECT_TRUE(out.empty());
  // An empty command gives -1 and leaves out empty from the call before.
  EXPECT_EQ(call_external_prog(7, "", out), -1);
}

TEST(CallExternalProg, ChildWritingMuchToStandardErrorDoesNotHangIt) {
  std::vector<std::string> out;
  // Four million bytes on standard error is far more than a pipe holds. The call still returns 0,
  // and out has only the standard output line, so standard error is not collected.
  EXPECT_EQ(call_external_prog(7, "head -c 4000000 /dev/zero >&2; echo done", out), 0);
  EXPECT_THAT(out, ElementsAre("done"));
}

TEST(CallExternalProg, PgrepOfAUniquelyNamedProcessGivesItsId) {
  testing_support::TempDir dir;
  // A name of its own per run: the process of an earlier run in this test
  // program (--gtest_repeat) may not have been reaped yet.
  static int run = 0;
  // The name has at most 14 characters, within the 15 that Linux keeps as a process name, which
  // pgrep -x compares.
  const std::string name =
      "brvpg" + std::to_string(getpid() % 100000) + "r" + std::to_string(++run % 1000);
  // The copy of sleep runs under the unique name, so pgrep can match this process only.
  std::filesystem::copy_file("/bin/sleep", dir.File(name));
  std::filesystem::permissions(dir.File(name), std::filesystem::perms::owner_all);
  std::vector<std::string> out;
  // The background child's output goes to /dev/null, so the call's read of standard output can end
  // while the child still runs; echo $! prints the child's pid as the only line.
  ASSERT_EQ(call_external_prog(7, dir.File(name) + " 30 >/dev/null 2>&1 & echo $!", out), 0);
  ASSERT_EQ(out.size(), 1u);
  const std::string pid = out[0];
  EXPECT_EQ(call_external_prog(7, "pgrep -x " + name, out), 0);
  EXPECT_THAT(out, ElementsAre(pid));
  // The sleeper is killed so it does not outlive the test.
  kill(std::stoi(pid), SIGKILL);
  // pgrep exits with 1 when nothing matches, and out is emptied.
  EXPECT_EQ(call_external_prog(7, "pgrep -x nosuchprocessname", out), 1);
  EXPECT_TRUE(out.empty());
}

// ---- Repeating lines

// The first line of a key goes through; the repeats of the next minute are
// counted into one line at the minute's end (or before the key's next line,
// whichever comes first); keys are held back apart.
TEST(LogRepeatLimiter, FirstLineThenOneCountAMinute) {
  testing_support::FakeClock clock;
  LogRepeatLimiter limiter;
  // Admit returns the lines to write now; a key's first line goes through unchanged.
  EXPECT_THAT(limiter.Admit("A ", "A 1"), ElementsAre("A 1"));
  EXPECT_THAT(limiter.Admit("B ", "B 1"), ElementsAre("B 1"));
  clock.Advance(1000);
  // Repeats inside the key's period are held back and counted.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter.Admit("A ", "A x").empty());
  // The clock now stands at kPeriodMs - 1 after "A 1", so the period is one millisecond short of
  // its end.
  clock.Advance(LogRepeatLimiter::kPeriodMs - 1001);
  EXPECT_TRUE(limiter.Admit("A ", "A x").empty());
  EXPECT_TRUE(limiter.DueSummaries().empty());
  clock.Advance(1);  // a minute after "A 1"; B had no repeats
  // 5 + 1 repeats give the count 6, due exactly kPeriodMs after A's first line. B gets no summary
  // because it had nothing held back.
  EXPECT_THAT(limiter.DueSummaries(), ElementsAre(RepeatSummaryLine("A ", 6)));
  // A summary is handed out once only.
  EXPECT_TRUE(limiter.DueSummaries().empty());
  // After the summary, the next A line starts a new period and goes through.
  EXPECT_THAT(limiter.Admit("A ", "A 2"), ElementsAre("A 2"));
  EXPECT_TRUE(limiter.Admit("A ", "A 3").empty());
  clock.Advance(LogRepeatLimiter::kPeriodMs);
  // The period ended with no DueSummaries call, so Admit itself puts the pending count of 1 ("A
  // 3") before the new line.
  EXPECT_THAT(limiter.Admit("A ", "A 4"), ElementsAre(RepeatSummaryLine("A ", 1), "A 4"));
  // B's period expired without repeats, so B's line passes alone.
  EXPECT_THAT(limiter.Admit("B ", "B 2"), ElementsAre("B 2"));
}

TEST(LogRepeatLimiter, AClockThatGoesBackEndsTheMinute) {
  testing_support::FakeClock clock;
  LogRepeatLimiter limiter;
  clock.Advance(10000);
  EXPECT_THAT(limiter.Admit("A ", "A 1"), ElementsAre("A 1"));
  EXPECT_TRUE(limiter.Admit("A ", "A 2").empty());
  testing_support::FakeClock earlier;  // starts 10 s before
  // Time going backwards closes A's period at once: the held count goes out before the new line.
  EXPECT_THAT(limiter.Admit("A ", "A 3"), ElementsAre(RepeatSummaryLine("A ", 1), "A 3"));
}

TEST(LogRepeatLimiter, SummaryWording) {
  // A key that ends in a space is joined to the count text directly, while a key without one, like
  // the second, gets a space added.
  EXPECT_EQ(RepeatSummaryLine("Ошибка Modbus Slave "_w, 1234),
            "Ошибка Modbus Slave (повторы за минуту не записаны: 1234)"_w);
  EXPECT_EQ(RepeatSummaryLine("Значение отвергнуто: Мощность"_w, 3),
            "Значение отвергнуто: Мощность (повторы за минуту не записаны: 3)"_w);
}

TEST_F(ServiceLog, ARepeatingFailureLeavesOneLineAndACount) {
  testing_support::FakeClock clock({2026, 3, 5, 9, 7, 3, 0});
  // ServiceLogRepeats is shared by the whole process, so keys held by earlier tests must not hold
  // back this line.
  ServiceLogRepeats().Reset();
  const auto failure = std::make_exception_ptr(std::runtime_error("Division by zero"));
  // The first failure is written as the key followed by the exception's text, and the other 999
  // are counted.
  for (int i = 0; i < 1000; ++i) LogFailureLimited("Ошибка Modbus Slave "_w, failure);
  // Nothing is due yet, because the period has not ended.
  LogDueRepeatSummaries();
  clock.Advance(LogRepeatLimiter::kPeriodMs);
  // One period after the first line, the count 999 is written with the later stamp, 09:08:03.
  LogDueRepeatSummaries();
  EXPECT_EQ(program_.dir().Read("log_service.txt"),
            "5-3-26 09:07:03 " + "Ошибка Modbus Slave Division by zero\n"_w + "5-3-26 09:08:03 " +
                "Ошибка Modbus Slave (повторы за минуту не записаны: 999)\n"_w);
  // The limiter is reset again so later tests start with no held keys.
  ServiceLogRepeats().Reset();
}

}  // namespace
