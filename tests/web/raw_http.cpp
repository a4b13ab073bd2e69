#include "tests/web/raw_http.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "tests/support/loopback.h"

namespace web_testing {

namespace {

using Clock = std::chrono::steady_clock;

// Sends until done, or until the server answers (as a browser or curl stops
// sending a body that the server has answered), stops taking bytes for a
// second or goes away.
size_t SendWhatIsTaken(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    pollfd p{fd, POLLOUT | POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0 || (p.revents & (POLLERR | POLLHUP | POLLIN)) != 0) break;
    const ssize_t n =
        send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return text;
}

void ParseHead(const std::string& head, RawReply& r) {
  const size_t sp = head.find(' ');
  if (sp != std::string::npos) r.status = std::atoi(head.c_str() + sp + 1);
  size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    const size_t end = head.find("\r\n", at + 2);
    const std::string line = head.substr(at + 2, end - at - 2);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      r.headers[Lower(line.substr(0, colon))] = line.substr(v);
    }
    at = end;
  }
}

RawReply ExchangeOn(int fd, const std::string& request, int wait_s) {
  RawReply r;
  if (fd < 0) return r;
  const auto sent_at = Clock::now();
  r.sent_bytes = SendWhatIsTaken(fd, request);
  const auto until = Clock::now() + std::chrono::seconds(wait_s);
  std::string in;
  size_t head_end = std::string::npos;
  size_t want = std::string::npos;
  char buffer[16384];
  while (Clock::now() < until) {
    if (head_end != std::string::npos && in.size() >= want) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      r.closed = true;
      break;
    }
    in.append(buffer, static_cast<size_t>(n));
    if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
      r.seconds = std::chrono::duration<double>(Clock::now() - sent_at).count();
      ParseHead(in.substr(0, head_end), r);
      const std::string length = r.Header("content-length");
      want = head_end + 4 + (length.empty() ? 0 : std::stoul(length));
    }
  }
  if (head_end != std::string::npos) r.body = in.substr(head_end + 4);
  // Whether the server ends the connection now (it may linger a little for
  // a peer still sending, but sends its end at once).
  while (!r.closed && Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) break;
    if (recv(fd, buffer, sizeof buffer, 0) <= 0) r.closed = true;
  }
  close(fd);
  return r;
}

// What a held peer got within wait_s: the status of its reply (0: none),
// and whether the server ended the connection without a byte of one.
struct HeldAnswer {
  int status = 0;
  bool turned_away = false;
};

HeldAnswer AnswerOn(int fd, int wait_s) {
  std::string in;
  char buffer[256];
  bool closed = false;
  const auto until = Clock::now() + std::chrono::seconds(wait_s);
  while (in.find("\r\n") == std::string::npos && Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      closed = true;
      break;
    }
    in.append(buffer, static_cast<size_t>(n));
  }
  RawReply r;
  ParseHead(in, r);
  return {r.status, closed && in.empty()};
}

}  // namespace

int ConnectFrom(const char* source_ip, int port, int receive_bytes) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receive_bytes > 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_bytes, sizeof receive_bytes);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source_ip, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

RawReply Exchange(int port, const std::string& request, int wait_s) {
  return ExchangeOn(testing_support::ConnectToLoopback(port), request, wait_s);
}

RawReply ExchangeFrom(const char* source_ip, int port, const std::string& request, int wait_s) {
  return ExchangeOn(ConnectFrom(source_ip, port), request, wait_s);
}

std::vector<int> SendAndHold(const char* source_ip, int port, const std::string& request,
                             int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = ConnectFrom(source_ip, port);
    if (fd < 0) continue;
    SendWhatIsTaken(fd, request);
    fds.push_back(fd);
  }
  return fds;
}

std::vector<int> SlowReaders(const char* source_ip, int port, const std::string& request,
                             int count) {
  constexpr int kReceiveBytes = 4096;
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = ConnectFrom(source_ip, port, kReceiveBytes);
    if (fd < 0) continue;
    SendWhatIsTaken(fd, request);
    fds.push_back(fd);
  }
  return fds;
}

int StatusOn(int fd, int wait_s) {
  return AnswerOn(fd, wait_s).status;
}

void ExpectRefusalsHoldNoWorker(int port, int connection_cap, std::span<const HeldRefusal> cases,
                                const std::string& wrong, const std::string& right) {
  // More held peers than either server has request threads.
  constexpr int kRefused = 200;
  // A worker that lingered for each refused peer would take seconds per
  // round of workers for them all.
  constexpr double kAllAnsweredWithinS = 5.0;
  constexpr double kAnswerWithinS = 0.5;
  for (const HeldRefusal& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < c.wrong_passwords_first; ++i) Exchange(port, wrong);
    const auto start = Clock::now();
    const std::vector<int> held = SendAndHold("127.0.0.1", port, c.request, kRefused);
    ASSERT_FALSE(held.empty());
    // Every held peer has the case's answer while none of them closes; only
    // peers beyond the server's cap may instead be turned away unanswered.
    int answered = 0;
    int turned_away = 0;
    for (const int fd : held) {
      const double left =
          kAllAnsweredWithinS - std::chrono::duration<double>(Clock::now() - start).count();
      const HeldAnswer a = AnswerOn(fd, std::max(0, static_cast<int>(std::ceil(left))));
      answered += a.status == c.status ? 1 : 0;
      turned_away += a.turned_away ? 1 : 0;
    }
    const int count = static_cast<int>(held.size());
    EXPECT_EQ(answered + turned_away, count)
        << answered << " answered, " << turned_away << " turned away of " << count;
    EXPECT_LE(turned_away, std::max(0, count - connection_cap)) << connection_cap;
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), kAllAnsweredWithinS);
    const RawReply r = ExchangeFrom("127.0.0.2", port, right);
    EXPECT_EQ(r.status, 200);
    EXPECT_LT(r.seconds, kAnswerWithinS);
    for (const int fd : held) close(fd);
  }
}

size_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  return 0;
}

std::string ManyRanges(int n) {
  std::string h = "bytes=0-";
  for (int i = 1; i < n; ++i) h += ",0-";
  return h;
}

}  // namespace web_testing
