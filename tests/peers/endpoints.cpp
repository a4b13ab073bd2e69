/*
 * Gives tests the far ends of the links the code under test uses: a raw pseudo-terminal pair, a
 * loopback listener and a loopback client. Each object closes its own descriptors on destruction,
 * and every descriptor is close-on-exec so child processes don't inherit it.
 */
#include "tests/peers/endpoints.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <utility>

namespace test_peers {

// Termios settings belong to the terminal, so making the master raw makes the slave raw before
// anyone opens it.
PtyPair::PtyPair() {
  char name[256] = {};
  if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
    throw std::runtime_error("openpty failed");
  termios tio{};
  tcgetattr(master_, &tio);
  cfmakeraw(&tio);
  tcsetattr(master_, TCSANOW, &tio);
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  path_ = name;
}

PtyPair::~PtyPair() {
  if (master_ >= 0) close(master_);
  if (slave_ >= 0) close(slave_);
}

// Port 0 lets the kernel choose; getsockname reads the choice back.
TcpListener::TcpListener() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 8) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("cannot listen on the loopback");
  port_ = ntohs(addr.sin_port);
}

TcpListener::~TcpListener() {
  Close();
}

void TcpListener::Close() {
  // exchange clears fd_ first, so Close then the destructor closes once.
  if (fd_ >= 0) close(std::exchange(fd_, -1));
}

int TcpListener::Accept(int timeout_ms) {
  if (fd_ < 0) return -1;
  pollfd p{fd_, POLLIN, 0};
  // Polling first yields -1 after timeout_ms instead of blocking.
  if (poll(&p, 1, timeout_ms) <= 0) return -1;
  return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

LoopbackClient::LoopbackClient(int port, const char* from_ip)
    : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0) throw std::runtime_error("socket failed");
  if (from_ip != nullptr) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from_ip, &local.sin_addr);
    // A failed bind leaves the object unconnected, its socket open.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  const int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

LoopbackClient::~LoopbackClient() {
  Close();
}

void LoopbackClient::Close() {
  if (fd_ >= 0) close(std::exchange(fd_, -1));
}

void LoopbackClient::Send(std::string_view bytes) {
  // A short write counts as failure; MSG_NOSIGNAL turns a closed peer into an error instead of
  // SIGPIPE.
  if (send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
    throw std::runtime_error("send failed");
}

std::string LoopbackClient::Receive(size_t n, int timeout_ms) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Polls in 20 ms slices and reads up to 512 bytes at once, so the result can exceed n; end of
  // stream or an error sets closed_.
  while (out.size() < n && std::chrono::steady_clock::now() < end) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    char buf[512];
    const ssize_t r = recv(fd_, buf, sizeof buf, 0);
    if (r <= 0) {
      closed_ = true;
      break;
    }
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

bool LoopbackClient::ClosedByPeer(int timeout_ms) {
  // Drains and discards up to 1 MiB until the peer closes or time runs out.
  Receive(1 << 20, timeout_ms);
  return closed_;
}

}  // namespace test_peers
