#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "polling/device_tables.h"

// What a polling thread keeps about its devices and about the group it
// polls: the parts of its state that the decoder and the tests read.

namespace polling {

// Values of one group exchange handed to the decoder: entries 1..128, of
// which an exchange fills at most the first 125.
inline constexpr int32_t kResultsSize = 128;
inline constexpr int32_t kResultsFilled = 125;

// Failure state of one device of a line.
// Times are on the monotonic clock: a wall clock set back must neither keep
// a failed device aside nor hold back a relay's clock setting.
struct TAlarms {
  bool Alarm = false;           // the device's last group exchange failed
  std::optional<int64_t> Time;  // monotonic ms of that exchange; none before the first
};

// The devices of one line, copied from ModBus_dev when the line was made.
// The per-device arrays hold entries 1..DeviceCount.
struct LineDevices {
  int32_t DeviceCount = 0;
  std::vector<TModBus_dev> ModBus_dev_Thread = std::vector<TModBus_dev>(1);
  std::vector<TAlarms> DevAlarms = std::vector<TAlarms>(3);
  std::vector<uint16_t> CycleCounters = std::vector<uint16_t>(3);

  // Device n of the line, or nullptr beyond them.
  TModBus_dev* Device(int32_t n) {
    if (n < 1 || n > DeviceCount || static_cast<size_t>(n) >= ModBus_dev_Thread.size())
      return nullptr;
    return &ModBus_dev_Thread[static_cast<size_t>(n)];
  }
  // True when one of the line's devices is device number dev of ModBus_dev.
  bool Serves(int32_t dev) const {
    for (int32_t i = 1; i <= DeviceCount; ++i)
      if (ModBus_dev_Thread[static_cast<size_t>(i)].DevNumber == dev) return true;
    return false;
  }
};

// The device and group being polled, and the result of its last exchange
// for the hand-over to the variables.
struct PollState {
  int32_t Tek_nom = 1;  // the device being polled or written
  int32_t CurGroup = 1;
  bool PollFailed = false;
  std::array<int32_t, kResultsSize + 1> Results{};
  // How many leading entries of Results the answer really carried: entries
  // beyond it hold leftovers of earlier answers and are no values.
  int32_t ResultCount = 0;
};

}  // namespace polling
