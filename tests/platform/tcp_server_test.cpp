#include "platform/tcp_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tests/peers/endpoints.h"
#include "tests/support/wait.h"

namespace {

using test_peers::LoopbackClient;

using testing_support::WaitUntil;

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
    LoopbackClient c(server.Port());
    ASSERT_TRUE(c.connected());
    c.Send("hello");
    EXPECT_EQ(c.Receive(10), "echo:hello");
    EXPECT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 1; }));
  }
  EXPECT_TRUE(WaitUntil([&] { return disconnects.load() == 1; }));
  EXPECT_EQ(connects.load(), 1);
  EXPECT_EQ(server.ConnectionCount(), 0u);
}

TEST(TcpServer, ConnectionOverTheLimitIsClosedAtOnce) {
  platform::TcpServerHandlers h;
  h.on_execute = [](platform::TcpConnection& c) { c.WaitForInput(20); };
  platform::TcpServer server(h, 2);
  server.Activate(0, "127.0.0.1");
  LoopbackClient a(server.Port()), b(server.Port());
  ASSERT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 2; }));
  LoopbackClient third(server.Port());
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
  LoopbackClient a(port);
  ASSERT_TRUE(WaitUntil([&] { return server->ConnectionCount() == 1; }));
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
  { LoopbackClient a(server.Port()); }
  EXPECT_TRUE(WaitUntil([&] { return failed.load(); }));
}

}  // namespace
