/*
 * Single POSIX socket calls behind small wrappers: opening a listener, sends and receives that
 * retry across signals, waits, a wake pipe, address lookup and three ways to close. The free
 * functions keep no state; SocketPoll keeps a pollfd vector whose places follow the order of Add,
 * and WakePipe owns the two ends of a non-blocking pipe. Would-block results are folded into
 * values callers can test: 0 for SendNow, kNothingYet for ReceiveNow, kNotYet for WaitSocket.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/errors.h"

namespace platform {

namespace {

using NameOf = int (*)(int, sockaddr*, socklen_t*);

// ip and port are reset first, so a failed lookup or a family other than IPv4 or IPv6 leaves ""
// and -1.
void AddressOf(NameOf name_of, int fd, std::string& ip, int& port) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  ip.clear();
  port = -1;
  if (name_of(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  }
  ip = text;
}

}  // namespace

// An empty ip passes a null node, which with AI_PASSIVE resolves to wildcard addresses; each
// result is tried in turn and the loop stops at the first socket that binds and listens.
int OpenListener(const std::string& ip, int port, int backlog, int& bound_port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(ip.empty() ? nullptr : ip.c_str(), service.c_str(), &hints, &found) != 0)
    return -1;
  int fd = -1;
  for (const addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    AllowAddressReuse(fd);
    const int yes = 1;
    // Accepted connections inherit it: a reply's head and body never wait
    // for the peer's delayed acknowledgement.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, backlog) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) return -1;
  std::string bound_ip;
  // The port is read back from the socket, so a request for port 0 reports the one the kernel
  // chose; it is -1 if that lookup fails.
  LocalAddress(fd, bound_ip, bound_port);
  return fd;
}

void IgnoreBrokenPipes() {
  std::signal(SIGPIPE, SIG_IGN);
}

void AllowAddressReuse(int fd) {
  const int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

void SetListenBacklog(int fd, int backlog) {
  // Listening again on a listening socket only changes its backlog.
  listen(fd, backlog);
}

// poll reports errors and hang-ups without being asked, so kReady also comes for a failed socket;
// the next call on it tells which.
SocketReady WaitSocket(int fd, SocketWait wait, int timeout_ms) {
  pollfd p{fd, static_cast<short>(wait == SocketWait::kReadable ? POLLIN : POLLOUT), 0};
  const int r = poll(&p, 1, timeout_ms);
  if (r > 0) return SocketReady::kReady;
  if (r < 0 && errno != EINTR) return SocketReady::kFailed;
  return SocketReady::kNotYet;
}

ssize_t ReceiveSome(int fd, char* data, size_t size) {
  ssize_t n;
  do {
    n = recv(fd, data, size, 0);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t ReceiveNow(int fd, char* data, size_t size) {
  ssize_t n;
  do {
    n = recv(fd, data, size, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // -2 keeps would-block apart from 0, the peer's close, and -1, a failure.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kNothingYet;
  return n;
}

ssize_t SendNow(int fd, const char* data, size_t size) {
  ssize_t n;
  do {
    n = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  return n;
}

ssize_t SendSome(int fd, const char* data, size_t size) {
  return send(fd, data, size, MSG_NOSIGNAL);
}

size_t UnsentBytes(int fd) {
  int unsent = 0;
  // SIOCOUTQ reports the bytes still in the send queue; a failing ioctl reads as 0, nothing left.
  if (ioctl(fd, SIOCOUTQ, &unsent) != 0 || unsent < 0) return 0;
  return static_cast<size_t>(unsent);
}

void SetSendTimeout(int fd, int64_t timeout_ms) {
  constexpr int64_t kMsPerSecond = 1000;
  constexpr int64_t kUsPerMs = 1000;
  // Example: 2500 ms becomes 2 s and (2500 % 1000) * 1000 = 500000 µs.
  const timeval wait{static_cast<time_t>(timeout_ms / kMsPerSecond),
                     static_cast<suseconds_t>(timeout_ms % kMsPerSecond * kUsPerMs)};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
}

void MakeNonBlocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

int AcceptNow(int listener, int& error) {
  int fd;
  do {
    fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  error = fd < 0 ? errno : 0;
  return fd;
}

void SocketPoll::Add(int fd, unsigned want) {
  short events = 0;
  if ((want & kCanRead) != 0) events |= POLLIN;
  if ((want & kCanWrite) != 0) events |= POLLOUT;
  fds_.push_back({fd, events, 0});
}

bool SocketPoll::Wait(int timeout_ms) {
  // Cleared first so that Ready after a failed or interrupted wait reports nothing instead of the
  // previous round's results.
  for (auto& p : fds_) p.revents = 0;
  return poll(fds_.data(), fds_.size(), timeout_ms) >= 0 || errno == EINTR;
}

unsigned SocketPoll::Ready(size_t at) const {
  const short got = fds_[at].revents;
  unsigned ready = 0;
  if ((got & POLLIN) != 0) ready |= kCanRead;
  if ((got & POLLOUT) != 0) ready |= kCanWrite;
  // poll sets these whatever was asked for, so kHungUp can come with any socket added.
  if ((got & (POLLHUP | POLLERR | POLLNVAL)) != 0) ready |= kHungUp;
  return ready;
}

WakePipe::WakePipe() {
  // Both ends are non-blocking: Wake never stalls on a full pipe, and Drain's loop ends when the
  // pipe is empty.
  if (pipe2(ends_, O_NONBLOCK | O_CLOEXEC) != 0)
    throw Error(std::string("Wake pipe not made: ") + std::strerror(errno));
}

WakePipe::~WakePipe() {
  for (const int fd : ends_)
    if (fd >= 0) close(fd);
}

void WakePipe::Wake() {
  const char byte = 0;
  // A full pipe wakes its reader as well as one more byte would.
  (void)!write(ends_[1], &byte, 1);
}

void WakePipe::Drain() {
  char sink[64];
  while (read(ends_[0], sink, sizeof sink) > 0) {
  }
}

void PeerAddress(int fd, std::string& ip, int& port) {
  AddressOf(&getpeername, fd, ip, port);
}

void LocalAddress(int fd, std::string& ip, int& port) {
  AddressOf(&getsockname, fd, ip, port);
}

void EndSending(int fd) {
  shutdown(fd, SHUT_WR);
}

void CloseSocket(int fd) {
  shutdown(fd, SHUT_RDWR);
  close(fd);
}

void AbortSocket(int fd) {
  // Linger on with a zero time makes close reset the connection and drop unsent data.
  const linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd);
}

}  // namespace platform
