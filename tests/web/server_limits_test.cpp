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
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/tcp_client.h"
#include "tests/support/files_limit.h"
#include "tests/support/loopback.h"
#include "tests/support/wait.h"
#include "tests/web/raw_http.h"
#include "web/engine/http_server.h"

namespace {

using web::HttpLimits;
using web::HttpServer;

// A reply far larger than a socket takes at once.
constexpr size_t kBigReplyBytes = 8 * 1024 * 1024;

void Echo(const web::WebRequest& r, web::WebReply& reply) {
  reply.content_type = "text/plain";
  if (r.document == "/big") {
    reply.text.assign(kBigReplyBytes, 'b');
    return;
  }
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
    // The server answers before a test holds it busy.
    ASSERT_TRUE(Serves(port_));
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
  // A stalled head holds no thread: the request beside them is served.
  EXPECT_TRUE(Serves(port_));
}

int RawSocket(int port) {
  const int fd = testing_support::ConnectToLoopback(port);
  EXPECT_GE(fd, 0);
  return fd;
}

// Peers that send their request one byte at a time, never stalling as long as
// the read time-out, are dropped at the request's deadline, which counts from
// their acceptance. A complete request beside them is answered.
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

// Sends a plain request on a connection: the first bytes of what comes back,
// empty when the server closes the connection instead.
std::string Ask(int fd) {
  const std::string request = "GET /ok HTTP/1.1\r\nHost: a\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return {};
  pollfd p{fd, POLLIN, 0};
  char reply[512];
  if (poll(&p, 1, 20000) <= 0) return {};
  const ssize_t n = recv(fd, reply, sizeof reply, 0);
  return n > 0 ? std::string(reply, static_cast<size_t>(n)) : std::string();
}

struct Received {
  std::string bytes;
  bool closed = false;
};

// Reads what the server has sent until it has sent nothing for a moment, or
// closed the connection.
Received ReadWhatCame(int fd) {
  Received r;
  char buffer[512];
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 200) > 0) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      r.closed = true;
      break;
    }
    r.bytes.append(buffer, static_cast<size_t>(n));
  }
  return r;
}

// Connections open at once are capped: a connection that ends, however it
// ends, gives its place back (a place the count kept after a close would
// soon leave no connection served), and when the server is full the
// connection that has waited the longest for its next head makes room for a
// new one.
TEST_F(Limits, AFullServerLetsTheLongestWaitingConnectionGoForANewOne) {
  HttpLimits l;
  l.max_connections = 3;
  l.keep_alive_timeout_s = 30;  // the held connections stay for the whole test
  Start(l);
  using testing_support::WaitUntil;
  // Closed by the client after a reply, and by the server after the last
  // request it takes. A close reaches the count a moment after the peer
  // sees it: a connection in that moment may be refused, and is retried.
  const std::string last = "GET /ok HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(WaitUntil([&] { return Serves(port_); }));
    ASSERT_TRUE(WaitUntil([&] { return web_testing::Exchange(port_, last).status == 200; }));
  }
  std::vector<int> held;
  ASSERT_TRUE(WaitUntil([&] {
    const int fd = RawSocket(port_);
    if (Ask(fd).starts_with("HTTP/1.1 200"))
      held.push_back(fd);
    else
      close(fd);
    return held.size() == 3;
  }));
  for (const int fd : held) ReadWhatCame(fd);
  const int extra = RawSocket(port_);
  EXPECT_TRUE(Ask(extra).starts_with("HTTP/1.1 200"));
  close(extra);
  // The first held was let go; the later ones are still served.
  EXPECT_TRUE(ReadWhatCame(held[0]).closed);
  EXPECT_TRUE(Ask(held[2]).starts_with("HTTP/1.1 200"));
  for (const int fd : held) close(fd);
}

// A server full of connections whose requests are being served has none to
// let go: a new connection is closed unanswered, and those being served are
// answered.
TEST_F(Limits, AServerFullOfRequestsBeingServedClosesANewConnection) {
  struct Gate {
    std::atomic<int> inside{0};
    std::atomic<bool> open{false};
  };
  auto gate = std::make_shared<Gate>();
  // Whatever fails, the requests let in leave the handler before the server
  // stops.
  const std::unique_ptr<Gate, void (*)(Gate*)> opens_at_end(gate.get(),
                                                            [](Gate* g) { g->open = true; });
  HttpLimits l;
  l.max_connections = 2;
  l.threads = 4;
  server_ = std::make_unique<HttpServer>(
      [gate](const web::WebRequest& r, web::WebReply& reply) {
        if (r.document == "/wait") {
          ++gate->inside;
          while (!gate->open) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        Echo(r, reply);
      },
      l);
  server_->Activate("127.0.0.1", 0);
  port_ = server_->Port();
  ASSERT_TRUE(Serves(port_));
  const std::string wait = "GET /wait HTTP/1.1\r\nHost: a\r\n\r\n";
  // The connection of the first request gives its place back a moment after
  // its peer sees it end: one sent in that moment may be let go or closed,
  // and is sent again.
  std::vector<int> served;
  for (int i = 1; i <= 2; ++i) {
    int fd = -1;
    ASSERT_TRUE(testing_support::WaitUntil([&] {
      if (gate->inside == i) return true;
      if (fd < 0 || ReadWhatCame(fd).closed) {
        if (fd >= 0) close(fd);
        fd = RawSocket(port_);
        (void)!send(fd, wait.data(), wait.size(), MSG_NOSIGNAL);
      }
      return false;
    }));
    served.push_back(fd);
  }
  const int extra = RawSocket(port_);
  EXPECT_EQ(Ask(extra), "");
  close(extra);
  gate->open = true;
  for (const int fd : served) {
    pollfd p{fd, POLLIN, 0};
    char reply[64] = {};
    ASSERT_GT(poll(&p, 1, 20000), 0);
    EXPECT_GT(recv(fd, reply, sizeof reply - 1, 0), 0);
    EXPECT_TRUE(std::string(reply).starts_with("HTTP/1.1 200")) << reply;
    close(fd);
  }
}

// Out of descriptors, peers that connect are turned away at once and the
// server does not spin on its listener; once descriptors are free again,
// peers are served. Run in a process of its own, under a low limit (below).
TEST_F(Limits, DISABLED_ChildOutOfDescriptorsTurnsPeersAway) {
  const auto descriptors = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  server_ = std::make_unique<HttpServer>(&Echo);
  server_->Activate("127.0.0.1", 0);
  port_ = server_->Port();
  const size_t serving = descriptors();
  ASSERT_TRUE(Serves(port_));
  // The server has closed its end of that request's connection: a
  // descriptor it freed later would let a peer in instead of turning it
  // away.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return descriptors() == serving; }));
  // UndefinedBehaviorSanitizer checks the first virtual call on an object of
  // a type by probing its memory through a pipe, which fails once every
  // descriptor is taken and reads as a bad object. The serving thread may
  // still be letting go of the first request's reply (a shared body) when
  // the descriptors run out: that type is met here first.
  std::make_shared<const std::string>("checked").reset();
  const sockaddr_in addr = testing_support::LoopbackAddress(port_);
  constexpr int kPeers = 3;
  const testing_support::OutOfDescriptorsRun run =
      testing_support::ConnectWithDescriptorsUsedUp(addr, kPeers);
  EXPECT_EQ(run.connected, kPeers);
  EXPECT_EQ(run.turned_away, kPeers);
  EXPECT_LT(run.cpu_spent_s, 0.5);
  EXPECT_TRUE(Serves(port_));
}

TEST(LimitsAtTheFilesLimit, OutOfDescriptorsPeersAreTurnedAwayWithoutSpinning) {
  constexpr int kFilesLimit = 128;
  const testing_support::ChildRun run = testing_support::RunTestUnderFilesLimit(
      "Limits.DISABLED_ChildOutOfDescriptorsTurnsPeersAway", kFilesLimit);
  EXPECT_TRUE(run.passed) << run.output;
}

// A kept-alive connection that sends each head slowly, each within its
// deadline, has all its heads together bounded too (twice the deadline): it
// is closed once they have taken that long, whole heads or not.
TEST_F(Limits, HeadsOfAConnectionTogetherAreBounded) {
  using std::chrono::steady_clock;
  HttpLimits l;
  l.request_deadline_s = 1;
  l.read_timeout_s = 1;
  l.keep_alive_timeout_s = 1;
  Start(l);
  const int fd = RawSocket(port_);
  const std::string head = "GET /ok HTTP/1.1\r\nHost: a\r\nX-Pad: pppppp\r\n\r\n";
  int answered = 0;
  bool closed = false;
  const auto give_up = steady_clock::now() + std::chrono::seconds(30);
  while (!closed && answered < 10 && steady_clock::now() < give_up) {
    // Each head takes about 0.6 s, well within its deadline.
    for (size_t at = 0; at < head.size() && !closed; at += 4) {
      closed = send(fd, head.data() + at, std::min<size_t>(4, head.size() - at), MSG_NOSIGNAL) < 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    char reply[4096];
    pollfd p{fd, POLLIN, 0};
    if (closed || poll(&p, 1, 5000) <= 0 || recv(fd, reply, sizeof reply, 0) <= 0) {
      closed = true;
    } else {
      ++answered;
    }
  }
  close(fd);
  EXPECT_TRUE(closed);
  EXPECT_GE(answered, 1);
  EXPECT_LE(answered, 4);
}

// Bodies held at once never pass the server's budget: a head whose body
// would pass it is refused (503) at once, and a body that arrives after the
// others have gone fits again.
TEST_F(Limits, BodiesTogetherStayWithinTheBudget) {
  HttpLimits l;
  l.max_body_bytes = 1024 * 1024;
  l.body_budget_bytes = 2 * 1024 * 1024;
  l.read_timeout_s = 5;
  Start(l);
  const std::string head =
      "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(l.max_body_bytes) +
      "\r\n\r\n";
  std::vector<int> fds;
  int unavailable = 0;
  for (int i = 0; i < 4; ++i) {
    fds.push_back(RawSocket(port_));
    ASSERT_EQ(send(fds.back(), head.data(), head.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(head.size()));
    pollfd p{fds.back(), POLLIN, 0};
    char reply[64] = {};
    // The first two are taken in and wait for their bodies.
    if (poll(&p, 1, i < 2 ? 300 : 3000) > 0 && recv(p.fd, reply, sizeof reply - 1, 0) > 0) {
      EXPECT_TRUE(std::string(reply).starts_with("HTTP/1.1 503")) << reply;
      ++unavailable;
    }
  }
  EXPECT_EQ(unavailable, 2);
  for (const int fd : fds) close(fd);
  // Once those bodies are given up, a body of the same size is taken again.
  // The server gives them up when its threads see the two connections end,
  // which a busy machine may delay: until then the body is refused.
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(30, 0);
  std::optional<std::string> body;  // of the last answer; none without one
  EXPECT_TRUE(testing_support::WaitUntil(
      [&] {
        const auto res = client.Post("/x", std::string(l.max_body_bytes, 'a'), "text/plain");
        body = res ? std::optional(res->body) : std::nullopt;
        return res && res->status != 503;
      },
      testing_support::kWaitLimit, std::chrono::milliseconds(100)));
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "POST /x 1048576");
}

// A body must keep coming at the minimum rate: a trickle below it ends, a
// slow body above it arrives whole.
TEST_F(Limits, BodyBelowTheMinimumRateEnds) {
  HttpLimits l;
  l.min_body_bytes_per_window = 4000;
  l.body_window_s = 1;
  l.read_timeout_s = 5;
  l.request_deadline_s = 1;
  Start(l);
  const auto send_at = [&](size_t bytes_per_100ms, int pieces) {
    const int fd = RawSocket(port_);
    const std::string head = "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: " +
                             std::to_string(bytes_per_100ms * static_cast<size_t>(pieces)) +
                             "\r\n\r\n";
    bool sent = send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
    const std::string piece(bytes_per_100ms, 'b');
    for (int i = 0; i < pieces && sent; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      pollfd p{fd, POLLIN, 0};
      sent = poll(&p, 1, 0) == 0 && send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) > 0;
    }
    std::string reply;
    char buffer[256];
    pollfd p{fd, POLLIN, 0};
    for (int wait_ms = 10000; poll(&p, 1, wait_ms) > 0; wait_ms = 1000) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      reply.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return reply;
  };
  // 10 kB/s for 3 s, beyond the head's deadline: taken whole.
  const std::string slow = send_at(1000, 30);
  EXPECT_NE(slow.find("POST /x 30000"), std::string::npos) << slow;
  // 1 kB/s: the first window ends short.
  EXPECT_EQ(send_at(100, 40).find("POST /x"), std::string::npos);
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

// A target in absolute form is served as its path; HEAD has the fields of
// the GET's reply and none of its body; a client's Connection: close ends the
// connection after the reply.
TEST_F(Limits, AbsoluteTargetsHeadAndTheClientsClose) {
  Start({});
  struct Case {
    const char* name;
    std::string request;
    std::string body;
    std::string length;
  };
  const Case cases[] = {
      {"absolute form", "GET http://a:1/x?y=1 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       "GET /x 0", "8"},
      {"HEAD", "HEAD /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "", "8"},
      {"HTTP/1.0", "GET /x HTTP/1.0\r\n\r\n", "GET /x 0", "8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const web_testing::RawReply r = web_testing::Exchange(port_, c.request);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("content-length"), c.length);
    EXPECT_EQ(r.Header("connection"), "close");
    EXPECT_TRUE(r.closed);
  }
}

// Reads until the peer ends the connection (or wait_ms passes without a
// byte): what came.
std::string ReadToEnd(int fd, int wait_ms) {
  std::string in;
  std::vector<char> buffer(64 * 1024);
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, wait_ms) > 0) {
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    in.append(buffer.data(), static_cast<size_t>(n));
  }
  return in;
}

// A reply larger than the socket takes at once goes out whole, and the
// connection then serves the request the peer sent behind it.
TEST_F(Limits, LargeReplyThenTheNextRequestOnTheConnection) {
  Start({});
  const int fd = RawSocket(port_);
  const std::string both =
      "GET /big HTTP/1.1\r\nHost: a\r\n\r\nGET /ok HTTP/1.1\r\nHost: a\r\nConnection: "
      "close\r\n\r\n";
  ASSERT_EQ(send(fd, both.data(), both.size(), MSG_NOSIGNAL), static_cast<ssize_t>(both.size()));
  const std::string in = ReadToEnd(fd, 20000);
  close(fd);
  const size_t first_body = in.find("\r\n\r\n") + 4;
  ASSERT_GE(in.size(), first_body + kBigReplyBytes);
  EXPECT_EQ(in.find_first_not_of('b', first_body), first_body + kBigReplyBytes);
  const std::string second = in.substr(first_body + kBigReplyBytes);
  EXPECT_TRUE(second.starts_with("HTTP/1.1 200 OK\r\n")) << second.substr(0, 100);
  EXPECT_TRUE(second.ends_with("\r\n\r\nGET /ok 0")) << second;
}

// A peer that takes nothing of its reply for the write time-out is dropped:
// what it reads afterwards ends long before the reply would.
TEST_F(Limits, ReaderThatTakesNothingIsDropped) {
  HttpLimits l;
  l.write_timeout_s = 1;
  Start(l);
  // A small receive window: the kernel holds little of the reply for it.
  const std::vector<int> reader =
      web_testing::SlowReaders("127.0.0.1", port_, "GET /big HTTP/1.1\r\nHost: a\r\n\r\n", 1);
  ASSERT_EQ(reader.size(), 1u);
  const int fd = reader.front();
  std::this_thread::sleep_for(std::chrono::seconds(4));  // the time-out and a noisy margin
  const std::string in = ReadToEnd(fd, 20000);
  close(fd);
  EXPECT_LT(in.size(), kBigReplyBytes);
  EXPECT_TRUE(Serves(port_));
}

TEST_F(Limits, PortTakenFailsTheStart) {
  Start({});
  HttpServer second(&Echo);
  EXPECT_THROW(second.Activate("127.0.0.1", port_), std::runtime_error);
  server_->Deactivate();
  EXPECT_FALSE(server_->Active());
}

}  // namespace
