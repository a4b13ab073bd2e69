// The places of an HTTP server come free: a reply must be taken at a floor
// rate, a full server lets go the connection worth least to its peer for a
// newcomer, a closing reply arrives whole, a failure of the connection loop
// closes what it held, and a server whose threads cannot be made does not
// start. Over real sockets, each peer from an address of its own.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/cp1251.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/web/raw_http.h"
#include "web/engine/connection_loop.h"
#include "web/engine/http_server.h"

// Named: in a unity build its helpers meet those of the other tests.
namespace engine_places {
namespace {

using Clock = std::chrono::steady_clock;
using testing_support::WaitUntil;
using web::HttpLimits;
using web::HttpServer;
using web_testing::ConnectFrom;

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * kKiB;
// A reply far longer than any test reads of it.
constexpr size_t kEndlessBytes = 64 * kMiB;
constexpr size_t kTwoMiB = 2 * kMiB;
// A peer's receive buffer that holds little of its reply: what it takes is
// about what it reads.
constexpr int kSmallReceiveBytes = 4096;

// Bytes that tell a place of a body from the places near it, so that a hole
// or a repeat shows: a block of a prime length, repeated (made at memory
// speed, which a sanitizer build needs for 64 MiB).
std::shared_ptr<const std::string> Pattern(size_t size) {
  constexpr size_t kBlock = 65521;
  std::string text;
  text.reserve(size + kBlock);
  for (size_t i = 0; i < kBlock; ++i)
    text.push_back(static_cast<char>('a' + (i * 7 + i / 251) % 26));
  while (text.size() < size) text.append(text, 0, std::min(text.size(), size - text.size()));
  return std::make_shared<const std::string>(std::move(text));
}

// Made once and shared by every reply, as a file's bytes are.
const std::shared_ptr<const std::string>& Endless() {
  static const auto& text = *new std::shared_ptr<const std::string>(Pattern(kEndlessBytes));
  return text;
}
const std::shared_ptr<const std::string>& TwoMiB() {
  static const auto& text = *new std::shared_ptr<const std::string>(Pattern(kTwoMiB));
  return text;
}

void Shared(web::WebReply& reply, const std::shared_ptr<const std::string>& text, size_t size) {
  reply.content_type = "application/octet-stream";
  reply.file_body = platform::TextBody(text);
  reply.file_from = 0;
  reply.file_size = size;
}

// /endless: 64 MiB; /two: 2 MiB; /kib/N: N KiB; anything else: "ok".
void Handler(const web::WebRequest& r, web::WebReply& reply) {
  if (r.document == "/endless") return Shared(reply, Endless(), kEndlessBytes);
  if (r.document == "/two") return Shared(reply, TwoMiB(), kTwoMiB);
  if (r.document.starts_with("/kib/"))
    return Shared(reply, Endless(), std::stoul(r.document.substr(5)) * kKiB);
  reply.content_type = "text/plain";
  reply.text = "ok";
}

// 127.<net>.x.y: the peers of one role, each from an address of its own.
std::string Address(int net, int n) {
  return "127." + std::to_string(net) + "." + std::to_string(n / 250) + "." +
         std::to_string(1 + n % 250);
}
constexpr int kReadersNet = 1;
constexpr int kGettersNet = 2;
constexpr int kHostilesNet = 3;
constexpr int kHeldNet = 4;

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string Get(const std::string& target, const std::string& more = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: a\r\n" + more + "\r\n";
}

// The TCP state of our end: TCP_ESTABLISHED while both sides are open,
// TCP_CLOSE_WAIT once the server has ended its side, TCP_CLOSE once it has
// reset the connection.
int TcpState(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return -1;
  return info.tcpi_state;
}

// A peer that reads a reply as it pleases.
struct Reader {
  int fd = -1;
  size_t got = 0;      // bytes of the reply, its head included
  bool ended = false;  // the server ended or reset the connection
};

// Takes what has come, up to `most` bytes, without waiting.
void Take(Reader& r, size_t most) {
  char buffer[16 * kKiB];
  while (most > 0 && !r.ended) {
    const ssize_t n = recv(r.fd, buffer, std::min(most, sizeof buffer), MSG_DONTWAIT);
    if (n > 0) {
      r.got += static_cast<size_t>(n);
      most -= static_cast<size_t>(n);
    } else {
      r.ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
      return;
    }
  }
}

Reader OpenReader(const std::string& ip, int port, const std::string& request) {
  Reader r;
  r.fd = ConnectFrom(ip.c_str(), port, kSmallReceiveBytes);
  EXPECT_GE(r.fd, 0) << ip;
  EXPECT_TRUE(r.fd >= 0 && SendAll(r.fd, request));
  return r;
}

struct Answered {
  int status = 0;
  double seconds = 0;  // from the connect to the whole reply
  std::string body;
};

// A GET of /ok on a connection of its own, closed by the client after the
// reply.
Answered TimedGet(const std::string& ip, int port) {
  Answered a;
  const auto start = Clock::now();
  const int fd = ConnectFrom(ip.c_str(), port);
  if (fd < 0 || !SendAll(fd, Get("/ok"))) {
    if (fd >= 0) close(fd);
    return a;
  }
  std::string in;
  char buffer[4096];
  pollfd p{fd, POLLIN, 0};
  while (!in.ends_with("\r\n\r\nok") && poll(&p, 1, 20000) > 0) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    in.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  a.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (in.starts_with("HTTP/1.1 ")) a.status = std::atoi(in.c_str() + 9);
  const size_t body = in.find("\r\n\r\n");
  if (body != std::string::npos) a.body = in.substr(body + 4);
  return a;
}

class Places : public ::testing::Test {
 protected:
  void Start(HttpLimits limits) {
    // Made before the server runs, so that no reply waits for them.
    Endless();
    TwoMiB();
    limits.name = "Places";
    server_ = std::make_unique<HttpServer>(&Handler, limits);
    server_->Activate("127.0.0.1", 0);
    port_ = server_->Port();
    ASSERT_GT(port_, 0);
  }
  std::string Log() const { return program_.dir().Read("log_service.txt"); }

  testing_support::ProgramDirFixture program_;
  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
};

// Readers that fill the server and each take about 3 KB every 4 s fall below
// the floor (10 KB in each window; 4 s windows here) and are let go; a GET
// beside them is then answered at once.
TEST_F(Places, ReadersBelowTheFloorAreLetGoAndAGetBesideIsAnswered) {
  constexpr int kCap = 40;
  HttpLimits l;
  l.max_connections = kCap;
  l.body_window_s = 4;
  Start(l);
  std::vector<Reader> readers;
  for (int i = 0; i < kCap; ++i)
    readers.push_back(OpenReader(Address(kReadersNet, i), port_, Get("/endless")));
  const auto give_up = Clock::now() + std::chrono::seconds(40);
  const auto all_ended = [&] {
    for (const Reader& r : readers)
      if (!r.ended && TcpState(r.fd) != TCP_CLOSE) return false;
    return true;
  };
  while (!all_ended() && Clock::now() < give_up) {
    for (Reader& r : readers) Take(r, 3 * kKiB);
    WaitUntil([] { return false; }, std::chrono::seconds(4), std::chrono::milliseconds(100));
  }
  // What is left in a receive buffer comes before the reset.
  for (Reader& r : readers) {
    Take(r, kMiB);
    EXPECT_TRUE(r.ended);
    EXPECT_LT(r.got, 64 * kKiB);
    close(r.fd);
  }
  const Answered a = TimedGet(Address(kGettersNet, 0), port_);
  EXPECT_EQ(a.status, 200);
  EXPECT_LT(a.seconds, 1.0);
}

// A peer on a slow line, taking its reply at 5 KiB/s, is well above the
// floor (10 KiB in each 10 s) and gets the reply whole, though it takes
// longer than a window. A small receive buffer and a closing reply: it is the
// peer's pace that counts, not what the server's socket holds.
TEST_F(Places, AReplyTakenAt5KiBPerSecondArrivesWhole) {
  Start({});
  constexpr size_t kReplyKiB = 60;
  constexpr size_t kPerTenthOfASecond = 512;
  Reader r = OpenReader(Address(kReadersNet, 0), port_,
                        Get("/kib/" + std::to_string(kReplyKiB), "Connection: close\r\n"));
  const auto give_up = Clock::now() + std::chrono::seconds(60);
  while (!r.ended && Clock::now() < give_up) {
    Take(r, kPerTenthOfASecond);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(r.ended);
  EXPECT_GT(r.got, kReplyKiB * kKiB);  // the head, and every byte of the body
  close(r.fd);
}

// A reply on a connection kept alive is held to the floor too, though the
// server's socket holds all of it: the wait for the next request begins once
// the peer has taken the reply (a peer slower than the keep-alive time but
// above the floor asks again on the same connection), and a peer below the
// floor is let go, the rest of its reply thrown away. The floor is 10 KiB in
// each 4 s here, the keep-alive time 1 s.
TEST_F(Places, AReplyKeptAliveIsTakenAtTheFloorBeforeTheNextRequestIsAwaited) {
  HttpLimits l;
  l.body_window_s = 4;
  l.keep_alive_timeout_s = 1;
  Start(l);
  constexpr size_t kReplyKiB = 40;
  struct Pace {
    const char* name;
    size_t per_tenth_of_a_second;
    bool above;
  };
  const Pace paces[] = {{"5 KiB/s", 512, true}, {"0.7 KiB/s", 70, false}};
  std::vector<Reader> readers;
  for (size_t i = 0; i < std::size(paces); ++i)
    readers.push_back(OpenReader(Address(kReadersNet, static_cast<int>(i)), port_,
                                 Get("/kib/" + std::to_string(kReplyKiB))));
  const size_t whole = kReplyKiB * kKiB;
  const auto done = [&](const Reader& r) {
    return r.ended || r.got > whole || TcpState(r.fd) == TCP_CLOSE;
  };
  const auto give_up = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < give_up && !(done(readers[0]) && done(readers[1]))) {
    for (size_t i = 0; i < readers.size(); ++i)
      if (!done(readers[i])) Take(readers[i], paces[i].per_tenth_of_a_second);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (size_t i = 0; i < readers.size(); ++i) {
    SCOPED_TRACE(paces[i].name);
    Reader& r = readers[i];
    if (paces[i].above) {
      ASSERT_GT(r.got, whole);
      ASSERT_TRUE(SendAll(r.fd, Get("/ok")));
      const size_t before = r.got;
      EXPECT_TRUE(WaitUntil([&] {
        Take(r, kKiB);
        return r.ended || r.got > before;
      }));
      EXPECT_FALSE(r.ended);
    } else {
      EXPECT_EQ(TcpState(r.fd), TCP_CLOSE);
      EXPECT_LT(r.got, whole);
    }
    close(r.fd);
  }
}

// What one held connection of a full server is doing when a newcomer comes.
enum class Holds {
  kHeadWait,    // connected, has sent nothing
  kLingering,   // has read its closing reply, sends nothing, has not closed
  kSlowReader,  // reads nothing of a long reply
  kFastReader,  // reads a long reply steadily
};

struct HeldPeer {
  Holds holds;
  int fd = -1;
};

// Whether the server has let the peer go: ended a waiting connection,
// reset a reader's, closed a lingering one (a byte sent to it then meets a
// reset).
bool LetGo(const HeldPeer& p) {
  if (p.holds == Holds::kHeadWait) return TcpState(p.fd) != TCP_ESTABLISHED;
  if (p.holds == Holds::kLingering) (void)!send(p.fd, "x", 1, MSG_NOSIGNAL);
  return TcpState(p.fd) == TCP_CLOSE;
}

// Reads the reply of every fast reader added at about 640 KiB/s until it
// goes.
class FastReading {
 public:
  FastReading()
      : thread_([this] {
          char buffer[64 * kKiB];
          while (!stop_) {
            std::vector<int> fds;
            {
              std::lock_guard lock(mutex_);
              fds = fds_;
            }
            for (const int fd : fds) (void)!recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        }) {}
  ~FastReading() {
    stop_ = true;
    thread_.join();
  }
  FastReading(const FastReading&) = delete;
  FastReading& operator=(const FastReading&) = delete;
  void Add(int fd) {
    std::lock_guard lock(mutex_);
    fds_.push_back(fd);
  }

 private:
  std::mutex mutex_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A full server lets go, for a newcomer: a connection lingering after its
// reply, else the one waiting longest for a head, else the slowest reader of
// a reply; the others are left as they are. The count of those let go
// reaches the log.
TEST_F(Places, AFullServerLetsGoWhoIsWorthLeastToItsPeer) {
  struct Case {
    const char* name;
    std::vector<Holds> held;  // opened in this order
    size_t let_go;            // which of them gives way
  };
  const Case cases[] = {
      {"lingering before waiting", {Holds::kHeadWait, Holds::kFastReader, Holds::kLingering}, 2},
      {"the longest waiting before a reader",
       {Holds::kSlowReader, Holds::kHeadWait, Holds::kHeadWait},
       1},
      {"the slowest reader", {Holds::kFastReader, Holds::kSlowReader, Holds::kFastReader}, 1},
  };
  int peer = 0;
  for (size_t at = 0; at < std::size(cases); ++at) {
    const Case& c = cases[at];
    SCOPED_TRACE(c.name);
    HttpLimits l;
    l.max_connections = static_cast<int>(c.held.size());
    Start(l);
    std::vector<HeldPeer> held;
    {
      FastReading reading;
      for (size_t i = 0; i < c.held.size(); ++i) {
        const Holds h = c.held[i];
        const std::string ip = Address(kHeldNet, peer++);
        HeldPeer p{h, -1};
        if (h == Holds::kHeadWait) {
          p.fd = ConnectFrom(ip.c_str(), port_);
          // Another moment, another place in the order of waiting.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } else if (h == Holds::kLingering) {
          p.fd = ConnectFrom(ip.c_str(), port_);
          ASSERT_TRUE(SendAll(p.fd, Get("/ok", "Connection: close\r\n")));
          // Its whole reply, and the end of the server's side.
          Reader r{p.fd};
          ASSERT_TRUE(WaitUntil([&] {
            Take(r, kKiB);
            return r.ended;
          }));
        } else {
          p.fd = OpenReader(ip, port_, Get("/endless")).fd;
          if (h == Holds::kFastReader) reading.Add(p.fd);
          // After the last reader: a reply shows its pace after a second.
          const bool last_reader = std::none_of(
              c.held.begin() + static_cast<std::ptrdiff_t>(i) + 1, c.held.end(), [](Holds later) {
                return later == Holds::kSlowReader || later == Holds::kFastReader;
              });
          if (last_reader) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        }
        ASSERT_GE(p.fd, 0);
        held.push_back(p);
      }
      const Answered a = TimedGet(Address(kGettersNet, static_cast<int>(at)), port_);
      EXPECT_EQ(a.status, 200);
      EXPECT_TRUE(WaitUntil([&] { return LetGo(held[c.let_go]); }));
      for (size_t i = 0; i < held.size(); ++i)
        EXPECT_EQ(LetGo(held[i]), i == c.let_go) << i << " state " << TcpState(held[i].fd);
    }
    for (const HeldPeer& p : held) close(p.fd);
    const std::string line = "Соединения отпущены для новых (Places): 1"_w;
    EXPECT_TRUE(WaitUntil([&] {
      const std::string log = Log();
      size_t lines = 0;
      for (size_t from = log.find(line); from != std::string::npos; from = log.find(line, from + 1))
        ++lines;
      return lines == at + 1;
    })) << Log();
    server_.reset();
  }
}

// Clients that send a bad head and then a byte every 0.2 s, opened again as
// they are closed, fill the server with connections that linger after their
// refusal: GETs beside them, one every 0.5 s, are all answered.
TEST_F(Places, RefusedClientsThatGoOnSendingGiveWayToGets) {
  constexpr int kCap = 40;
  constexpr int kGets = 20;
  HttpLimits l;
  l.max_connections = kCap;
  Start(l);
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::thread hostiles([&] {
    const std::string bad = "GET / HTTP/1.1\r\nHost: a\r\nNo colon here\r\n\r\n";
    std::vector<int> fds(kCap, -1);
    char sink[4096];
    while (!stop) {
      for (int i = 0; i < kCap; ++i) {
        int& fd = fds[static_cast<size_t>(i)];
        if (fd >= 0 && (send(fd, "x", 1, MSG_NOSIGNAL) < 0 || TcpState(fd) == TCP_CLOSE)) {
          close(fd);
          fd = -1;
        }
        if (fd < 0) {
          fd = ConnectFrom(Address(kHostilesNet, i).c_str(), port_);
          if (fd >= 0 && SendAll(fd, bad)) ++opened;
        }
        if (fd >= 0) (void)!recv(fd, sink, sizeof sink, MSG_DONTWAIT);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    for (const int fd : fds)
      if (fd >= 0) close(fd);
  });
  ASSERT_TRUE(WaitUntil([&] { return opened.load() >= 2 * kCap; }));
  int answered = 0;
  for (int i = 0; i < kGets; ++i) {
    if (TimedGet(Address(kGettersNet, i), port_).status == 200) ++answered;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  stop = true;
  hostiles.join();
  EXPECT_EQ(answered, kGets);
}

// A reply that closes its connection arrives whole, with the next request
// sent right behind its own (in one write, or as the reply begins), taken
// by a peer slower than the server: the server closes only once the peer
// has it all, and what comes behind never resets the connection under it.
TEST_F(Places, AClosingReplyArrivesWholeWithTheNextRequestBehindIt) {
  Start({});
  const std::string first = Get("/two", "Connection: close\r\n");
  const std::string next = Get("/ok");
  for (const bool together : {true, false}) {
    SCOPED_TRACE(together ? "in one write" : "as the reply begins");
    const int fd =
        ConnectFrom(Address(kReadersNet, together ? 0 : 1).c_str(), port_, kSmallReceiveBytes);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, together ? first + next : first));
    std::string in;
    char buffer[16 * kKiB];
    pollfd p{fd, POLLIN, 0};
    bool sent_next = together;
    // A few hundred KiB/s: the reply takes longer than a peer may linger.
    while (poll(&p, 1, 20000) > 0) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      in.append(buffer, static_cast<size_t>(n));
      if (!sent_next) sent_next = SendAll(fd, next);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    close(fd);
    const size_t body = in.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_NE(in.find("Connection: close\r\n"), std::string::npos);
    EXPECT_EQ(in.size() - body - 4, kTwoMiB);
    EXPECT_TRUE(in.compare(body + 4, std::string::npos, *TwoMiB()) == 0);
  }
}

// The connection loop itself, failing: what it held is closed, a reply
// handed to it afterwards closes its connection on its worker, its
// listener is closed, and the failure is in the log.
TEST(ConnectionLoopFailure, IsLoggedAndClosesEveryConnection) {
  testing_support::ProgramDirFixture program;
  int port = 0;
  const int listener = platform::OpenListener("127.0.0.1", 0, 16, port);
  ASSERT_GE(listener, 0);
  std::mutex mutex;
  std::vector<web::Connection> served;
  std::atomic<bool> fail{false};
  web::ConnectionLimits limits;
  limits.name = "Loop";
  limits.tick_ms = 50;
  web::ConnectionLoop loop(
      listener, limits,
      [&](web::Connection c) {
        std::lock_guard lock(mutex);
        served.push_back(std::move(c));
      },
      [&](int64_t) {
        if (fail) throw std::runtime_error("out of memory");
      });
  std::thread running([&] { loop.Run(); });
  const int waiting = ConnectFrom("127.0.0.1", port);
  const int asking = ConnectFrom("127.0.0.1", port);
  ASSERT_TRUE(SendAll(asking, Get("/ok")));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mutex);
    return served.size() == 1;
  }));
  fail = true;
  running.join();
  EXPECT_TRUE(loop.Failed());
  Reader w{waiting};
  EXPECT_TRUE(WaitUntil([&] {
    Take(w, kKiB);
    return w.ended;
  }));
  web::OutgoingReply reply;
  reply.head = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  reply.end = web::ConnectionEnd::kKeepOpen;
  reply.connection = std::move(served.front());
  loop.Send(std::move(reply));
  Reader a{asking};
  EXPECT_TRUE(WaitUntil([&] {
    Take(a, kKiB);
    return a.ended;
  }));
  EXPECT_LT(ConnectFrom("127.0.0.1", port), 0);
  EXPECT_NE(program.dir()
                .Read("log_service.txt")
                .find("Ошибка HTTP сервера (Loop), соединения закрыты: out of memory"_w),
            std::string::npos);
  close(waiting);
  close(asking);
}

size_t Entries(const char* folder) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

// A server that cannot make one of its threads (a limit on the process's
// threads) does not start: it throws, and leaves no thread, descriptor or
// listener behind; once threads can be made it starts and serves, and its
// stop returns at once with connections held. Run in a process of its own
// (below): the limit is the whole process's.
TEST(ServerThreads, DISABLED_ChildAServerWhoseThreadsCannotBeMadeDoesNotStart) {
  HttpLimits l;
  l.threads = 4;
  Endless();  // made before any server runs: a worker that made it would hold the stop
  {
    // The process's spare descriptor, kept from the first start on.
    HttpServer first(&Handler, l);
    first.Activate("127.0.0.1", 0);
  }
  const size_t descriptors = Entries("/proc/self/fd");
  const size_t threads = Entries("/proc/self/task");
  // The workers first, then the loop's thread.
  for (const int allowed : {0, 2, 4}) {
    SCOPED_TRACE(allowed);
    platform::FailThreadsAfter(allowed);
    HttpServer server(&Handler, l);
    try {
      server.Activate("127.0.0.1", 0);
      ADD_FAILURE() << "started";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("not started"), std::string::npos) << e.what();
    }
    platform::FailThreadsAfter(-1);
    EXPECT_FALSE(server.Active());
    EXPECT_EQ(Entries("/proc/self/fd"), descriptors);
    EXPECT_TRUE(WaitUntil([&] { return Entries("/proc/self/task") == threads; }));
    server.Deactivate();
  }
  HttpServer server(&Handler, l);
  server.Activate("127.0.0.1", 0);
  EXPECT_EQ(TimedGet("127.0.0.1", server.Port()).status, 200);
  const int waiting = ConnectFrom("127.0.0.1", server.Port());
  const Reader reading = OpenReader("127.0.0.1", server.Port(), Get("/endless"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto before = Clock::now();
  server.Deactivate();
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - before).count(), 1.0);
  EXPECT_FALSE(server.Active());
  close(waiting);
  close(reading.fd);
}

TEST(ServerThreads, AServerWhoseThreadsCannotBeMadeDoesNotStart) {
  char self[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  // The child runs its one test whole: no shard and no report file of this
  // run's reaches it.
  const std::string command =
      "exec env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX -u GTEST_SHARD_STATUS_FILE "
      "-u GTEST_OUTPUT '" +
      std::string(self, static_cast<size_t>(n)) +
      "' --gtest_also_run_disabled_tests "
      "--gtest_filter=ServerThreads.DISABLED_ChildAServerWhoseThreadsCannotBeMadeDoesNotStart 2>&1";
  std::string output;
  const int status = platform::RunShell(command, output);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
}

}  // namespace
}  // namespace engine_places
