#include "polling/line_registry.h"

LineRegistry& RunningLines() {
  static LineRegistry registry;
  return registry;
}

bool DeviceLineRunning(int32_t dev) {
  return RunningLines().Running(dev);
}
