#pragma once

#include <cstdint>

#include "platform/clock.h"

namespace core {

// OPC UA time stamps: signed count of 100-ns intervals since 1601-01-01
// 00:00:00 UTC.
inline constexpr int64_t kUaTimeAt1970 = 116444736000000000;

// A local date-time as an OPC UA time stamp, converted to UTC with the
// system's current offset (not the offset in force at that date).
int64_t DateTimeToUATime(const platform::DateTime& local);

// The same with a given offset of local time east of UTC, in seconds.
int64_t DateTimeToUATime(const platform::DateTime& local, int64_t utc_offset_seconds);

}  // namespace core
