#pragma once

#include <array>
#include <cstdint>

#include "platform/clock.h"

namespace iec104 {

// The seven-byte CP56Time2a time of IEC 60870-5-4: milliseconds of the minute
// (low byte first), minute, hour, day of month, month, year of the century.
// No summer-time, invalid or day-of-week bits are ever set.
using Cp56Time = std::array<uint8_t, 7>;

void DateTimeToCP56(Cp56Time& cp, const platform::DateTime& dt);
// The current local wall time as CP56Time2a.
Cp56Time Cp56Now();

}  // namespace iec104
