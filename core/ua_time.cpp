/*
 * Turns a local calendar date-time into OPC UA ticks: days since 1970 from std::chrono plus the
 * time of day in seconds, less the UTC offset, scaled to 100-ns ticks with the milliseconds added,
 * then shifted by the 1970 epoch constant.
 */
#include "core/ua_time.h"

#include <chrono>

namespace core {

namespace {

constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kTicksPerMillisecond = 10000;
constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kSecondsPerHour = 3600;
constexpr int64_t kSecondsPerMinute = 60;

}  // namespace

int64_t DateTimeToUATime(const platform::DateTime& local, int64_t utc_offset_seconds) {
  using namespace std::chrono;
  const sys_days day = year_month_day{year{local.year}, month{static_cast<unsigned>(local.month)},
                                      std::chrono::day{static_cast<unsigned>(local.day)}};
  const int64_t local_seconds =
      static_cast<int64_t>(day.time_since_epoch().count()) * kSecondsPerDay +
      local.hour * kSecondsPerHour + local.minute * kSecondsPerMinute + local.second;
  // An offset east of UTC is subtracted: local 03:00 at offset 10800 gives 00:00 UTC.
  const int64_t utc_seconds = local_seconds - utc_offset_seconds;
  return utc_seconds * kTicksPerSecond + local.millisecond * kTicksPerMillisecond + kUaTimeAt1970;
}

int64_t DateTimeToUATime(const platform::DateTime& local) {
  return DateTimeToUATime(local, platform::CurrentUtcOffsetSeconds());
}

}  // namespace core
