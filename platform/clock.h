#pragma once

#include <cstdint>

namespace platform {

// Local wall time split into its fields (journal, archive, OLE dates, logs).
struct DateTime {
  int year = 1899;
  int month = 12;
  int day = 30;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual DateTime Now() = 0;
};

class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual int64_t NowMs() = 0;
  virtual void SleepMs(int64_t ms) = 0;
};

// The clocks every module reads. Tests replace them with fakes; passing
// nullptr restores the system clocks. Not for use while threads read them.
WallClock& Wall();
MonotonicClock& Monotonic();
void SetWallClock(WallClock* clock);
void SetMonotonicClock(MonotonicClock* clock);

inline DateTime LocalNow() {
  return Wall().Now();
}
inline int64_t MonotonicMs() {
  return Monotonic().NowMs();
}
inline void SleepMs(int64_t ms) {
  Monotonic().SleepMs(ms);
}

// The system's monotonic clock and a sleep on it, whatever clock is installed:
// for bounds on real time (a thread's end, a quiet serial line, the standby's
// checks) that a test's fake clock must not stop.
int64_t SystemMonotonicMs();
void SystemSleepMs(int64_t ms);

// Microseconds since 1970-01-01 00:00:00 UTC on the system's clock (protocol
// time stamps that carry UTC themselves).
int64_t SystemUtcMicroseconds();

// The system's current offset of local time east of UTC, in seconds.
int64_t CurrentUtcOffsetSeconds();

// Sleeps on the real clock until the next whole second of wall time.
void SleepToNextSecond();

// OLE Automation date: days since 1899-12-30 as a double, the time of day as
// the fraction (negative dates keep the fraction positive, as OLE does).
double ToOleDate(const DateTime& t);
DateTime FromOleDate(double ole);

// Days in a month of the Gregorian calendar.
int DaysInMonth(int year, int month);

}  // namespace platform
