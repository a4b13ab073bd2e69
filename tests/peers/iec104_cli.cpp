// iec104_cli: the test master as a small command-line tool, to watch an
// IEC 60870-5-104 station by hand.
//
//   iec104_cli [host] [port] [common address] [seconds to listen]
//   iec104_cli host port ca seconds sc IOA 0|1     (select, then execute)
//
// It starts data transfer, sends a general interrogation, prints every
// object it receives (interrogated, spontaneous, mirrors) and acknowledges
// what it reads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/peers/iec104_master.h"

namespace {

using test_peers::Iec104Frame;

void Print(const Iec104Frame& f) {
  // S frames print nothing; U frames print only their function octet.
  if (f.kind != Iec104Frame::Kind::I) {
    if (f.kind == Iec104Frame::Kind::U) std::printf("U frame %02X\n", f.u_function);
    return;
  }
  for (const auto& o : f.objects) {
    std::printf("type %-3d cause %-2d%s ca %d ioa %-7u", f.type_id, f.cause, f.negative ? "-" : " ",
                f.common_address, o.ioa);
    // For these types the first four element bytes are read as a float in host byte order (memcpy,
    // since they need not be aligned) and the fifth is printed as quality.
    if ((f.type_id == 13 || f.type_id == 36 || f.type_id == 50) && o.element.size() >= 5) {
      float v = 0;
      std::memcpy(&v, o.element.data(), sizeof v);
      std::printf(" value %g quality %02X", static_cast<double>(v), o.element[4]);
    } else if (!o.element.empty()) {
      const uint8_t e = o.element[0];
      // Types 3, 31 and 46 carry a two-bit state in the low bits, the others one bit; the top four
      // bits are printed as quality.
      const int state = (f.type_id == 3 || f.type_id == 31 || f.type_id == 46) ? e & 3 : e & 1;
      std::printf(" state %d quality %02X", state, e & 0xF0);
    }
    if (!o.time.empty()) std::printf(" (with time)");
    std::printf("\n");
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const char* host = argc > 1 ? argv[1] : "127.0.0.1";
  const int port = argc > 2 ? std::atoi(argv[2]) : 2404;
  const int ca = argc > 3 ? std::atoi(argv[3]) : 1;
  const int seconds = argc > 4 ? std::atoi(argv[4]) : 5;
  // A command needs all seven arguments with the fifth exactly "sc"; otherwise the tool only
  // listens.
  const bool command = argc > 7 && std::string(argv[5]) == "sc";

  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // The host must be a numeric IPv4 address, because inet_pton does no name lookup.
  if (fd < 0 || inet_pton(AF_INET, host, &addr.sin_addr) != 1 ||
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "cannot connect to %s:%d\n", host, port);
    return 1;
  }
  // Each frame the master builds goes straight to the socket; a short send is only reported.
  test_peers::Iec104Master master([fd](std::span<const uint8_t> b) {
    if (send(fd, b.data(), b.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(b.size()))
      std::fprintf(stderr, "send failed\n");
  });
  // STARTDT and the interrogation go out without waiting for their confirmations; the answers are
  // read in the loop below.
  master.StartDtAct();
  master.Interrogation(ca);
  if (command) {
    const auto ioa = static_cast<uint32_t>(std::atoi(argv[6]));
    const bool on = std::atoi(argv[7]) != 0;
    // Select, then execute, back to back without waiting for the select confirmation.
    master.SingleCommand(ca, ioa, on, true);
    master.SingleCommand(ca, ioa, on, false);
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // The 100 ms poll keeps the loop checking the deadline even while nothing arrives.
    if (poll(&p, 1, 100) <= 0) continue;
    uint8_t buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      std::printf("connection closed by the station\n");
      break;
    }
    master.OnBytes({buf, static_cast<size_t>(n)});
    // OnBytes holds back a partial frame until the rest arrives, so TakeFrames yields only whole
    // frames.
    for (const Iec104Frame& f : master.TakeFrames()) Print(f);
  }
  close(fd);
  return 0;
}
