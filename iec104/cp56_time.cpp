/*
 * Encodes a local date-time into the seven CP56Time2a octets. Any date-time with a field out of
 * range is replaced by one fixed value, so no octet gets a value its field cannot hold.
 */
#include "iec104/cp56_time.h"

namespace iec104 {

namespace {

// The time's first two octets count the milliseconds of the minute.
constexpr int kCp56MsPerSecond = 1000;
constexpr int kYearsPerCentury = 100;
// A date-time that cannot be decoded is sent as 1900-04-03 00:00:00.000.
constexpr Cp56Time kUndecodable = {0x00, 0x00, 0x00, 0x00, 0x03, 0x04, 0x00};

// The day is checked against the month's length, so a 31st in a 30-day month counts as
// undecodable.
bool Decodable(const platform::DateTime& t) {
  return t.year >= 1 && t.year <= 9999 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
         t.day <= platform::DaysInMonth(t.year, t.month) && t.hour >= 0 && t.hour <= 23 &&
         t.minute >= 0 && t.minute <= 59 && t.second >= 0 && t.second <= 59 && t.millisecond >= 0 &&
         t.millisecond <= 999;
}

}  // namespace

void DateTimeToCP56(Cp56Time& cp, const platform::DateTime& dt) {
  if (!Decodable(dt)) {
    cp = kUndecodable;
    return;
  }
  // Seconds and milliseconds form one count of at most 59999, which fits two octets: 12 s 345 ms
  // gives 12345, sent as 0x39 then 0x30.
  const int ms = dt.second * kCp56MsPerSecond + dt.millisecond;
  cp[0] = static_cast<uint8_t>(ms & 0xFF);
  cp[1] = static_cast<uint8_t>(ms >> 8);
  cp[2] = static_cast<uint8_t>(dt.minute);
  cp[3] = static_cast<uint8_t>(dt.hour);
  cp[4] = static_cast<uint8_t>(dt.day);
  cp[5] = static_cast<uint8_t>(dt.month);
  cp[6] = static_cast<uint8_t>(dt.year % kYearsPerCentury);
}

Cp56Time Cp56Now() {
  Cp56Time cp{};
  DateTimeToCP56(cp, platform::LocalNow());
  return cp;
}

}  // namespace iec104
