#include "web/linger.h"

#include <cstddef>
#include <cstdint>

#include "platform/socket.h"
#include "web/server_time.h"

namespace web {

namespace {

// A reply sent while the peer still sends a body we do not read: the peer is
// given this long to take the reply before the connection is closed, as a
// close with unread input would reset the connection and could cost the peer
// the reply. What it sends meanwhile is thrown away, never kept, and only so
// much: a peer that goes on sending is cut off.
constexpr int64_t kLingerMs = 2000;
constexpr size_t kLingerBytes = 1024 * 1024;
constexpr size_t kSinkBytes = 4096;

}  // namespace

void Linger(int sock) {
  platform::EndSending(sock);
  const int64_t until = NowMs() + kLingerMs;
  char sink[kSinkBytes];
  size_t thrown = 0;
  for (int64_t left = kLingerMs; left > 0 && thrown < kLingerBytes; left = until - NowMs()) {
    if (platform::WaitSocket(sock, platform::SocketWait::kReadable, static_cast<int>(left)) !=
        platform::SocketReady::kReady)
      break;
    const ssize_t n = platform::ReceiveSome(sock, sink, sizeof sink);
    if (n <= 0) break;
    thrown += static_cast<size_t>(n);
  }
}

}  // namespace web
