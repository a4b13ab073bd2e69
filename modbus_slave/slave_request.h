#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The Modbus slave unit: parses one complete RTU request frame, executes it
// on the slave image and the bound variables, and builds the RTU answer. The
// slave never sends an exception response: a request it cannot serve gets no
// answer at all (an empty reply).

namespace modbus_slave {

struct TSlaveRequest {
  int32_t address = 0;
  int32_t function = 0;
  int32_t start = 0;
  int32_t quantity = 0;  // the value field for functions 5 and 6
};

// nullopt for a frame of 7 bytes or fewer (not a request; no answer).
std::optional<TSlaveRequest> MBSlaveParseRequest(std::string_view frame);

// The RTU answer (CRC included) of a complete, CRC-valid request; empty when
// the request gets no answer: an unserved function, a range past the image or
// beyond what one answer can carry, or a write block shorter than it says.
// Writes reach the bound variables; a failure of a source-style update is let
// through to the transport.
std::string MBSlaveAnswer(std::string_view frame, const TSlaveRequest& request);

// The largest reads one answer can describe with its one-byte byte count.
inline constexpr int32_t kMaxReadBits = 2040;
inline constexpr int32_t kMaxReadRegisters = 127;

}  // namespace modbus_slave
