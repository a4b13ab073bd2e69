// Drives a Modbus TCP slave connection end to end without a server: bytes
// sent by a peer, cut into arbitrary pieces and bursts, go through the TCP
// connection's bounded input and the slave's frame assembly (MBAP or RTU
// over TCP). Checks that the connection never holds more than its input
// limit, that the assembly buffer stays bounded, and that a request taken is
// a whole frame.
//
// Input: byte 0 picks the framing (bit 0) and the unit address; then pieces,
// each a two-byte header (length, times to send it before the slave reads)
// followed by its bytes.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>

#include "core/globals.h"
#include "modbus/crc.h"
#include "modbus_slave/tcp_slave.h"
#include "platform/tcp_server.h"

using core::MBTcpRtu1;
using core::MBTcpRtu2;
using core::StationAddress;
using modbus::MBSlaveCheckCrc;
using modbus_slave::TSocket_DEV;

namespace {

using modbus_slave::kConnectionInputLimit;

// An MBAP frame is at most its header and 255 bytes; what the assembly keeps
// is less than one read plus one frame.
constexpr size_t kMaxAssembly = kConnectionInputLimit + 6 + 255;
constexpr size_t kMaxRepeats = 8;

struct Pair {
  int ours = -1;
  int peer = -1;
  Pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      ours = fds[0];
      peer = fds[1];
    }
  }
  ~Pair() {
    if (peer >= 0) close(peer);  // ours belongs to the connection
  }
};

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckFrame(int32_t server, const std::string& frame) {
  if (server == 2) {
    Check(frame.size() <= 20 && MBSlaveCheckCrc(frame));
  } else {
    const size_t length =
        static_cast<size_t>(static_cast<uint8_t>(frame[4]) << 8 | static_cast<uint8_t>(frame[5]));
    Check(frame.size() > 8 && frame.size() == length + 6u);
    Check(static_cast<uint8_t>(frame[6]) == (StationAddress & 0xFF));
  }
}

void CheckSlot(int32_t server, TSocket_DEV& slot, const platform::TcpConnection& conn) {
  Check(conn.InputPeak() <= kConnectionInputLimit);
  std::deque<modbus::AssembledRequest> requests;
  {
    std::lock_guard lock(slot.ReadLock);
    requests.swap(slot.Read_Packets);
  }
  {
    std::lock_guard lock(slot.TempLock);
    Check(slot.Read_Packet_Temp.size() <= kMaxAssembly);
  }
  Check(requests.size() <= modbus_slave::kMaxWaitingRequests);
  for (const auto& request : requests) {
    Check(!request.frame.empty());
    CheckFrame(server, request.frame);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // Server 1 speaks MBAP, server 2 RTU over TCP.
  MBTcpRtu1 = false;
  MBTcpRtu2 = true;
  const int32_t server = (data[0] & 1) != 0 ? 2 : 1;
  StationAddress = data[0] >> 1;
  Pair pair;
  if (pair.ours < 0) return 0;
  platform::TcpConnection conn(pair.ours, "127.0.0.1", 502, kConnectionInputLimit);
  TSocket_DEV slot("127.0.0.1", 502, &conn);
  size_t at = 1;
  size_t sent = 0;
  while (at + 2 <= size) {
    const size_t length = std::min<size_t>(data[at], size - at - 2);
    const size_t repeats = data[at + 1] % kMaxRepeats + 1;
    const auto* piece = reinterpret_cast<const char*>(data + at + 2);
    at += 2 + length;
    for (size_t r = 0; r < repeats && length > 0; ++r) {
      const ssize_t n = send(pair.peer, piece, length, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    modbus_slave::MBSlaveTcpReceive(server, slot);
    CheckSlot(server, slot, conn);
  }
  close(pair.peer);  // the peer goes: the slave notices and reads the rest
  pair.peer = -1;
  // Each call takes at least a byte of what is left, or sees the end.
  for (size_t i = 0; i <= sent + 1 && conn.Connected(); ++i) {
    modbus_slave::MBSlaveTcpReceive(server, slot);
    CheckSlot(server, slot, conn);
  }
  Check(!conn.Connected());
  return 0;
}
