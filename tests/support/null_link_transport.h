#pragma once

#include <cstdint>
#include <cstdlib>
#include <span>

#include "iec104/apdu.h"
#include "iec104/link_transport.h"

namespace testing_support {

// An IEC-104 link's transport that drops what is sent; sending nothing, or
// more than one APDU can hold, aborts (a fault for a fuzz target to find).
class NullLinkTransport final : public iec104::LinkTransport {
 public:
  bool IsConnected() const override { return connected; }
  bool Send(std::span<const uint8_t> bytes) override {
    if (bytes.empty() || bytes.size() > iec104::kMaxApduLen) std::abort();
    return true;
  }
  void Close() override { connected = false; }
  bool connected = true;
};

}  // namespace testing_support
