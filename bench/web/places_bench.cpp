// Whether a full HTTP server's places come free: a server with the HMI's cap
// (512 connections) and the limits of both sites serves a 16 MiB file, over
// loopback, each client from an address of its own.
//   1. Readers: clients each take about 3 KB of the file every 4 s (below
//      the floor of 10 KB in 10 s). A GET of a small page every second:
//      how long each takes, and how many readers are still held.
//   2. Refused: 200 clients send a bad head and then a byte every 0.2 s,
//      opened again as they are closed; 20 GETs, one every 0.5 s: how many
//      are answered, and how fast.
//   bench_places [readers, default 600] [seconds of readers, default 30]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/web/bench_support.h"
#include "platform/process.h"
#include "web/engine/http_server.h"

namespace {

using web_bench::ConnectToLoopback;
using web_bench::SendAll;
using web_bench::StatusMb;
using Clock = std::chrono::steady_clock;

constexpr size_t kFileBytes = 16 * 1024 * 1024;
constexpr int kCap = 512;
constexpr int kRefused = 200;
constexpr int kRefusedGets = 20;
constexpr int kEthernetSegment = 1448;

void Handler(const web::WebRequest& r, web::WebReply& reply) {
  static const auto& file =
      *new std::shared_ptr<const std::string>(std::make_shared<std::string>(kFileBytes, 'f'));
  reply.content_type = "application/octet-stream";
  if (r.document == "/file") {
    reply.file_body = platform::TextBody(file);
    reply.file_size = kFileBytes;
    return;
  }
  reply.text = "ok";
}

// 127.<net>.x.y: one address per client.
std::string Address(int net, int n) {
  return "127." + std::to_string(net) + "." + std::to_string(n / 250) + "." +
         std::to_string(1 + n % 250);
}

int ConnectFrom(const std::string& ip, int port, int receive_bytes = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receive_bytes > 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_bytes, sizeof receive_bytes);
    // Segments of an Ethernet link, not of loopback's 64 KB: a reader that
    // takes a little frees room the server sees, as over a real line.
    const int segment = kEthernetSegment;
    setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  }
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, ip.c_str(), &from.sin_addr);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
    close(fd);
    return -1;
  }
  return ConnectToLoopback(fd, port);
}

bool Reset(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_state == TCP_CLOSE;
}

// A GET of "/ok" on a connection of its own: seconds to the whole reply, or
// -1 when none came within 10 s.
double TimedGet(const std::string& ip, int port) {
  const auto start = Clock::now();
  const int fd = ConnectFrom(ip, port);
  if (fd < 0) return -1;
  std::string in;
  if (SendAll(fd, "GET /ok HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")) {
    timeval wait{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char buffer[4096];
    for (ssize_t n; !in.ends_with("\r\n\r\nok") && (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
      in.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  if (!in.starts_with("HTTP/1.1 200") || !in.ends_with("ok")) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void Readers(web::HttpServer& server, int count, int seconds) {
  const int port = server.Port();
  const double before = StatusMb("VmRSS");
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = ConnectFrom(Address(1, i), port, 4096);
    if (fd >= 0 && SendAll(fd, "GET /file HTTP/1.1\r\nHost: a\r\n\r\n")) fds.push_back(fd);
  }
  std::printf("Readers: %zu clients each take about 3 KB of a 16 MiB file every 4 s\n", fds.size());
  std::printf("  %4s  %8s  %10s  %8s\n", "s", "held", "GET ms", "RSS MB");
  std::atomic<bool> stop{false};
  std::atomic<int> held{static_cast<int>(fds.size())};
  std::thread reading([&] {
    char buffer[3 * 1024];
    while (!stop) {
      int open = 0;
      for (const int fd : fds)
        if (!Reset(fd) && recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) != 0) ++open;
      held = open;
      for (int i = 0; i < 40 && !stop; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  double worst = 0;
  const auto start = Clock::now();
  for (int s = 1; s <= seconds; ++s) {
    std::this_thread::sleep_until(start + std::chrono::seconds(s));
    const double t = TimedGet(Address(2, s), port);
    if (t < 0 || t > worst) worst = t < 0 ? 99 : t;
    if (s % 5 == 0 || t < 0 || t > 1.0)
      std::printf("  %4d  %8d  %10.1f  %8.1f\n", s, held.load(), t < 0 ? -1.0 : t * 1000,
                  StatusMb("VmRSS"));
  }
  stop = true;
  reading.join();
  for (const int fd : fds) close(fd);
  std::printf("  worst GET %.1f ms; resident MB before %.1f\n", worst * 1000, before);
}

void Refused(web::HttpServer& server) {
  const int port = server.Port();
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::thread hostiles([&] {
    std::vector<int> fds(kRefused, -1);
    char sink[4096];
    while (!stop) {
      for (int i = 0; i < kRefused; ++i) {
        int& fd = fds[static_cast<size_t>(i)];
        if (fd >= 0 && (send(fd, "x", 1, MSG_NOSIGNAL) < 0 || Reset(fd))) {
          close(fd);
          fd = -1;
        }
        if (fd < 0) {
          fd = ConnectFrom(Address(3, i), port);
          if (fd >= 0 && SendAll(fd, "GET / HTTP/1.1\r\nHost: a\r\nNo colon\r\n\r\n")) ++opened;
        }
        if (fd >= 0) (void)!recv(fd, sink, sizeof sink, MSG_DONTWAIT);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    for (const int fd : fds)
      if (fd >= 0) close(fd);
  });
  std::this_thread::sleep_for(std::chrono::seconds(3));
  int answered = 0;
  double worst = 0;
  for (int i = 0; i < kRefusedGets; ++i) {
    const double t = TimedGet(Address(4, i), port);
    if (t >= 0) ++answered;
    worst = std::max(worst, t);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  stop = true;
  hostiles.join();
  std::printf(
      "Refused: %d clients send a bad head, then a byte every 0.2 s (%d connections opened)\n",
      kRefused, opened.load());
  std::printf("  GETs answered %d of %d, worst %.1f ms\n", answered, kRefusedGets, worst * 1000);
}

}  // namespace

int main(int argc, char** argv) {
  const int readers = argc > 1 ? std::max(1, std::atoi(argv[1])) : 600;
  const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 30;
  std::string error;
  if (!platform::RaiseOpenFilesLimit(error)) std::fprintf(stderr, "%s\n", error.c_str());
  web::HttpLimits limits;
  limits.max_connections = kCap;
  limits.threads = 64;
  {
    web::HttpServer server(&Handler, limits);
    server.Activate("127.0.0.1", 0);
    Readers(server, readers, seconds);
  }
  limits.max_connections = 128;
  limits.threads = 8;
  web::HttpServer site(&Handler, limits);
  site.Activate("127.0.0.1", 0);
  Refused(site);
  return 0;
}
