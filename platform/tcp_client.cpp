/*
 * A TCP client over one non-blocking socket, fd_. Connect resolves host_ and port_ and keeps the
 * first address whose connect completes within connect_timeout_ms_. Write and ReadByte wait with
 * poll, each wait bounded by read_timeout_ms_. On a failure other than a read time-out they close
 * the socket, so fd_ is -1 and later calls report not connected. Connected probes for the peer's
 * close without taking input; Available, ReadAvailable and DiscardInput never wait.
 */
#include "platform/tcp_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>

namespace platform {

namespace {

// At most this much stale input is dropped before a request.
constexpr size_t kMaxDiscardBytes = 64 * 1024;

// Socket waits run on the real clock whatever clock the service logic reads.
int64_t RealMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct AddrInfoDeleter {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

std::string ErrnoText(int err) {
  return std::strerror(err);
}

// Non-blocking connect of one address, waiting up to timeout_ms.
int ConnectOne(const addrinfo& a, int timeout_ms, std::string& error) {
  const int fd = socket(a.ai_family, a.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a.ai_protocol);
  if (fd < 0) {
    error = ErrnoText(errno);
    return -1;
  }
  // A non-blocking connect reports EINPROGRESS while the handshake runs; any other error fails
  // this address at once.
  if (connect(fd, a.ai_addr, a.ai_addrlen) != 0 && errno != EINPROGRESS) {
    error = ErrnoText(errno);
    close(fd);
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  const int ready = poll(&p, 1, timeout_ms);
  int err = 0;
  socklen_t len = sizeof err;
  if (ready <= 0) {
    err = ready == 0 ? ETIMEDOUT : errno;
  } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
    err = errno;
  }
  if (err != 0) {
    error = ErrnoText(err);
    close(fd);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

bool TcpClient::Connect(std::string& error) {
  Disconnect();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port_);
  // Checked before any lookup, so port 70000 fails with its own number in the message.
  if (port_ < 0 || port_ > 0xFFFF) {
    error = "port " + service + " is out of range";
    return false;
  }
  const int rc = getaddrinfo(host_.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    error = gai_strerror(rc);
    return false;
  }
  const std::unique_ptr<addrinfo, AddrInfoDeleter> list(found);
  // Each failing address overwrites error, so a failed Connect reports the last address tried.
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    fd_ = ConnectOne(*a, connect_timeout_ms_, error);
    if (fd_ >= 0) return true;
  }
  return false;
}

void TcpClient::Disconnect() {
  if (fd_ >= 0) close(std::exchange(fd_, -1));
}

bool TcpClient::Connected() {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN | POLLRDHUP, 0};
  if (poll(&p, 1, 0) < 0) return true;  // cannot tell: take it as alive
  if ((p.revents & (POLLERR | POLLNVAL)) != 0) {
    Disconnect();
    return false;
  }
  if ((p.revents & (POLLIN | POLLRDHUP | POLLHUP)) == 0) return true;
  uint8_t byte = 0;
  // MSG_PEEK leaves a waiting byte for the next read; n of 0 means the peer closed in order.
  const ssize_t n = recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) return true;
  Disconnect();
  return false;
}

bool TcpClient::Write(std::span<const uint8_t> bytes, std::string& error) {
  if (fd_ < 0) {
    error = "not connected";
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The socket is non-blocking, so a full send buffer shows as EAGAIN; each wait for room may
    // take up to read_timeout_ms_, and bytes already sent stay sent if it then fails.
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd_, POLLOUT, 0};
      if (poll(&p, 1, read_timeout_ms_) > 0) continue;
      error = ErrnoText(ETIMEDOUT);
    } else {
      error = ErrnoText(errno);
    }
    Disconnect();
    return false;
  }
  return true;
}

TcpClient::ReadResult TcpClient::ReadByte(uint8_t& out, std::string& error) {
  if (fd_ < 0) {
    error = "not connected";
    return ReadResult::kClosed;
  }
  // The deadline is fixed once, so wake-ups that bring no byte do not extend it.
  const int64_t deadline = RealMs() + read_timeout_ms_;
  for (;;) {
    const ssize_t n = recv(fd_, &out, 1, MSG_DONTWAIT);
    if (n == 1) return ReadResult::kOk;
    if (n == 0) {
      error = "connection closed by the peer";
      Disconnect();
      return ReadResult::kClosed;
    }
    if (errno != EAGAIN && errno != EINTR) {
      error = ErrnoText(errno);
      Disconnect();
      return ReadResult::kError;
    }
    const int64_t left = deadline - RealMs();
    pollfd p{fd_, POLLIN, 0};
    // A poll that is interrupted or fails goes round to recv again with the time left recomputed;
    // a time-out keeps the connection open.
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) == 0) {
      error = "read timed out";
      return ReadResult::kTimeout;
    }
  }
}

size_t TcpClient::Available() const {
  if (fd_ < 0) return 0;
  int n = 0;
  if (ioctl(fd_, FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<size_t>(n);
}

size_t TcpClient::ReadAvailable(std::span<uint8_t> out) {
  if (fd_ < 0 || out.empty()) return 0;
  const ssize_t n = recv(fd_, out.data(), out.size(), MSG_DONTWAIT);
  // Nothing waiting, the peer's close and an error all give 0.
  return n > 0 ? static_cast<size_t>(n) : 0;
}

void TcpClient::DiscardInput() {
  std::array<uint8_t, 4096> scratch{};
  size_t dropped = 0;
  // Stops at the first empty read or once 64 KiB are dropped, possibly overshooting by less than
  // one 4096-byte read; a peer's close leaves fd_ open.
  while (fd_ >= 0 && dropped < kMaxDiscardBytes) {
    const ssize_t n = recv(fd_, scratch.data(), scratch.size(), MSG_DONTWAIT);
    if (n <= 0) return;
    dropped += static_cast<size_t>(n);
  }
}

}  // namespace platform
