// What hostile clients make the two web servers hold: the resident memory of
// the process that serves them (both servers of the service, in this
// process) before, at its peak during and after each attack, over loopback.
//   1. Range: clients each ask the measured-values page (about 100 KB) with
//      1,000 overlapping ranges, and read every reply to its end.
//   2. Bodies: 64 clients post 4 MiB - 4 KiB each to the HMI's
//      /control.php without credentials, and hold their connections open.
//   bench_hostile [range clients, default 8]
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/web/bench_support.h"
#include "core/globals.h"
#include "core/perem.h"
#include "web/web.h"

using core::ConfigDir;
using core::ExeFileName;
using core::Perem;
using core::PeremCount;
using core::RebuildPeremNameIndex;
using core::ServiceRunning;
using core::Tx2;
using web_bench::Connect;
using web_bench::ResetPeak;
using web_bench::SendAll;
using web_bench::StatusMb;

namespace {

constexpr int kVariables = 1000;
constexpr int kRangesPerRequest = 1000;
constexpr int kPosters = 64;
constexpr size_t kPostBytes = 4 * 1024 * 1024 - 4 * 1024;
constexpr size_t kSendPiece = 64 * 1024;

// Reads until the server closes or 20 s pass; the number of bytes read.
size_t ReadToEnd(int fd) {
  std::vector<char> buffer(64 * 1024);
  size_t total = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  return total;
}

void FillProject() {
  for (int i = 1; i <= kVariables; ++i) {
    Tx2& p = Perem[static_cast<size_t>(i)];
    p.Name = "Var" + std::to_string(i);
    p.RusName = "Measured value number " + std::to_string(i);
    p.Value.Set(std::to_string(i) + ".4567");
  }
  PeremCount = kVariables;
  RebuildPeremNameIndex();
  core::WebUsers.resize(2);
  core::WebUsers[1].Name = "operator";
  core::WebUsers[1].Password = "secret";
  core::WebUserCount = 1;
  core::WebPassword = "site-secret";
}

void RangeAttack(int port, int clients) {
  std::string ranges = "bytes=0-";
  for (int i = 1; i < kRangesPerRequest; ++i) ranges += ",0-";
  const std::string request = "GET /titek.php HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: " + ranges +
                              "\r\nConnection: close\r\n\r\n";
  const double before = StatusMb("VmRSS");
  ResetPeak();
  std::vector<std::thread> threads;
  std::vector<size_t> received(static_cast<size_t>(clients), 0);
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      const int fd = Connect(port);
      if (fd < 0) return;
      if (SendAll(fd, request)) received[static_cast<size_t>(c)] = ReadToEnd(fd);
      close(fd);
    });
  for (auto& t : threads) t.join();
  size_t total = 0;
  for (const size_t r : received) total += r;
  std::printf(
      "Range attack: %d requests of %zu bytes with %d ranges each; %.1f MB received in all\n",
      clients, request.size(), kRangesPerRequest, static_cast<double>(total) / 1e6);
  std::printf("  resident MB: before %.1f  peak %.1f  after %.1f\n", before, StatusMb("VmHWM"),
              StatusMb("VmRSS"));
}

void BodyAttack(int port) {
  const std::string head = "POST /control.php HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                           std::to_string(kPostBytes) + "\r\n\r\n";
  const std::string piece(kSendPiece, 'x');
  const double before = StatusMb("VmRSS");
  ResetPeak();
  std::vector<int> fds(kPosters, -1);
  std::vector<size_t> sent(kPosters, 0);
  std::vector<std::thread> threads;
  for (int c = 0; c < kPosters; ++c)
    threads.emplace_back([&, c] {
      const int fd = Connect(port);
      fds[static_cast<size_t>(c)] = fd;
      if (fd < 0 || !SendAll(fd, head)) return;
      size_t done = 0;
      while (done < kPostBytes) {
        const size_t n = std::min(piece.size(), kPostBytes - done);
        // A server that stops reading leaves the sender blocked: give up then.
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 3000) <= 0 || (p.revents & (POLLERR | POLLHUP)) != 0) break;
        const ssize_t s = send(fd, piece.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (s <= 0) break;
        done += static_cast<size_t>(s);
      }
      sent[static_cast<size_t>(c)] = done;
    });
  for (auto& t : threads) t.join();
  // The connections stay open while the server holds what it read.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double during = StatusMb("VmRSS");
  size_t total = 0;
  for (const size_t s : sent) total += s;
  for (const int fd : fds)
    if (fd >= 0) close(fd);
  std::this_thread::sleep_for(std::chrono::seconds(6));
  std::printf(
      "Body attack: %d unauthenticated posts of %zu bytes held open; %.1f MB sent before the "
      "server closed\n",
      kPosters, kPostBytes, static_cast<double>(total) / 1e6);
  std::printf("  resident MB: before %.1f  held %.1f  peak %.1f  after close %.1f\n", before,
              during, StatusMb("VmHWM"), StatusMb("VmRSS"));
}

}  // namespace

int main(int argc, char** argv) {
  const int range_clients = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("bench_hostile." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  ConfigDir = dir.string();
  ExeFileName = (dir / "brovane").string();
  FillProject();
  ServiceRunning = true;
  core::WebServOn = true;
  core::WebServPort = 0;
  core::WebServMainOn = true;
  core::WebServMainPort = 0;
  web::CreateScadaObj();
  web::Start_WebServ();
  web::Start_WebServ_main();
  RangeAttack(web::WebServListenPort(), range_clients);
  BodyAttack(web::WebServMainListenPort());
  web::Stop_WebServ();
  web::Stop_WebServ_main();
  std::filesystem::remove_all(dir);
  return 0;
}
