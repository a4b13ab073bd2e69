#include "platform/tcp_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

// A plain blocking client socket on loopback.
class Client {
 public:
  explicit Client(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { close(fd_); }
  bool connected() const { return connected_; }
  void Send(const std::string& s) {
    ASSERT_EQ(send(fd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
  }
  // Reads until n bytes came, the peer closed, or the time-out passed.
  std::string Receive(size_t n, int timeout_ms = 5000) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out.size() < n && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[256];
      const ssize_t r = recv(fd_, buf, sizeof buf, 0);
      if (r <= 0) {
        closed_ = true;
        break;
      }
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }
  bool ClosedByPeer(int timeout_ms = 5000) {
    Receive(1 << 20, timeout_ms);
    return closed_;
  }

 private:
  int fd_;
  bool connected_ = false;
  bool closed_ = false;
};

template <typename Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 500 && !pred(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return pred();
}

TEST(TcpServer, EchoesWithPeerAddressAndHandlerOrder) {
  std::atomic<int> connects{0}, disconnects{0};
  platform::TcpServerHandlers h;
  h.on_connect = [&](platform::TcpConnection& c) {
    EXPECT_EQ(c.PeerIp(), "127.0.0.1");
    EXPECT_GT(c.PeerPort(), 0);
    c.SetReadTimeoutMs(1000);
    ++connects;
  };
  h.on_execute = [](platform::TcpConnection& c) {
    if (!c.WaitForInput(20)) return;
    const auto first = c.ReadByte();
    if (!first) return;
    std::string msg(1, static_cast<char>(*first));
    msg += c.ReadAvailable();
    c.OpenWriteBuffer();
    c.Write("echo:");
    c.Write(msg);
    c.CloseWriteBuffer();
  };
  h.on_disconnect = [&](platform::TcpConnection&) { ++disconnects; };
  platform::TcpServer server(h, 30);
  server.Activate(0, "127.0.0.1");
  ASSERT_GT(server.Port(), 0);
  {
    Client c(server.Port());
    ASSERT_TRUE(c.connected());
    c.Send("hello");
    EXPECT_EQ(c.Receive(10), "echo:hello");
    EXPECT_TRUE(Eventually([&] { return server.ConnectionCount() == 1; }));
  }
  EXPECT_TRUE(Eventually([&] { return disconnects.load() == 1; }));
  EXPECT_EQ(connects.load(), 1);
  EXPECT_EQ(server.ConnectionCount(), 0u);
}

TEST(TcpServer, ConnectionOverTheLimitIsClosedAtOnce) {
  platform::TcpServerHandlers h;
  h.on_execute = [](platform::TcpConnection& c) { c.WaitForInput(20); };
  platform::TcpServer server(h, 2);
  server.Activate(0, "127.0.0.1");
  Client a(server.Port()), b(server.Port());
  ASSERT_TRUE(Eventually([&] { return server.ConnectionCount() == 2; }));
  Client third(server.Port());
  EXPECT_TRUE(third.ClosedByPeer());
  EXPECT_FALSE(a.ClosedByPeer(200));
}

TEST(TcpServer, DeactivateDisconnectsEveryoneAndPortInUseFails) {
  platform::TcpServerHandlers h;
  h.on_execute = [](platform::TcpConnection& c) { c.WaitForInput(20); };
  auto server = std::make_unique<platform::TcpServer>(h, 30);
  server->Activate(0, "127.0.0.1");
  const int port = server->Port();
  platform::TcpServer other(h, 30);
  EXPECT_THROW(other.Activate(port, "127.0.0.1"), std::exception);
  Client a(port);
  ASSERT_TRUE(Eventually([&] { return server->ConnectionCount() == 1; }));
  server.reset();  // deactivates; connection threads may still be running
  EXPECT_TRUE(a.ClosedByPeer());
}

TEST(TcpServer, WriteToAGoneClientFailsWithoutKillingTheProcess) {
  std::atomic<bool> failed{false};
  platform::TcpServerHandlers h;
  h.on_execute = [&](platform::TcpConnection& c) {
    try {
      for (int i = 0; i < 1000; ++i) c.Write(std::string(65536, 'x'));
    } catch (const std::exception&) {
      failed = true;
      throw;
    }
  };
  platform::TcpServer server(h, 30);
  server.Activate(0, "127.0.0.1");
  { Client a(server.Port()); }
  EXPECT_TRUE(Eventually([&] { return failed.load(); }));
}

}  // namespace
