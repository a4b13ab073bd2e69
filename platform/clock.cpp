/*
 * Provides the process clocks, plus conversions between civil dates and OLE dates. The wall clock
 * reads CLOCK_REALTIME, adds the local UTC offset (cached per minute), and splits the result into
 * a civil date and time through a day-count conversion. Wall() and Monotonic() return whichever
 * clock is installed through atomic pointers, defaulting to system clocks held in never-destroyed
 * storage. SystemMonotonicMs and SystemSleepMs always use the system monotonic clock, even when
 * another one is installed.
 */
#include "platform/clock.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>

namespace platform {

namespace {

// Declared here because SystemWallClock uses it before its definition below.
void CivilFromDays(int64_t z, int& y, int& m, int& d);

constexpr int64_t kSecondsPerMinute = 60;
constexpr int64_t kSecondsPerDay = 86400;

// Reading the offset through localtime_r takes glibc's process-wide time-zone
// lock, which every thread that stamps a value would queue on. Offsets change
// only at whole UTC minutes, so the offset is read once per minute and kept as
// minute and offset packed into one word (no reader pairs a minute with
// another minute's offset).
constexpr int kOffsetBits = 21;
// The bias keeps the packed offset non-negative; for example, an offset of +3600 s is stored as
// 3600 + 1048576.
constexpr int64_t kOffsetBias = int64_t{1} << (kOffsetBits - 1);  // offsets lie within +-14 h
constexpr int64_t kOffsetMask = (int64_t{1} << kOffsetBits) - 1;
// -1 means empty. Every stored word is non-negative, since only minutes of 0 or more are cached.
std::atomic<int64_t> g_offset_cache{-1};

int64_t UtcOffsetAt(time_t now) {
  const int64_t minute = static_cast<int64_t>(now) / kSecondsPerMinute;
  const int64_t cached = g_offset_cache.load(std::memory_order_relaxed);
  if (cached >= 0 && (cached >> kOffsetBits) == minute) return (cached & kOffsetMask) - kOffsetBias;
  tm local{};
  localtime_r(&now, &local);
  const int64_t offset = local.tm_gmtoff;
  // Minutes before 1970 are not cached, because their packed word would be negative and would read
  // as empty.
  if (minute >= 0) {
    g_offset_cache.store((minute << kOffsetBits) | (offset + kOffsetBias),
                         std::memory_order_relaxed);
  }
  return offset;
}

class SystemWallClock final : public WallClock {
 public:
  DateTime Now() override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const int64_t local = static_cast<int64_t>(ts.tv_sec) + UtcOffsetAt(ts.tv_sec);
    int64_t days = local / kSecondsPerDay;
    int64_t seconds = local % kSecondsPerDay;
    // Division truncates toward zero, so local times before 1970 need this step. For example,
    // local -1 gives days 0 and seconds -1, which becomes day -1 and 86399 s, that is 1969-12-31
    // 23:59:59.
    if (seconds < 0) {
      seconds += kSecondsPerDay;
      --days;
    }
    DateTime t;
    CivilFromDays(days, t.year, t.month, t.day);
    t.hour = static_cast<int>(seconds / 3600);
    t.minute = static_cast<int>(seconds / 60 % 60);
    t.second = static_cast<int>(seconds % 60);
    t.millisecond = static_cast<int>(ts.tv_nsec / 1000000);
    return t;
  }
};

class SystemMonotonicClock final : public MonotonicClock {
 public:
  int64_t NowMs() override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }
  void SleepMs(int64_t ms) override {
    // Zero or negative durations return at once.
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
};

// Holds an object that is never destroyed: threads read the clocks until the
// process ends. Constant-initialised, so the clocks are there before any
// other initialiser runs.
template <typename T>
union Immortal {
  constexpr Immortal() : value() {}
  ~Immortal() {}
  T value;
};

constinit Immortal<SystemWallClock> g_system_wall;
constinit Immortal<SystemMonotonicClock> g_system_monotonic;
// Installing a clock only swaps these pointers, so the caller must keep that clock alive while it
// is installed.
std::atomic<WallClock*> g_wall{&g_system_wall.value};
std::atomic<MonotonicClock*> g_monotonic{&g_system_monotonic.value};

constexpr double kMsPerDay = 86400000.0;

// Days from 1970-01-01 to y-m-d (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day falls at the end of the year. For example,
  // 1970-01-01 becomes year 1969, month index 10, day of year 306, and yields 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  // An era is a 400-year Gregorian cycle of 146097 days. The shift by 719468 makes day 0 fall on a
  // 1 March at the start of an era.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
}

// Day 0 of OLE dates, counted from 1970; this equals -25569.
const int64_t kOleEpochDays = DaysFromCivil(1899, 12, 30);

}  // namespace

int64_t SystemMonotonicMs() {
  return g_system_monotonic.value.NowMs();
}

void SystemSleepMs(int64_t ms) {
  g_system_monotonic.value.SleepMs(ms);
}

int64_t SystemUtcMicroseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t CurrentUtcOffsetSeconds() {
  return UtcOffsetAt(std::time(nullptr));
}

WallClock& Wall() {
  return *g_wall.load();
}
MonotonicClock& Monotonic() {
  return *g_monotonic.load();
}
void SetWallClock(WallClock* clock) {
  // A null pointer restores the system clock.
  g_wall.store(clock ? clock : &g_system_wall.value);
}
void SetMonotonicClock(MonotonicClock* clock) {
  g_monotonic.store(clock ? clock : &g_system_monotonic.value);
}

void SleepToNextSecond() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Always between 1 ns and one full second.
  const long remaining_ns = 1000000000L - ts.tv_nsec;
  std::this_thread::sleep_for(std::chrono::nanoseconds(remaining_ns));
}

double ToOleDate(const DateTime& t) {
  const int64_t days =
      DaysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) -
      kOleEpochDays;
  const double fraction = ((t.hour * 60.0 + t.minute) * 60.0 + t.second) * 1000.0 + t.millisecond;
  const double frac_days = fraction / kMsPerDay;
  // For days before the OLE epoch, the time of day still counts forward, so it is subtracted. For
  // example, 1899-12-29 06:00 gives days -1 and 0.25, which is -1.25.
  return days >= 0 ? static_cast<double>(days) + frac_days : static_cast<double>(days) - frac_days;
}

DateTime FromOleDate(double ole) {
  const double whole = std::trunc(ole);
  double frac = std::fabs(ole - whole);
  // Rounding can reach a full day. For example, a fraction just below 1 rounds to 86400000 ms,
  // which rolls over into the next day at 00:00.
  auto ms = static_cast<int64_t>(std::llround(frac * kMsPerDay));
  auto days = static_cast<int64_t>(whole);
  if (ms >= static_cast<int64_t>(kMsPerDay)) {
    ms -= static_cast<int64_t>(kMsPerDay);
    days += ole >= 0 ? 1 : -1;
  }
  DateTime t;
  CivilFromDays(days + kOleEpochDays, t.year, t.month, t.day);
  t.millisecond = static_cast<int>(ms % 1000);
  const int64_t secs = ms / 1000;
  t.second = static_cast<int>(secs % 60);
  t.minute = static_cast<int>(secs / 60 % 60);
  t.hour = static_cast<int>(secs / 3600);
  return t;
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Leap years follow the Gregorian rule: 1900 is not a leap year, 2000 is. The month must lie
  // from 1 to 12 to index the table.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace platform
