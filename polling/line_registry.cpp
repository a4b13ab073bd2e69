#include "polling/line_registry.h"

namespace polling {

LineRegistry& RunningLines() {
  static LineRegistry& registry = *new LineRegistry;  // never destroyed: threads reach it
  return registry;
}

bool DeviceLineRunning(int32_t dev) {
  return RunningLines().Running(dev);
}

}  // namespace polling
