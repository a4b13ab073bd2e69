/*
 * Picks the frame wrapper of a transport mode, with plain RTU for every mode other than the two
 * TCP ones.
 */
#include "polling/framing.h"

#include "polling/device_tables.h"

namespace modbus {

const Framing& FramingOf(int32_t transport_mode) {
  switch (transport_mode) {
    case tmModbusTcp:
      return kMbapFraming;
    case tmRtuOverTcp:
      return kRtuOverTcpFraming;
    default:
      return kRtuFraming;
  }
}

}  // namespace modbus
