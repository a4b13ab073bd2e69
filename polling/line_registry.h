#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "polling/device_tables.h"

namespace polling {

// Which devices of ModBus_dev are served by a polling thread that was
// started and has not ended. The set-up marks a line's devices before its
// thread starts, the thread unmarks them as it ends, and the write queue asks
// it so that a write for a device nobody serves cannot hold the queue.
class LineRegistry {
 public:
  void MarkRunning(int32_t dev) { Set(dev, true); }
  void MarkEnded(int32_t dev) { Set(dev, false); }
  bool Running(int32_t dev) const {
    return InRange(dev) && running_[static_cast<size_t>(dev)].load();
  }

 private:
  static bool InRange(int32_t dev) { return dev >= 1 && dev <= kModBusDevCapacity; }
  void Set(int32_t dev, bool running) {
    if (InRange(dev)) running_[static_cast<size_t>(dev)] = running;
  }

  std::array<std::atomic<bool>, kModBusDevCapacity + 1> running_{};
};

// The registry of the service's polling threads.
LineRegistry& RunningLines();

// Whether device number dev of ModBus_dev has a running polling thread.
bool DeviceLineRunning(int32_t dev);

}  // namespace polling
