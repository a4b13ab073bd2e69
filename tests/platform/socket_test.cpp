// Single calls on sockets that another library owns.
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

using platform::SocketReady;
using platform::SocketWait;

constexpr int kWaitMs = 5000;

// A listener on 127.0.0.1 with a port the kernel chose.
int ListenOnLoopback(int backlog, int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, backlog) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return -1;
  port = ntohs(addr.sin_port);
  return fd;
}

// A connection to 127.0.0.1:port that the kernel completed within
// timeout_ms, whether or not anybody has accepted it yet; -1 otherwise.
int ConnectWithin(int port, int timeout_ms) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t len = sizeof error;
    if (errno != EINPROGRESS || poll(&p, 1, timeout_ms) != 1 ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

TEST(SocketCalls, WaitReceiveAndSendUntilThePeerHasGone) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const int near = pair[0], far = pair[1];
  EXPECT_EQ(platform::WaitSocket(near, SocketWait::kReadable, 0), SocketReady::kNotYet);
  EXPECT_EQ(platform::WaitSocket(near, SocketWait::kWritable, 0), SocketReady::kReady);

  ASSERT_EQ(platform::SendSome(far, "abc", 3), 3);
  EXPECT_EQ(platform::WaitSocket(near, SocketWait::kReadable, kWaitMs), SocketReady::kReady);
  char buffer[16] = {};
  ASSERT_EQ(platform::ReceiveSome(near, buffer, sizeof buffer), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");

  platform::CloseSocket(far);
  // The close wakes a reader, which then reads the end of the connection.
  EXPECT_EQ(platform::WaitSocket(near, SocketWait::kReadable, kWaitMs), SocketReady::kReady);
  EXPECT_EQ(platform::ReceiveSome(near, buffer, sizeof buffer), 0);
  // Writing to a peer that has gone fails instead of ending the process.
  EXPECT_EQ(platform::SendSome(near, "x", 1), -1);
  close(near);
}

TEST(SocketCalls, AddressesOfBothEndsOfALoopbackConnection) {
  int port = 0;
  const int listener = ListenOnLoopback(8, port);
  ASSERT_GE(listener, 0);
  const int client = ConnectWithin(port, kWaitMs);
  ASSERT_GE(client, 0);
  const int served = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(served, 0);

  std::string ip;
  int at = 0;
  platform::LocalAddress(served, ip, at);
  EXPECT_EQ(ip, "127.0.0.1");
  EXPECT_EQ(at, port);
  std::string client_ip;
  int client_port = 0;
  platform::LocalAddress(client, client_ip, client_port);
  platform::PeerAddress(served, ip, at);
  EXPECT_EQ(ip, client_ip);
  EXPECT_EQ(at, client_port);
  EXPECT_GT(at, 0);

  // A listener has no peer.
  ip = "stale";
  platform::PeerAddress(listener, ip, at);
  EXPECT_EQ(ip, "");
  EXPECT_EQ(at, -1);
  platform::CloseSocket(served);
  close(client);
  close(listener);
}

TEST(SocketCalls, WidenedBacklogHoldsABurstUntilItIsAccepted) {
  constexpr int kBurst = 20;
  int port = 0;
  const int listener = ListenOnLoopback(1, port);
  ASSERT_GE(listener, 0);
  platform::SetListenBacklog(listener, 64);
  // Nobody accepts: every connection of the burst must wait in the kernel's
  // queue (a full queue drops the peer's opening instead).
  std::vector<int> clients;
  for (int i = 0; i < kBurst; ++i) {
    const int fd = ConnectWithin(port, kWaitMs);
    if (fd < 0) {
      ADD_FAILURE() << "connection " << i << " was not taken into the queue";
      break;
    }
    clients.push_back(fd);
  }
  for (const int fd : clients) close(fd);
  close(listener);
}

}  // namespace
