#include "platform/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

using NameOf = int (*)(int, sockaddr*, socklen_t*);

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

void AllowAddressReuse(int fd) {
  const int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

void SetListenBacklog(int fd, int backlog) {
  // Listening again on a listening socket only changes its backlog.
  listen(fd, backlog);
}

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

ssize_t SendSome(int fd, const char* data, size_t size) {
  return send(fd, data, size, MSG_NOSIGNAL);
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

}  // namespace platform
