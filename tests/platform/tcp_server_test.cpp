#include "platform/tcp_server.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "tests/peers/endpoints.h"
#include "tests/peers/hostile_master.h"
#include "tests/support/files_limit.h"
#include "tests/support/wait.h"

namespace {

using test_peers::LoopbackClient;

using testing_support::WaitUntil;

constexpr size_t kInputLimit = 300;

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
  platform::TcpServer server(h, 30, kInputLimit);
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
  platform::TcpServer server(h, 2, kInputLimit);
  server.Activate(0, "127.0.0.1");
  LoopbackClient a(server.Port()), b(server.Port());
  ASSERT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 2; }));
  LoopbackClient third(server.Port());
  EXPECT_TRUE(third.ClosedByPeer());
  EXPECT_FALSE(a.ClosedByPeer(200));
}

// A full server ends the oldest connection that may give way for a new
// peer; with none that may, the new peer is turned away.
TEST(TcpServer, OldestConnectionThatMayGiveWayMakesRoom) {
  std::atomic<int> marked{0};
  platform::TcpServerHandlers h;
  // A peer that sends "y" says it may give way.
  h.on_execute = [&](platform::TcpConnection& c) {
    if (!c.WaitForInput(20) || c.ReadAvailable() != "y") return;
    c.SetMayGiveWay(true);
    ++marked;
  };
  platform::TcpServer server(h, 3, kInputLimit);
  server.Activate(0, "127.0.0.1");
  LoopbackClient kept(server.Port());
  ASSERT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 1; }));
  LoopbackClient older(server.Port());
  ASSERT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 2; }));
  LoopbackClient newer(server.Port());
  ASSERT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 3; }));
  newer.Send("y");
  older.Send("y");
  ASSERT_TRUE(WaitUntil([&] { return marked.load() == 2; }));

  LoopbackClient first(server.Port());
  EXPECT_TRUE(older.ClosedByPeer()) << "the oldest that may give way";
  EXPECT_FALSE(first.ClosedByPeer(200));
  EXPECT_FALSE(newer.ClosedByPeer(50));
  EXPECT_FALSE(kept.ClosedByPeer(50));
  LoopbackClient second(server.Port());
  EXPECT_TRUE(newer.ClosedByPeer());
  EXPECT_FALSE(second.ClosedByPeer(200));
  LoopbackClient third(server.Port());
  EXPECT_TRUE(third.ClosedByPeer()) << "none left that may give way";
  EXPECT_FALSE(kept.ClosedByPeer(50));
  EXPECT_EQ(server.ConnectionCount(), 3u);
}

TEST(TcpServer, DeactivateDisconnectsEveryoneAndPortInUseFails) {
  platform::TcpServerHandlers h;
  h.on_execute = [](platform::TcpConnection& c) { c.WaitForInput(20); };
  auto server = std::make_unique<platform::TcpServer>(h, 30, kInputLimit);
  server->Activate(0, "127.0.0.1");
  const int port = server->Port();
  platform::TcpServer other(h, 30, kInputLimit);
  EXPECT_THROW(other.Activate(port, "127.0.0.1"), std::exception);
  LoopbackClient a(port);
  ASSERT_TRUE(WaitUntil([&] { return server->ConnectionCount() == 1; }));
  server.reset();  // deactivates; connection threads may still be running
  EXPECT_TRUE(a.ClosedByPeer());
}

// What the handlers reach may be freed once Deactivate returns: every
// connection thread has left its last handler by then, however slow it is.
TEST(TcpServer, DeactivateWaitsUntilEveryConnectionThreadHasLeft) {
  constexpr int kClients = 4;
  auto touched = std::make_unique<std::atomic<int>>(0);
  std::atomic<int> deactivations{0};
  platform::TcpServerHandlers h;
  h.on_execute = [](platform::TcpConnection& c) { c.WaitForInput(20); };
  h.on_disconnect = [&](platform::TcpConnection&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ++*touched;
  };
  h.on_deactivate = [&] { ++deactivations; };
  platform::TcpServer server(h, 30, kInputLimit);
  server.Activate(0, "127.0.0.1");
  std::vector<std::unique_ptr<LoopbackClient>> clients;
  for (int i = 0; i < kClients; ++i)
    clients.push_back(std::make_unique<LoopbackClient>(server.Port()));
  ASSERT_TRUE(WaitUntil([&] { return server.ConnectionCount() == kClients; }));
  server.Deactivate();
  EXPECT_EQ(touched->load(), kClients);
  EXPECT_EQ(server.ConnectionCount(), 0u);
  EXPECT_EQ(deactivations.load(), 1);
  touched.reset();  // a thread still in its handler would now touch freed memory
  server.Deactivate();
  EXPECT_EQ(deactivations.load(), 1);
}

// A handler may end its own server: that thread cannot wait for itself, and
// the others still end.
TEST(TcpServer, DeactivateFromOneOfItsOwnThreadsDoesNotWait) {
  std::weak_ptr<platform::TcpServer> weak;  // set before any thread runs
  std::atomic<bool> stopped{false};
  platform::TcpServerHandlers h;
  h.on_execute = [&](platform::TcpConnection& c) {
    if (!c.WaitForInput(20)) return;
    c.ReadAvailable();
    if (const auto self = weak.lock()) self->Deactivate();
    stopped = true;
  };
  auto server = std::make_shared<platform::TcpServer>(h, 30, kInputLimit);
  weak = server;
  server->Activate(0, "127.0.0.1");
  LoopbackClient idle(server->Port());
  LoopbackClient stopper(server->Port());
  ASSERT_TRUE(WaitUntil([&] { return server->ConnectionCount() == 2; }));
  const auto start = std::chrono::steady_clock::now();
  stopper.Send("x");
  ASSERT_TRUE(WaitUntil([&] { return stopped.load(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(platform::kThreadStopWaitMs / 2));
  EXPECT_FALSE(server->Active());
  EXPECT_TRUE(idle.ClosedByPeer());
  server.reset();  // waits for the stopper's thread to leave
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
  platform::TcpServer server(h, 30, kInputLimit);
  server.Activate(0, "127.0.0.1");
  LoopbackClient(server.Port()).Close();
  EXPECT_TRUE(WaitUntil([&] { return failed.load(); }));
}

// A flooding peer: each read takes at most the limit, the connection never
// holds more, and the flood is still read (it starves nothing and is not let
// pile up).
TEST(TcpServer, AFloodIsTakenInAtMostTheInputLimitAtATime) {
  // The connection thread may outlive the test body, so what it counts lives
  // as long as the handler does.
  struct Counts {
    std::atomic<size_t> longest_read{0}, total{0};
  };
  const auto counts = std::make_shared<Counts>();
  platform::TcpServerHandlers h;
  h.on_execute = [counts](platform::TcpConnection& c) {
    if (!c.WaitForInput(20)) return;
    // Let the flood build up with the peer so that every pass finds more
    // waiting than the limit, however fast or slow the machine is.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const size_t n = c.ReadAvailable().size();
    counts->longest_read = std::max(counts->longest_read.load(), n);
    counts->total += n;
  };
  platform::TcpServer server(h, 30, kInputLimit);
  server.Activate(0, "127.0.0.1");
  test_peers::Flooder flood(server.Port());
  ASSERT_TRUE(flood.connected());
  EXPECT_TRUE(WaitUntil([&] { return counts->total.load() > 100 * kInputLimit; }));
  EXPECT_EQ(counts->longest_read.load(), kInputLimit);
  size_t peak = 0;
  server.ForEachConnection(
      [&](platform::TcpConnection& c) { peak = std::max(peak, c.InputPeak()); });
  EXPECT_EQ(peak, kInputLimit);
}

// A connection whose input is never read holds the limit and no more; the
// rest waits with the peer.
TEST(TcpServer, UnreadInputStopsAtTheLimit) {
  platform::TcpServerHandlers h;
  h.on_execute = [](platform::TcpConnection& c) {
    c.BytesWaiting();  // takes in, never reads
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  platform::TcpServer server(h, 30, kInputLimit);
  server.Activate(0, "127.0.0.1");
  test_peers::Flooder flood(server.Port());
  ASSERT_TRUE(WaitUntil([&] {
    size_t peak = 0;
    server.ForEachConnection([&](platform::TcpConnection& c) { peak = c.InputPeak(); });
    return peak == kInputLimit;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  server.ForEachConnection(
      [&](platform::TcpConnection& c) { EXPECT_EQ(c.InputPeak(), kInputLimit); });
}

// Out of descriptors, peers that connect are turned away at once and the
// listener does not spin; once descriptors are free again, peers are served.
// Run in a process of its own, under a low limit (below).
TEST(TcpServer, DISABLED_ChildOutOfDescriptorsTurnsPeersAway) {
  platform::TcpServerHandlers h;
  h.on_execute = [](platform::TcpConnection& c) {
    if (c.WaitForInput(20)) c.Write(c.ReadAvailable());
  };
  platform::TcpServer server(h, 30, kInputLimit);
  server.Activate(0, "127.0.0.1");
  // The listener runs. This connection stays, so that no descriptor comes
  // free while they are used up.
  LoopbackClient first(server.Port());
  first.Send("x");
  ASSERT_EQ(first.Receive(1), "x");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server.Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  constexpr int kPeers = 3;
  const testing_support::OutOfDescriptorsRun run =
      testing_support::ConnectWithDescriptorsUsedUp(addr, kPeers);
  EXPECT_EQ(run.connected, kPeers);
  EXPECT_EQ(run.turned_away, kPeers);
  EXPECT_LT(run.cpu_spent_s, 0.5);
  LoopbackClient after(server.Port());
  after.Send("y");
  EXPECT_EQ(after.Receive(1), "y");
}

TEST(TcpServer, OutOfDescriptorsTheListenerTurnsPeersAwayWithoutSpinning) {
  constexpr int kFilesLimit = 128;
  const testing_support::ChildRun run = testing_support::RunTestUnderFilesLimit(
      "TcpServer.DISABLED_ChildOutOfDescriptorsTurnsPeersAway", kFilesLimit);
  EXPECT_TRUE(run.passed) << run.output;
}

}  // namespace
