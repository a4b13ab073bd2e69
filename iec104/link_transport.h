#pragma once

#include <cstdint>
#include <span>

namespace iec104 {

// What a link needs of its connection. Received bytes travel the other way:
// whoever reads the connection hands them to TSubj104::ReceiveData. Tests
// put a loop to a test master here; the station puts a TCP connection.
class LinkTransport {
 public:
  virtual ~LinkTransport() = default;
  virtual bool IsConnected() const = 0;
  // Writes the bytes in one piece; false when they could not be written.
  virtual bool Send(std::span<const uint8_t> bytes) = 0;
  // Hands over what Send has written and the connection still holds back;
  // called on the connection's own thread before the link closes it.
  virtual void Flush() {}
  virtual void Close() = 0;
};

}  // namespace iec104
