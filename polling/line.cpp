/*
 * Builds a polling thread's line object and renders bytes for the exchange log. MakeLine chooses
 * by transport mode alone, and a serial line is given only the port name.
 */
#include "polling/line.h"

#include "polling/serial_line.h"
#include "polling/tcp_line.h"

namespace polling {

std::unique_ptr<Line> MakeLine(const LineSetup& setup, const ExchangeLogSink& log) {
  if (setup.TransportMode == tmModbusTcp || setup.TransportMode == tmRtuOverTcp)
    return std::make_unique<TcpLine>(setup, log);
  return std::make_unique<SerialLine>(setup.PortName, log);
}

std::string HexOf(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Each byte takes three characters, so one reservation covers the whole result.
  out.reserve(bytes.size() * 3);
  for (const uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
    out += ' ';
  }
  return out;
}

}  // namespace polling
