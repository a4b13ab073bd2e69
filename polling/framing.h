#pragma once

#include <cstdint>

#include "modbus/framing.h"

// The framing of a line, chosen once by its transport mode.

namespace modbus {

// The framing of a transport mode (0 serial RTU, 1 Modbus TCP, 2 RTU over
// TCP); any other mode carries RTU frames like mode 0.
const Framing& FramingOf(int32_t transport_mode);

}  // namespace modbus
