#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "core/globals.h"
#include "core/service_log.h"
#include "platform/clock.h"
#include "platform/cp1251.h"
#include "platform/thread.h"
#include "service/service.h"

namespace service {

using core::ArchivePeriod;
using core::ArchivePeriodUnit;
using core::kServiceLogName;
using core::WriteLog;

std::atomic<bool> ArchiveEnabled{false};

namespace {

// An archive period of 0 in the project file stands for this one.
constexpr int32_t kDefaultArchivePeriod = 10;

enum ArchiveUnit : int32_t { kSeconds = 0, kMinutes = 1, kHours = 2 };

// What the stop uses to end the ticks: a tick runs while the generation it
// was started in lasts. Never destroyed, so that a tick that outlives the
// stop's wait still finds it.
struct TickControl {
  std::mutex mutex;
  std::condition_variable stopping;
  uint64_t generation = 0;
  platform::ThreadCount threads;
};
TickControl& Ticks() {
  static TickControl& ticks = *new TickControl;
  return ticks;
}

// The 1-second service tick. Ended and waited for by the stop
// (StopServiceTick): it reaches alarms, archive and device writes.
class TTimer_emulated final : public platform::Thread {
 public:
  explicit TTimer_emulated(uint64_t generation) : generation_(generation) {}

 protected:
  void Execute() override {
    while (Running()) {
      ServiceTickOnce();
      // Sleeping to the next whole second keeps one tick in every second, so
      // no archive second is skipped by the tick's own work.
      SleepToNextSecond();
    }
  }

 private:
  bool Running() {
    std::lock_guard lock(Ticks().mutex);
    return !Terminated() && Ticks().generation == generation_;
  }
  // On the real clock, like the whole seconds of wall time it aims at; a stop
  // ends the sleep.
  void SleepToNextSecond() {
    using namespace std::chrono;
    const auto into = system_clock::now().time_since_epoch() % seconds(1);
    TickControl& t = Ticks();
    std::unique_lock lock(t.mutex);
    t.stopping.wait_for(lock, seconds(1) - into, [&] { return t.generation != generation_; });
  }

  const uint64_t generation_;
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
  TickControl& t = Ticks();
  uint64_t generation = 0;
  {
    std::lock_guard lock(t.mutex);
    generation = t.generation;
  }
  auto* tick = new TTimer_emulated(generation);  // frees itself when it ends
  tick->Start(true, &t.threads);
}

void StopServiceTick() {
  TickControl& t = Ticks();
  {
    std::lock_guard lock(t.mutex);
    ++t.generation;
  }
  t.stopping.notify_all();
  t.threads.WaitNone(platform::kThreadStopWaitMs);
}

}  // namespace service
