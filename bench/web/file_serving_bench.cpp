// What the configuration site's files make the service hold: the resident
// memory of the process that serves them (the site's server, in this
// process) before, at its peak during and after each load, over loopback.
// Its images need no password.
//   1. Spellings: 20,000 GETs of one empty image, each spelled another way
//      ("/./././e.png", "//e.png", up to 4 KB), over 8 connections.
//   2. Slow readers: connections that ask for a large image and then take
//      nothing (a receive buffer of 4 KB), held 2 s: 120 readers of a 2 MB
//      image by 120 spellings, 20 of a 40 MB image, 100 of a 20 MB image.
//   3. With "text": the text files both sites send, their lines joined (and
//      on the HMI converted from Windows-1251 to UTF-8), lines that end in
//      CR LF with Windows-1251 letters: 20 slow readers of a 40 MB style
//      sheet, script and page of the site, and of a 40 MB style sheet and
//      page of the HMI; 120 readers of a 1 MB style sheet by 120 spellings
//      on each site (a text the cache keeps).
//   bench_file_serving [text]
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/web/bench_support.h"
#include "core/globals.h"
#include "web/web.h"

using core::ConfigDir;
using core::ExeFileName;
using web_bench::Connect;
using web_bench::ResetPeak;
using web_bench::SendAll;
using web_bench::StatusMb;

namespace {

constexpr int kSpellings = 20000;
constexpr int kSpellingConnections = 8;
constexpr int kReceiveBytes = 4096;
constexpr auto kHold = std::chrono::seconds(2);
constexpr auto kSettle = std::chrono::seconds(3);

// Reads one reply with an empty body: its head. False when the connection
// ended first.
bool ReadEmptyReply(int fd, int& status) {
  std::string in;
  char buffer[1024];
  while (in.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    in.append(buffer, static_cast<size_t>(n));
  }
  status = in.size() > 12 ? std::atoi(in.c_str() + 9) : 0;
  return true;
}

// The i-th spelling of /name: "./" segments (up to 4 KB of them) and a few
// more slashes, no two alike.
std::string Spelling(int i, const std::string& name) {
  constexpr int kDotSegments = 2000;
  std::string target = "/";
  for (int d = 0; d < i % kDotSegments; ++d) target += "./";
  target.append(static_cast<size_t>(i / kDotSegments), '/');
  return target + name;
}

std::string Request(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

void SpellingLoad(int port) {
  const double before = StatusMb("VmRSS");
  ResetPeak();
  std::vector<std::thread> clients;
  std::vector<int> answered(kSpellingConnections, 0);
  for (int c = 0; c < kSpellingConnections; ++c)
    clients.emplace_back([&, c] {
      int fd = -1;
      for (int i = c; i < kSpellings; i += kSpellingConnections) {
        // A connection the server ended (at its count of requests) is
        // opened again for the same request.
        for (int attempt = 0; attempt < 2; ++attempt) {
          if (fd < 0) fd = Connect(port, 0);
          int status = 0;
          if (fd >= 0 && SendAll(fd, Request(Spelling(i, "e.png"))) && ReadEmptyReply(fd, status)) {
            if (status == 200) ++answered[static_cast<size_t>(c)];
            break;
          }
          if (fd >= 0) close(fd);
          fd = -1;
        }
      }
      if (fd >= 0) close(fd);
    });
  for (auto& t : clients) t.join();
  int total = 0;
  for (const int a : answered) total += a;
  const double peak = StatusMb("VmHWM");
  std::this_thread::sleep_for(kSettle);
  std::printf("Spellings: %d GETs of an empty image, each spelled another way; %d answered 200\n",
              kSpellings, total);
  std::printf("  resident MB: before %.1f  peak %.1f  after %.1f  (growth %.1f)\n", before, peak,
              StatusMb("VmRSS"), StatusMb("VmRSS") - before);
}

void SlowReaders(int port, const char* what, const std::string& name, int readers, bool spelled) {
  const double before = StatusMb("VmRSS");
  ResetPeak();
  std::vector<int> fds;
  for (int i = 0; i < readers; ++i) {
    const int fd = Connect(port, kReceiveBytes);
    if (fd < 0) continue;
    SendAll(fd, Request(spelled ? Spelling(i, name) : "/" + name));
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(kHold);
  const double held = StatusMb("VmRSS");
  for (const int fd : fds) close(fd);
  std::this_thread::sleep_for(kSettle);
  std::printf("Slow readers: %s; %zu connections held %lld s\n", what, fds.size(),
              static_cast<long long>(kHold.count()));
  std::printf("  resident MB: before %.1f  held %.1f  peak %.1f  after %.1f  (growth %.1f)\n",
              before, held, StatusMb("VmHWM"), StatusMb("VmRSS"), StatusMb("VmHWM") - before);
}

// Lines of a style sheet that end in CR LF, with a Windows-1251 word.
void WriteText(const std::filesystem::path& path, size_t size) {
  std::ofstream out(path, std::ios::binary);
  std::string piece;
  while (piece.size() < 1024 * 1024) piece += "p { color: red } /* \xCA\xEE\xF2\xB8\xEB */\r\n";
  for (size_t done = 0; done < size; done += piece.size())
    out.write(piece.data(), static_cast<std::streamsize>(std::min(piece.size(), size - done)));
}

void WriteImage(const std::filesystem::path& path, size_t size) {
  std::ofstream out(path, std::ios::binary);
  const std::string piece(1024 * 1024, 'i');
  for (size_t done = 0; done < size; done += piece.size())
    out.write(piece.data(), static_cast<std::streamsize>(std::min(piece.size(), size - done)));
}

}  // namespace

int main(int argc, char** argv) {
  const bool text = argc > 1 && std::string(argv[1]) == "text";
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("bench_file_serving." + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "web");
  ConfigDir = dir.string();
  ExeFileName = (dir / "brovane").string();
  constexpr size_t kMb = 1000 * 1000;
  WriteImage(dir / "web" / "e.png", 0);
  WriteImage(dir / "web" / "two.png", 2 * kMb);
  WriteImage(dir / "web" / "forty.png", 40 * kMb);
  WriteImage(dir / "web" / "twenty.png", 20 * kMb);
  if (text) {
    std::filesystem::create_directories(dir / "web_main");
    for (const char* name : {"web/forty.css", "web/forty.js", "web/forty.html",
                             "web_main/forty.css", "web_main/forty.html"})
      WriteText(dir / name, 40 * kMb);
    WriteText(dir / "web" / "one.css", kMb);
    WriteText(dir / "web_main" / "one.css", kMb);
  }
  core::ServiceRunning = true;
  core::WebServOn = true;
  core::WebServPort = 0;
  // An HMI without users serves everyone.
  core::WebServMainOn = text;
  core::WebServMainPort = 0;
  web::CreateScadaObj();
  web::Start_WebServ();
  web::Start_WebServ_main();
  const int port = web::WebServListenPort();
  SpellingLoad(port);
  SlowReaders(port, "120 of a 2 MB image by 120 spellings", "two.png", 120, true);
  SlowReaders(port, "20 of a 40 MB image", "forty.png", 20, false);
  SlowReaders(port, "100 of a 20 MB image", "twenty.png", 100, false);
  if (text) {
    const int hmi = web::WebServMainListenPort();
    SlowReaders(port, "site: 20 of a 40 MB style sheet", "forty.css", 20, false);
    SlowReaders(port, "site: 20 of a 40 MB script", "forty.js", 20, false);
    SlowReaders(port, "site: 20 of a 40 MB page", "forty.html", 20, false);
    SlowReaders(port, "site: 120 of a 1 MB style sheet by 120 spellings", "one.css", 120, true);
    SlowReaders(hmi, "HMI: 20 of a 40 MB style sheet", "forty.css", 20, false);
    SlowReaders(hmi, "HMI: 20 of a 40 MB page", "forty.html", 20, false);
    SlowReaders(hmi, "HMI: 120 of a 1 MB style sheet by 120 spellings", "one.css", 120, true);
  }
  web::Stop_WebServ_main();
  web::Stop_WebServ();
  std::filesystem::remove_all(dir);
  return 0;
}
