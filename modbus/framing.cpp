/*
 * Defines the three framing entries and picks one by transport mode. The RTU and RTU-over-TCP
 * entries copy frames through unchanged in both directions, ignore any transaction id and differ
 * only in waiting for the rest of an answer. Their slave-side assembly reuses the RTU assemblers
 * and wraps each frame as a request with 0 beside it. The Modbus TCP entry takes its functions
 * from the MBAP code.
 */
#include "modbus/framing.h"

#include <algorithm>
#include <utility>

namespace modbus {

namespace {

// Copies as much of the frame as the destination holds and returns that count. An empty source
// gives 0, which callers read as nothing made.
size_t CopyFrame(Bytes from, std::span<uint8_t> to) {
  const size_t n = std::min(from.size(), to.size());
  std::copy_n(from.begin(), n, to.begin());
  return n;
}

size_t CopyFrameOfTransaction(Bytes from, uint8_t /*transaction_id*/, std::span<uint8_t> to) {
  return CopyFrame(from, to);
}

size_t CopyAnswer(uint16_t /*trans_id*/, Bytes rtu_answer, std::span<uint8_t> wire) {
  return CopyFrame(rtu_answer, wire);
}

// An empty result from the assembler stays empty, so the connection keeps waiting for more bytes.
std::optional<AssembledRequest> AsRequest(std::optional<std::string> frame) {
  if (!frame) return std::nullopt;
  return AssembledRequest{std::move(*frame), 0};
}

std::optional<AssembledRequest> AssembleSerial(std::string& buffer, int32_t station) {
  return AsRequest(AssembleSerialRtu(buffer, station));
}

std::optional<AssembledRequest> AssembleOverTcp(std::string& buffer, int32_t station) {
  return AsRequest(AssembleRtuOverTcp(buffer, station));
}

}  // namespace

const Framing kRtuFraming{.name = "RTU",
                          .wrap = &CopyFrameOfTransaction,
                          .unwrap = &CopyFrameOfTransaction,
                          .waits_for_rest_of_answer = false,
                          .assemble = &AssembleSerial,
                          .request_to_rtu = &CopyFrame,
                          .wrap_answer = &CopyAnswer};
const Framing kMbapFraming{.name = "Modbus TCP",
                           .wrap = &WrapMbap,
                           .unwrap = &UnwrapMbap,
                           .waits_for_rest_of_answer = false,
                           .assemble = &AssembleMbap,
                           .request_to_rtu = &MbapToRtu,
                           .wrap_answer = &WrapMbapAnswer};
// Unlike serial RTU, an answer that fails its CRC here is waited on once more, because TCP may
// deliver it in pieces.
const Framing kRtuOverTcpFraming{.name = "RTU over TCP",
                                 .wrap = &CopyFrameOfTransaction,
                                 .unwrap = &CopyFrameOfTransaction,
                                 .waits_for_rest_of_answer = true,
                                 .assemble = &AssembleOverTcp,
                                 .request_to_rtu = &CopyFrame,
                                 .wrap_answer = &CopyAnswer};

// Any mode other than the two TCP modes falls back to RTU; for example, mode 0 or an unknown mode
// 7 both give kRtuFraming.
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
