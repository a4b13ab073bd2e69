#pragma once

#include <cstdint>
#include <optional>
#include <string>

// RTU frames as the slave receives them, on a TCP connection and on a serial
// line: requests cut out of the bytes received so far. The buffer is the
// connection's or port's own; the functions only look at it and shorten it.

namespace modbus {

// RTU frames over TCP: drops the bytes in front of the first station byte,
// takes a CRC-valid buffer as the request, and empties a buffer that grew past
// the longest request this framing accepts. A taken request longer than that
// is dropped: it comes back empty, and the slot's pending request is cleared.
std::optional<std::string> AssembleRtuOverTcp(std::string& buffer, int32_t station);

// The receive buffer of an RTU serial port: resynchronises on the station
// byte, drops a frame of an unserved function at once, and takes a buffer
// that holds exactly one CRC-valid frame; garbage is dropped once the buffer
// passes the longest it may wait for.
std::optional<std::string> AssembleSerialRtu(std::string& buffer, int32_t station);

}  // namespace modbus
