#pragma once

// The IEC 60870-5-104 controlled station (subsystem 5): our own stack of
// utility types (flags, stopwatches, CP56Time2a, message ring), the type
// table, the ASDU and APDU codecs and the link layer. This header is the
// folder's front door: the service and the other subsystems include it and
// nothing else of iec104/. For now it offers the link parameters and the
// version of the stack; the station's start, exchange and stop will join it.

#include <string_view>

#include "iec104/link_params.h"

namespace iec104 {

inline constexpr std::string_view kStackVersion = "1.0";

}  // namespace iec104
