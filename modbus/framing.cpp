#include "modbus/framing.h"

#include <algorithm>
#include <utility>

namespace modbus {

namespace {

size_t CopyFrame(std::span<const uint8_t> from, uint8_t /*transaction_id*/, std::span<uint8_t> to) {
  const size_t n = std::min(from.size(), to.size());
  std::copy_n(from.begin(), n, to.begin());
  return n;
}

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

std::string SameFrame(std::string_view frame) {
  return std::string(frame);
}

std::string SameAnswer(uint16_t /*trans_id*/, std::string_view rtu_answer) {
  return std::string(rtu_answer);
}

}  // namespace

const Framing kRtuFraming{"RTU",           &CopyFrame, &CopyFrame, false,
                          &AssembleSerial, &SameFrame, &SameAnswer};
const Framing kMbapFraming{"Modbus TCP",  &WrapMbap,  &UnwrapMbap,    false,
                           &AssembleMbap, &MBAPToRtu, &WrapMbapAnswer};
const Framing kRtuOverTcpFraming{"RTU over TCP",   &CopyFrame, &CopyFrame, true,
                                 &AssembleOverTcp, &SameFrame, &SameAnswer};

}  // namespace modbus
