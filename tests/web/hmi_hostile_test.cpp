// The operator HMI against hostile requests over real sockets: bodies before
// credentials, command bodies past what a command needs, ranges, oversized
// heads, and many parallel bodies against the process's memory.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/globals.h"
#include "core/perem.h"
#include "tests/support/loopback.h"
#include "tests/support/wait.h"
#include "tests/web/hmi_fixture.h"
#include "tests/web/raw_http.h"
#include "web/connection_caps.h"
#include "web/hmi_schemes.h"

using core::Perem;

namespace {

using web_testing::AddHmiVariable;
using web_testing::AddScheme;
using web_testing::AddUser;
using web_testing::Exchange;
using web_testing::RawReply;

constexpr char kAuth[] = "Authorization: Basic b3A6cHc=\r\n";  // op:pw
// An answer that comes before the read time-out (5 s) could have run out.
constexpr double kAtOnceS = 4.0;

std::string HmiRequestText(const std::string& method, const std::string& target,
                           const std::string& headers, const std::string& body,
                           size_t announced = std::string::npos) {
  const size_t length = announced == std::string::npos ? body.size() : announced;
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n" + body;
}

class HmiHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    pump_ = AddHmiVariable("Pump", "0", core::cmDirect);
    AddScheme("boiler", "Boiler", {"<svg>", "<text>{{val.Pump}}</text>", "</svg>"});
    web::PrepareSchemes();
    AddUser({"op", "pw", true, true, {}, ""});
    script_ = std::string(1000, 's');
    fixture_.WriteSiteFile("js/a.js", script_);
    port_ = fixture_.StartHmi();
    ASSERT_GT(port_, 0);
  }
  void TearDown() override { fixture_.StopHmi(); }
  web_testing::HmiFixture fixture_;
  int pump_ = 0;
  std::string script_;
  int port_ = 0;
};

struct HmiCase {
  std::string name;
  std::string request;
  int status;
  bool closes;
  std::string content_range;
  std::string pump;  // the variable afterwards
};

TEST_F(HmiHostile, TableOfHostileRequests) {
  const std::string big(64 * 1024, 'b');
  const size_t post_bytes = 4 * 1024 * 1024 - 4 * 1024;
  const HmiCase cases[] = {
      {"4 MiB command without credentials",
       HmiRequestText("POST", "/control.php", "", "Pump&1" + big, post_bytes), 401, true, "", "0"},
      {"a command from another site",
       HmiRequestText("POST", "/control.php", std::string(kAuth) + "Origin: http://evil\r\n",
                      "Pump&1"),
       403, false, "", "0"},
      {"a command body past what a command needs",
       HmiRequestText("POST", "/control.php", kAuth, "Pump&1" + std::string(5000, ' ')), 413, true,
       "", "0"},
      {"chunks past what a command needs",
       "POST /control.php HTTP/1.1\r\nHost: x\r\n" + std::string(kAuth) +
           "Transfer-Encoding: chunked\r\n\r\n2000\r\n" + std::string(0x2000, 'c') +
           "\r\n0\r\n\r\n",
       413, true, "", "0"},
      {"a command", HmiRequestText("POST", "/control.php", kAuth, "Pump&1"), 200, false, "", "1"},
      {"a range of a feed",
       "GET /1.json HTTP/1.1\r\nHost: x\r\n" + std::string(kAuth) + "Range: bytes=0-3\r\n\r\n", 200,
       false, "", "0"},
      {"a range of a script",
       "GET /js/a.js HTTP/1.1\r\nHost: x\r\n" + std::string(kAuth) + "Range: bytes=0-9\r\n\r\n",
       206, false, "bytes 0-9/1000", "0"},
      {"a page without credentials", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 401, false, "", "0"},
      {"a 100 KB URL", "GET /" + std::string(100 * 1024, 'u') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414,
       true, "", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Perem[static_cast<size_t>(pump_)].Value.Set("0");
    const RawReply r = Exchange(port_, c.request);
    ASSERT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("x-frame-options"), "DENY");
    EXPECT_EQ(r.Header("content-security-policy"), "frame-ancestors 'none'");
    EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.Header("content-range"), c.content_range);
    EXPECT_LE(r.body.size(), 30 * 1024u);
    if (c.closes) {
      EXPECT_TRUE(r.closed);
      EXPECT_EQ(r.Header("connection"), "close");
      // Error replies came only after the read time-out once; a refusal of
      // a large body is timed by how fast the client sends it (its memory
      // is what shows that nothing of it was kept).
      if (c.status != 401 && c.status != 403) {
        EXPECT_LT(r.seconds, kAtOnceS);
      }
    }
    EXPECT_EQ(Perem[static_cast<size_t>(pump_)].Value.Get(), c.pump);
  }
}

// A request sent from many connections at once: how many answers were the
// refusal looked for, and the process's resident memory before and at its
// highest while they ran.
struct AtOnce {
  int refused = 0;
  size_t before = 0;
  size_t peak = 0;
};

AtOnce SendAtOnce(int port, const std::string& request, int clients,
                  const std::function<bool(const RawReply&)>& refusal) {
  const size_t before = web_testing::ResidentBytes();
  std::atomic<size_t> peak{before};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&] {
      if (refusal(Exchange(port, request))) ++refused;
      const size_t now = web_testing::ResidentBytes();
      size_t seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
    });
  for (auto& t : threads) t.join();
  return {refused.load(), before, peak.load()};
}

// 64 clients post 4 MiB - 4 KiB each without credentials, at once: each is
// refused from its head, and the process does not grow by their bodies.
TEST_F(HmiHostile, ParallelBodiesWithoutCredentialsCostNoMemory) {
  constexpr int kClients = 64;
  const size_t post_bytes = 4 * 1024 * 1024 - 4 * 1024;
  const std::string request =
      HmiRequestText("POST", "/control.php", "", std::string(post_bytes, 'x'));
  const AtOnce sent =
      SendAtOnce(port_, request, kClients, [](const RawReply& r) { return r.status == 401; });
  EXPECT_EQ(sent.refused, kClients);
  // 64 bodies held by the server would be 256 MiB. ThreadSanitizer keeps
  // megabytes of its own per thread (128 here), which is no memory of the
  // server's: the bound holds in the other builds.
#ifndef __SANITIZE_THREAD__
  EXPECT_LT(sent.peak, sent.before + 64 * 1024 * 1024) << sent.before << " -> " << sent.peak;
#endif
  EXPECT_EQ(Perem[static_cast<size_t>(pump_)].Value.Get(), "0");
}

// A body that inflates a thousandfold: 32 MiB of zeros in gzip, a few
// tens of kilobytes on the wire.
std::string GzipBomb() {
  constexpr size_t kInflated = 32 * 1024 * 1024;
  const std::string zeros(kInflated, '\0');
  z_stream z{};
  constexpr int kGzipWindow = 15 + 16;
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, kInflated), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
  z.avail_in = static_cast<uInt>(zeros.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// PRI, the method of HTTP/2's preface, with a body in gzip, eight at once
// and without credentials: each is refused from its head (501) and nothing
// is read or inflated.
TEST_F(HmiHostile, PriBodiesAreNeitherReadNorInflated) {
  constexpr int kClients = 8;
  const std::string bomb = GzipBomb();
  std::ostringstream size;
  size << std::hex << bomb.size();
  const std::string request =
      "PRI / HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
      size.str() + "\r\n" + bomb + "\r\n0\r\n\r\n";
  const AtOnce sent = SendAtOnce(port_, request, kClients,
                                 [](const RawReply& r) { return r.status == 501 && r.closed; });
  EXPECT_EQ(sent.refused, kClients);
  // Inflated, the bodies would be 256 MiB.
#ifndef __SANITIZE_THREAD__
  EXPECT_LT(sent.peak, sent.before + 64 * 1024 * 1024) << sent.before << " -> " << sent.peak;
#endif
  EXPECT_EQ(Exchange(port_, "GET / HTTP/1.1\r\nHost: x\r\n" + std::string(kAuth) + "\r\n").status,
            200);
}

// 300 wrong passwords from one address, as fast as the wire takes them: a
// few are looked at (401), then the address is refused (429) for a while,
// the right password from it too, while the right password from another
// address is served at once. The log names the address, never a password.
TEST_F(HmiHostile, GuessedPasswordsAreSlowedPerAddress) {
  constexpr int kGuesses = 300;
  constexpr int kLookedAtPerHold = 5;
  constexpr double kHoldS = 10;
  const std::string wrong =
      "GET / HTTP/1.1\r\nHost: x\r\nAuthorization: Basic b3A6Z3Vlc3MtN2YzYQ==\r\n\r\n";
  const std::string right = "GET / HTTP/1.1\r\nHost: x\r\n" + std::string(kAuth) + "\r\n";
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  auto last_looked_at = t0;
  int looked_at = 0;
  int held_back = 0;
  int guesses = 0;
  // Until the last guess met a hold, so that the hold began with the last
  // guess looked at (the fifth of its row), whenever the loop ended.
  for (bool held = false; guesses < kGuesses || (!held && guesses < kGuesses + kLookedAtPerHold);
       ++guesses) {
    // Sent before the server counted it: the time since is never short.
    const auto sent_at = Clock::now();
    const RawReply r = Exchange(port_, wrong);
    held = r.status == 429 && r.closed;
    looked_at += r.status == 401 ? 1 : 0;
    held_back += held ? 1 : 0;
    if (r.status == 401) last_looked_at = sent_at;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  EXPECT_EQ(looked_at + held_back, guesses);
  EXPECT_LE(looked_at, kLookedAtPerHold * (1 + static_cast<int>(seconds / kHoldS))) << seconds;
  // The right password within the hold that began with the last 401 is held
  // back too.
  const RawReply right_held = Exchange(port_, right);
  const double since_hold = std::chrono::duration<double>(Clock::now() - last_looked_at).count();
  ASSERT_LT(since_hold, kHoldS) << "the machine stalled for a whole hold";
  EXPECT_EQ(right_held.status, 429);
  EXPECT_EQ(web_testing::ExchangeFrom("127.0.0.2", port_, right).status, 200);
  const std::string log = fixture_.dir().Read("log_service.txt");
  EXPECT_NE(log.find("127.0.0.1: 1\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("127.0.0.2"), std::string::npos) << log;
  EXPECT_EQ(log.find("guess-7f3a"), std::string::npos) << log;
}

// Refusals that end their connection (a method the HMI does not serve,
// credentials from an address held back), 200 at once from peers that never
// close: each is answered and its connection closed without holding a
// worker, and a GET with credentials from another address is answered at
// once beside them.
TEST_F(HmiHostile, RefusalsHoldNoWorker) {
  const std::string wrong =
      "GET / HTTP/1.1\r\nHost: x\r\nAuthorization: Basic b3A6Z3Vlc3MtN2YzYQ==\r\nConnection: "
      "close\r\n\r\n";
  const web_testing::HeldRefusal cases[] = {
      {"TRACE", 0, "TRACE / HTTP/1.1\r\nHost: x\r\n\r\n", 501},
      {"credentials from an address held back", 6,
       "GET / HTTP/1.1\r\nHost: x\r\n" + std::string(kAuth) + "\r\n", 429},
  };
  const std::string right =
      "GET / HTTP/1.1\r\nHost: x\r\n" + std::string(kAuth) + "Connection: close\r\n\r\n";
  web_testing::ExpectRefusalsHoldNoWorker(port_, web::CurrentConnectionCaps().hmi, cases, wrong,
                                          right);
}

// 150 peers from one address read an 8 MB file 4 KB every 3 s: a GET with
// credentials from another address is answered within 1 s beside them, and
// the process grows by far less than a copy of the file per peer would take.
TEST_F(HmiHostile, SlowReadersHoldNoWorkerAndNoCopy) {
  constexpr int kReaders = 150;
  constexpr size_t kFileBytes = 8 * 1024 * 1024;
  constexpr size_t kReadBytes = 4096;
  constexpr auto kReadEvery = std::chrono::seconds(3);
  constexpr double kAnswerWithinS = 1.0;
  fixture_.WriteSiteFile("js/big.js", std::string(kFileBytes, 'j'));
  const std::string big = "GET /js/big.js HTTP/1.1\r\nHost: x\r\n" + std::string(kAuth) + "\r\n";
  const std::string right =
      "GET / HTTP/1.1\r\nHost: x\r\n" + std::string(kAuth) + "Connection: close\r\n\r\n";
  ASSERT_EQ(web_testing::ExchangeFrom("127.0.0.2", port_, right).status, 200);
  [[maybe_unused]] const size_t before = web_testing::ResidentBytes();
  const std::vector<int> readers = web_testing::SlowReaders("127.0.0.1", port_, big, kReaders);
  // The server has taken every reader's request and sent it what it could:
  // the first bytes of each reply wait to be read.
  EXPECT_TRUE(testing_support::WaitUntil([&] {
    std::vector<pollfd> fds;
    for (const int fd : readers) fds.push_back({fd, POLLIN, 0});
    return poll(fds.data(), fds.size(), 0) == static_cast<int>(fds.size());
  }));
  std::atomic<bool> done{false};
  std::thread slowly([&] {
    std::vector<char> sink(kReadBytes);
    while (!done) {
      for (const int fd : readers) (void)!recv(fd, sink.data(), sink.size(), MSG_DONTWAIT);
      const auto next = std::chrono::steady_clock::now() + kReadEvery;
      while (!done && std::chrono::steady_clock::now() < next)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const RawReply r = web_testing::ExchangeFrom("127.0.0.2", port_, right);
  [[maybe_unused]] const size_t after = web_testing::ResidentBytes();
  done = true;
  slowly.join();
  for (const int fd : readers) close(fd);
  EXPECT_EQ(readers.size(), static_cast<size_t>(kReaders));
  EXPECT_EQ(r.status, 200);
  EXPECT_LT(r.seconds, kAnswerWithinS);
  // A copy per reader would be 1.2 GB. ThreadSanitizer keeps memory of its
  // own per thread, which is no memory of the server's.
#ifndef __SANITIZE_THREAD__
  EXPECT_LT(after, before + 150 * 1024 * 1024) << before << " -> " << after;
#endif
}

// More strangers sending their heads a byte at a time than the HMI has
// threads: a plain GET beside them is answered within 3 s, every time.
TEST_F(HmiHostile, SlowHeadsLeaveAThreadForAGet) {
  constexpr int kTricklers = 80;
  constexpr auto kByteEvery = std::chrono::milliseconds(100);
  constexpr double kAnswerWithinS = 3.0;
  const std::string right = "GET / HTTP/1.1\r\nHost: x\r\n" + std::string(kAuth) + "\r\n";
  ASSERT_EQ(Exchange(port_, right).status, 200);
  std::vector<int> slow;
  for (int i = 0; i < kTricklers; ++i) slow.push_back(testing_support::ConnectToLoopback(port_));
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: ";
    for (size_t at = 0; !done; ++at) {
      const char byte = at < head.size() ? head[at] : 'p';
      for (const int fd : slow) (void)!send(fd, &byte, 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(kByteEvery);
    }
  });
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Exchange(port_, right).status, 200);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
              kAnswerWithinS);
  }
  done = true;
  trickle.join();
  for (const int fd : slow) close(fd);
}

// More silent connections than the HMI takes at once (512): each newcomer
// lets the longest silent one go, so a GET with credentials beside them is
// answered within 1 s rather than closed unanswered.
TEST_F(HmiHostile, SilentConnectionsBeyondTheCapLetAGetIn) {
  constexpr int kSilent = 600;
  constexpr double kAnswerWithinS = 1.0;
  // This process holds its end of every connection and the server the
  // other: the soft limit is raised (never lowered) when it is too low.
  constexpr rlim_t kFilesNeeded = 2 * kSilent + 200;
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < kFilesNeeded)
    GTEST_SKIP() << "too few files here";
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < kFilesNeeded) {
    files.rlim_cur = kFilesNeeded;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  const std::string right = "GET / HTTP/1.1\r\nHost: x\r\n" + std::string(kAuth) + "\r\n";
  std::vector<int> silent;
  for (int i = 0; i < kSilent; ++i) {
    const int fd = testing_support::ConnectToLoopback(port_);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  // The server has taken them all in before the GET comes.
  EXPECT_TRUE(testing_support::WaitUntil(
      [&] { return testing_support::WaitingToBeAccepted(0, port_) == 0; }));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Exchange(port_, right).status, 200);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
            kAnswerWithinS);
  for (const int fd : silent) close(fd);
}

}  // namespace
