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
#include <thread>
#include <vector>

#include "tests/support/wait.h"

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

// A connection accepted from a loopback listener, both ends.
struct Connected {
  int listener = -1;
  int client = -1;
  int served = -1;
  ~Connected() {
    for (const int fd : {listener, client, served})
      if (fd >= 0) close(fd);
  }
};

// The client with a small receive buffer, so that what it has not read
// soon stays in the server's socket.
void Connect(Connected& c, int client_receive_bytes = 0) {
  int port = 0;
  c.listener = ListenOnLoopback(8, port);
  ASSERT_GE(c.listener, 0);
  platform::MakeNonBlocking(c.listener);
  int error = 0;
  EXPECT_LT(platform::AcceptNow(c.listener, error), 0);
  EXPECT_TRUE(error == EAGAIN || error == EWOULDBLOCK) << error;
  c.client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client_receive_bytes > 0)
    setsockopt(c.client, SOL_SOCKET, SO_RCVBUF, &client_receive_bytes, sizeof client_receive_bytes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(c.client, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  platform::SocketPoll poll;
  poll.Add(c.listener, platform::kCanRead);
  ASSERT_TRUE(poll.Wait(kWaitMs));
  EXPECT_EQ(poll.Ready(0), platform::kCanRead);
  c.served = platform::AcceptNow(c.listener, error);
  ASSERT_GE(c.served, 0);
  EXPECT_EQ(error, 0);
}

// What the peer has not taken of what was sent shows until the peer reads
// it; a receive that never waits tells nothing yet from the peer's end.
TEST(SocketCalls, UnsentBytesAreWhatThePeerHasNotTakenYet) {
  Connected c;
  Connect(c, 4096);
  char buffer[64 * 1024] = {};
  EXPECT_EQ(platform::ReceiveNow(c.served, buffer, sizeof buffer), platform::kNothingYet);
  size_t sent = 0;
  for (ssize_t n; (n = platform::SendNow(c.served, buffer, sizeof buffer)) > 0;)
    sent += static_cast<size_t>(n);
  const size_t unsent = platform::UnsentBytes(c.served);
  EXPECT_GT(unsent, 0u);
  EXPECT_LE(unsent, sent);
  size_t read = 0;
  while (read < sent) {
    const ssize_t n = platform::ReceiveSome(c.client, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    read += static_cast<size_t>(n);
  }
  EXPECT_TRUE(testing_support::WaitUntil([&] { return platform::UnsentBytes(c.served) == 0; }));
  close(c.client);
  c.client = -1;
  EXPECT_EQ(platform::WaitSocket(c.served, SocketWait::kReadable, kWaitMs), SocketReady::kReady);
  EXPECT_EQ(platform::ReceiveNow(c.served, buffer, sizeof buffer), 0);
}

// An aborted connection throws away what its peer has not taken: the peer
// meets a reset, not the end of the data.
TEST(SocketCalls, AnAbortResetsTheConnection) {
  Connected c;
  Connect(c, 4096);
  char buffer[64 * 1024] = {};
  while (platform::SendNow(c.served, buffer, sizeof buffer) > 0) {
  }
  platform::AbortSocket(c.served);
  c.served = -1;
  ssize_t n = 0;
  do {
    ASSERT_EQ(platform::WaitSocket(c.client, SocketWait::kReadable, kWaitMs), SocketReady::kReady);
    n = recv(c.client, buffer, sizeof buffer, 0);
  } while (n > 0);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(errno, ECONNRESET);
}

// A wait on many sockets ends when another thread wakes its pipe, and says
// which socket is ready for what.
TEST(SocketCalls, APollOfManySocketsWakesOnItsPipe) {
  Connected c;
  Connect(c);
  platform::WakePipe wake;
  platform::SocketPoll poll;
  poll.Add(wake.ReadEnd(), platform::kCanRead);
  poll.Add(c.served, platform::kCanRead | platform::kCanWrite);
  ASSERT_TRUE(poll.Wait(0));
  EXPECT_EQ(poll.Ready(0), 0u);
  EXPECT_EQ(poll.Ready(1), platform::kCanWrite);
  poll.Clear();
  poll.Add(wake.ReadEnd(), platform::kCanRead);
  poll.Add(c.served, platform::kCanRead);
  std::thread waker([&] { wake.Wake(); });
  ASSERT_TRUE(poll.Wait(kWaitMs));
  waker.join();
  EXPECT_EQ(poll.Ready(0), platform::kCanRead);
  EXPECT_EQ(poll.Ready(1), 0u);
  wake.Drain();
  ASSERT_TRUE(poll.Wait(0));
  EXPECT_EQ(poll.Ready(0), 0u);
  // A peer that has gone both ways hangs up.
  shutdown(c.served, SHUT_WR);
  close(c.client);
  c.client = -1;
  ASSERT_TRUE(poll.Wait(kWaitMs));
  EXPECT_NE(poll.Ready(1) & platform::kCanRead, 0u);
}

}  // namespace
