// Feeds arbitrary byte streams, cut into pieces, to the three frame
// assemblies of the slave transports (MBAP, RTU over TCP, serial RTU), both
// directly and through the framing table, and checks that their buffers stay
// bounded, that what they take is whole, and that a taken request converts
// to an RTU frame with a valid CRC.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "modbus/crc.h"
#include "modbus/framing.h"
#include "modbus/mbap.h"
#include "modbus/rtu_framing.h"

using modbus::MBSlaveCheckCrc;

namespace {

// The longest any assembly buffer may grow: an MBAP frame is at most its
// header and 255 bytes; the RTU buffers are emptied long before.
constexpr size_t kMaxBuffer = 6 + 255 + 255;

const std::array<const modbus::Framing*, 3> kFramings = {
    &modbus::kMbapFraming, &modbus::kRtuOverTcpFraming, &modbus::kRtuFraming};

// A request of the table as the slave's request code gets it, and an answer
// wrapped back for the wire.
void CheckTaken(const modbus::Framing& framing, const modbus::AssembledRequest& request) {
  std::string rtu(request.frame.size() + modbus::kMbapHeaderSize, '\0');
  rtu.resize(framing.request_to_rtu(modbus::AsBytes(request.frame), modbus::AsWritableBytes(rtu)));
  if (!rtu.empty() && !MBSlaveCheckCrc(rtu)) std::abort();
  std::string wire(rtu.size() + modbus::kMbapHeaderSize, '\0');
  wire.resize(
      framing.wrap_answer(request.trans_id, modbus::AsBytes(rtu), modbus::AsWritableBytes(wire)));
  if (&framing == &modbus::kMbapFraming) {
    if (rtu.size() > modbus::kCrcSize && wire.size() != rtu.size() - modbus::kCrcSize + 6)
      std::abort();
  } else if (wire != rtu) {
    std::abort();
  }
}

void ThroughTable(const modbus::Framing& framing, std::string& buffer, int32_t station) {
  while (const auto request = framing.assemble(buffer, station)) {
    if (!request->frame.empty()) CheckTaken(framing, *request);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int32_t station = data[0];
  const size_t piece = (data[1] % 16) + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);
  std::string mbap, rtu_tcp, serial;
  std::array<std::string, kFramings.size()> table_buffers;
  for (size_t at = 0; at < stream.size(); at += piece) {
    const std::string_view bytes = stream.substr(at, piece);
    mbap.append(bytes);
    while (const auto r = modbus::AssembleMbap(mbap, station)) {
      if (r->frame.size() < 9 || static_cast<uint8_t>(r->frame[6]) != station) std::abort();
    }
    rtu_tcp.append(bytes);
    while (const auto r = modbus::AssembleRtuOverTcp(rtu_tcp, station)) {
      if (!r->empty() && (r->size() > 20 || !MBSlaveCheckCrc(*r))) std::abort();
    }
    serial.append(bytes);
    while (const auto r = modbus::AssembleSerialRtu(serial, station)) {
      if (r->size() < 8 || !MBSlaveCheckCrc(*r) ||
          static_cast<uint8_t>((*r)[0]) != (station & 0xFF))
        std::abort();
    }
    if (mbap.size() > kMaxBuffer || rtu_tcp.size() > kMaxBuffer || serial.size() > kMaxBuffer)
      std::abort();
    for (size_t k = 0; k < kFramings.size(); ++k) {
      table_buffers[k].append(bytes);
      ThroughTable(*kFramings[k], table_buffers[k], station);
      if (table_buffers[k].size() > kMaxBuffer) std::abort();
    }
  }
  return 0;
}
