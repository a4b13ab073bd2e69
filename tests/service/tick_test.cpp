/*
 * Tests the service's periodic tick. ArchiveLineDue decides from unit, period and wall time
 * whether an archive line is due. The Tick fixture swaps the global Steps() hooks for counters, so
 * ServiceTickStep and ServiceTickOnce can be driven second by second with a fake clock.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/globals.h"
#include "platform/cp1251.h"
#include "service/service.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

using core::ArchivePeriod;
using core::ArchivePeriodUnit;
using service::ArchiveEnabled;
using service::ArchiveLineDue;
using service::ServiceSteps;
using service::ServiceTickOnce;
using service::ServiceTickStep;
using service::Steps;

namespace {

TEST(ArchiveLineDue, Table) {
  struct Case {
    int32_t unit, period;
    int h, m, s;
    bool due;
  };
  // Unit 0 is seconds, 1 is minutes and 2 is hours. For example, 10:07:45 with period 15 is due
  // because 45 % 15 == 0.
  const Case cases[] = {
      // seconds: every second divisible by the period
      {0, 15, 10, 7, 0, true},
      {0, 15, 10, 7, 15, true},
      {0, 15, 10, 7, 45, true},
      {0, 15, 10, 7, 44, false},
      {0, 1, 3, 3, 3, true},
      // minutes: second 0 of a minute divisible by the period
      {1, 5, 10, 10, 0, true},
      {1, 5, 10, 10, 1, false},
      {1, 5, 10, 11, 0, false},
      {1, 1, 0, 59, 0, true},
      // hours: 00:00 of an hour divisible by the period
      {2, 2, 4, 0, 0, true},
      {2, 2, 5, 0, 0, false},
      {2, 2, 4, 1, 0, false},
      {2, 2, 4, 0, 1, false},
      {2, 24, 0, 0, 0, true},
      // any other unit writes nothing
      {3, 1, 0, 0, 0, false},
      {-1, 1, 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ArchiveLineDue(c.unit, c.period, c.h, c.m, c.s), c.due)
        << c.unit << " " << c.period << " " << c.h << ":" << c.m << ":" << c.s;
  }
}

class Tick : public ::testing::Test {
 protected:
  // Steps() is process-wide, so the constructor saves it and the destructor restores it, leaving
  // the other tests' hooks untouched.
  Tick() {
    saved_ = Steps();
    Steps() = ServiceSteps{};
    Steps().ScanAlarms = [this] {
      ++scans_;
      if (fail_scan_) throw std::runtime_error("disk full");
    };
    Steps().WriteArchiveLine = [this] { ++archive_lines_; };
    // This hook always throws, to show that a failing write-queue step neither stops the tick nor
    // reaches the log.
    Steps().TakeNextModbusWrite = [this] {
      ++queue_steps_;
      throw std::runtime_error("ignored");
    };
  }
  ~Tick() override { Steps() = saved_; }

  testing_support::ProgramDirFixture program_;
  testing_support::FakeClock clock_{{2026, 12, 14, 10, 0, 0, 0}};
  ServiceSteps saved_;
  int scans_ = 0, archive_lines_ = 0, queue_steps_ = 0;
  bool fail_scan_ = false;
};

TEST_F(Tick, ArchivePeriodZeroBecomesTenAndLinesFollowTheClock) {
  ArchiveEnabled = true;
  ArchivePeriodUnit = 0;
  ArchivePeriod = 0;
  for (int second = 0; second < 60; ++second) {
    clock_.Set({2026, 12, 14, 10, 0, second, 3});
    ServiceTickStep();
  }
  // Period 0 is replaced by 10 and written back, so seconds 0, 10, …, 50 give 6 lines.
  EXPECT_EQ(ArchivePeriod.load(), 10);
  EXPECT_EQ(archive_lines_, 6);
  EXPECT_EQ(scans_, 60);
}

TEST_F(Tick, NoArchiveWithoutArchivedVariablesButAlarmsStillScanned) {
  ArchiveEnabled = false;
  ArchivePeriodUnit = 0;
  ArchivePeriod = 1;
  ServiceTickStep();
  EXPECT_EQ(archive_lines_, 0);
  EXPECT_EQ(scans_, 1);
}

TEST_F(Tick, AFailingStepIsLoggedAndTheNextTickRuns) {
  ArchiveEnabled = true;
  ArchivePeriod = 1;
  fail_scan_ = true;
  ServiceTickOnce();
  fail_scan_ = false;
  ServiceTickOnce();
  EXPECT_EQ(queue_steps_, 2);  // the failing scan kept no tick from serving the write queue
  EXPECT_EQ(scans_, 2);
  EXPECT_EQ(archive_lines_, 1);
  // Only the scan's error is logged, stamped from the fake clock as day-month-year.
  EXPECT_EQ(program_.dir().Read("log_service.txt"),
            "14-12-26 10:00:00 " + "Ошибка ServiceTickStep disk full"_w + "\n");
}

}  // namespace
