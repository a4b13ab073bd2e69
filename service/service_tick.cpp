#include <exception>

#include "core/globals.h"
#include "core/service_log.h"
#include "platform/clock.h"
#include "platform/cp1251.h"
#include "platform/thread.h"
#include "service/service.h"

std::atomic<bool> ArchiveEnabled{false};

namespace {

// An archive period of 0 in the project file stands for this one.
constexpr int32_t kDefaultArchivePeriod = 10;

enum ArchiveUnit : int32_t { kSeconds = 0, kMinutes = 1, kHours = 2 };

// The 1-second service tick. It ends with the process.
class TTimer_emulated final : public platform::Thread {
 protected:
  void Execute() override {
    while (!Terminated()) {
      ServiceTickOnce();
      // Sleeping to the next whole second keeps one tick in every second, so
      // no archive second is skipped by the tick's own work.
      platform::SleepToNextSecond();
    }
  }
};

}  // namespace

bool ArchiveLineDue(int32_t unit, int32_t period, int hour, int minute, int second) {
  if (period == 0) return false;
  switch (unit) {
    case kSeconds:
      return second % period == 0;
    case kMinutes:
      return minute % period == 0 && second == 0;
    case kHours:
      return hour % period == 0 && minute == 0 && second == 0;
    default:
      return false;
  }
}

void ServiceTickStep() {
  const ServiceSteps& s = Steps();
  if (s.ScanAlarms) s.ScanAlarms();
  if (!ArchiveEnabled) return;
  if (ArchivePeriod == 0) ArchivePeriod = kDefaultArchivePeriod;
  const int32_t period = ArchivePeriod;
  const platform::DateTime now = platform::LocalNow();
  if (ArchiveLineDue(ArchivePeriodUnit, period, now.hour, now.minute, now.second) &&
      s.WriteArchiveLine)
    s.WriteArchiveLine();
}

void ServiceTickOnce() {
  const ServiceSteps& s = Steps();
  try {
    if (s.TakeNextModbusWrite) s.TakeNextModbusWrite();
  } catch (...) {
    // The write-queue step drops its own failures.
  }
  try {
    ServiceTickStep();
  } catch (const std::exception& e) {
    WriteLog("Ошибка ServiceTickStep "_w + e.what(), kServiceLogName);
  } catch (...) {
    WriteLog("Ошибка ServiceTickStep "_w, kServiceLogName);
  }
}

void StartServiceTick() {
  auto* tick = new TTimer_emulated();  // frees itself when it ends
  tick->Start(true);
}
