// The bounds that keep a misbehaving client from holding an HTTP server.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/tcp_client.h"
#include "web/http_server.h"

namespace {

using web::HttpLimits;
using web::HttpServer;

void Echo(const web::WebRequest& r, web::WebReply& reply) {
  reply.content_type = "text/plain";
  reply.text = r.method + " " + r.document + " " + std::to_string(r.body.size());
}

std::unique_ptr<platform::TcpClient> RawConnect(int port) {
  auto c = std::make_unique<platform::TcpClient>("127.0.0.1", port);
  std::string error;
  EXPECT_TRUE(c->Connect(error)) << error;
  return c;
}

void Send(platform::TcpClient& c, std::string_view text) {
  std::string error;
  const std::span bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  EXPECT_TRUE(c.Write(bytes, error)) << error;
}

// Waits until the server closes the connection (answering first or not).
bool ClosedByServer(platform::TcpClient& c, int within_ms) {
  c.set_read_timeout_ms(within_ms);
  uint8_t byte = 0;
  std::string error;
  for (;;) {
    const auto r = c.ReadByte(byte, error);
    if (r == platform::TcpClient::ReadResult::kClosed ||
        r == platform::TcpClient::ReadResult::kError)
      return true;
    if (r == platform::TcpClient::ReadResult::kTimeout) return false;
  }
}

bool Serves(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30, 0);
  const auto res = client.Get("/ok");
  return res && res->status == 200 && res->body == "GET /ok 0";
}

class Limits : public ::testing::Test {
 protected:
  void Start(HttpLimits limits) {
    server_ = std::make_unique<HttpServer>(&Echo, limits);
    server_->Activate("127.0.0.1", 0);
    port_ = server_->Port();
    ASSERT_GT(port_, 0);
  }
  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
};

TEST_F(Limits, HugeHeaderIsRefusedAndTheServerGoesOn) {
  Start({});
  httplib::Client client("127.0.0.1", port_);
  const auto res = client.Get("/x", {{"X-Big", std::string(64 * 1024, 'h')}});
  EXPECT_TRUE(!res || res->status >= 400);
  EXPECT_TRUE(Serves(port_));
}

TEST_F(Limits, BodyThatNeverEndsIsDroppedAfterTheReadTimeout) {
  HttpLimits l;
  l.read_timeout_s = 1;
  l.keep_alive_timeout_s = 1;
  Start(l);
  auto c = RawConnect(port_);
  Send(*c, "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\nonly a little");
  EXPECT_TRUE(ClosedByServer(*c, 20000));
  EXPECT_TRUE(Serves(port_));
}

TEST_F(Limits, SlowHeaderSenderIsDropped) {
  HttpLimits l;
  l.read_timeout_s = 1;
  l.keep_alive_timeout_s = 1;
  Start(l);
  auto c = RawConnect(port_);
  Send(*c, "GET /x HTTP/1.1\r\nHo");
  EXPECT_TRUE(ClosedByServer(*c, 20000));
}

TEST_F(Limits, IdleKeepAliveConnectionIsClosed) {
  HttpLimits l;
  l.keep_alive_timeout_s = 1;
  Start(l);
  auto c = RawConnect(port_);
  Send(*c, "GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_TRUE(ClosedByServer(*c, 20000));  // reads the answer, then sees the close
}

TEST_F(Limits, StalledClientsBeyondTheThreadsDoNotHoldTheServerForever) {
  HttpLimits l;
  l.threads = 2;
  l.read_timeout_s = 1;
  l.keep_alive_timeout_s = 1;
  Start(l);
  std::vector<std::unique_ptr<platform::TcpClient>> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(RawConnect(port_));
    Send(*stalled.back(), "GET /x HTTP/1.1\r\nHo");
  }
  // Every worker is held by a stalled client until the read time-out frees it.
  EXPECT_TRUE(Serves(port_));
}

int RawSocket(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Peers that send their request one byte at a time, never stalling as long as
// the read time-out, are dropped at the request's deadline: those that hold
// every thread and those still waiting in the queue, whose deadline counts
// from their acceptance. A complete request behind them is answered.
TEST_F(Limits, TricklingSendersAreClosedAtTheDeadline) {
  using std::chrono::steady_clock;
  HttpLimits l;
  l.threads = 8;
  l.request_deadline_s = 2;
  l.read_timeout_s = 5;
  l.keep_alive_timeout_s = 5;
  Start(l);
  constexpr int kTricklers = 12;
  const auto t0 = steady_clock::now();
  std::vector<int> fds;
  for (int i = 0; i < kTricklers; ++i) fds.push_back(RawSocket(port_));
  const std::string request = "GET /slow HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(200, 'p');
  auto good = std::async(std::launch::async, [&] { return Serves(port_); });
  std::vector<double> closed_after(kTricklers, -1);
  int open = kTricklers;
  const auto give_up = t0 + std::chrono::seconds(30);
  for (size_t at = 0; open > 0 && steady_clock::now() < give_up; ++at) {
    for (int i = 0; i < kTricklers; ++i) {
      if (closed_after[static_cast<size_t>(i)] >= 0) continue;
      pollfd p{fds[static_cast<size_t>(i)], POLLIN, 0};
      char byte = request[at % request.size()];
      const bool gone = (poll(&p, 1, 0) > 0 && recv(p.fd, &byte, 1, MSG_DONTWAIT) <= 0) ||
                        send(p.fd, &byte, 1, MSG_NOSIGNAL) < 0;
      if (!gone) continue;
      closed_after[static_cast<size_t>(i)] =
          std::chrono::duration<double>(steady_clock::now() - t0).count();
      --open;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  for (int i = 0; i < kTricklers; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(closed_after[static_cast<size_t>(i)], 1.5);
    EXPECT_LT(closed_after[static_cast<size_t>(i)], 2.0 + 4.0);  // deadline plus a noisy margin
    close(fds[static_cast<size_t>(i)]);
  }
  ASSERT_EQ(good.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(good.get());
  EXPECT_LT(std::chrono::duration<double>(steady_clock::now() - t0).count(), 2.0 + 8.0);
}

TEST_F(Limits, PayloadBound) {
  HttpLimits l;
  l.max_body_bytes = 1000;
  Start(l);
  httplib::Client client("127.0.0.1", port_);
  const auto small = client.Post("/x", std::string(1000, 'a'), "text/plain");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body, "POST /x 1000");
  const auto big = client.Post("/x", std::string(1001, 'a'), "text/plain");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
}

TEST_F(Limits, FailureInAHandlerIs500AndTheServerGoesOn) {
  server_ = std::make_unique<HttpServer>([](const web::WebRequest& r, web::WebReply& reply) {
    if (r.document == "/bad") throw std::runtime_error("broken page");
    Echo(r, reply);
  });
  server_->Activate("127.0.0.1", 0);
  httplib::Client client("127.0.0.1", server_->Port());
  const auto bad = client.Get("/bad");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 500);
  EXPECT_EQ(bad->body, "broken page");
  EXPECT_TRUE(Serves(server_->Port()));
}

TEST_F(Limits, PortTakenFailsTheStart) {
  Start({});
  HttpServer second(&Echo);
  EXPECT_THROW(second.Activate("127.0.0.1", port_), std::runtime_error);
  server_->Deactivate();
  EXPECT_FALSE(server_->Active());
}

}  // namespace
