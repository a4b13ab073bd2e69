// A simulated field device for the demo: a Modbus TCP slave on 127.0.0.1 and
// the port given on the command line (0: one the kernel picks; the line it
// prints names the port), built on libmodbus. It is a test peer,
// not part of the service. Its values change with time:
//   register 101  boiler temperature in tenths of a degree, a slow wave
//                 between 35.0 and 90.0 over five minutes
//   register 102  seconds since the device started (wraps at 65536)
//   coil 1        pump running: on for a minute, off for a minute
// Any unit address is answered. Ends on SIGTERM or SIGINT, not on SIGHUP.
//
//   demo_device 5502
#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int kTableSize = 200;
constexpr int kTempRegister = 100;    // register 101 on the wire's 0-based address
constexpr int kUptimeRegister = 101;  // register 102
constexpr int kPumpCoil = 0;          // coil 1
constexpr double kTempMiddle = 625;   // 62.5 degrees
constexpr double kTempSwing = 275;    // +-27.5 degrees
constexpr double kTempPeriodSec = 300;
constexpr int kPumpHalfPeriodSec = 60;
constexpr int kWaitMs = 200;  // the values move at least this often

std::atomic<bool> g_stop{false};

void OnSignal(int) {
  g_stop = true;
}

void UpdateValues(modbus_mapping_t* map, std::chrono::steady_clock::time_point start) {
  const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double wave = std::sin(2 * M_PI * t / kTempPeriodSec);
  map->tab_registers[kTempRegister] =
      static_cast<uint16_t>(std::lround(kTempMiddle + kTempSwing * wave));
  map->tab_registers[kUptimeRegister] = static_cast<uint16_t>(static_cast<long>(t) & 0xFFFF);
  map->tab_bits[kPumpCoil] = (static_cast<long>(t) / kPumpHalfPeriodSec) % 2 == 0 ? 1 : 0;
}

// Waits up to kWaitMs for fd to become readable.
bool Readable(int fd) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd, &set);
  timeval tv{0, kWaitMs * 1000};
  return select(fd + 1, &set, nullptr, nullptr, &tv) > 0;
}

// The port, or -1 when the text is none.
int ParsePort(const char* text) {
  char* end = nullptr;
  const long port = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || port < 0 || port > 65535) return -1;
  return static_cast<int>(port);
}

int BoundPort(int listener) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  return ntohs(address.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
  const int port = argc == 2 ? ParsePort(argv[1]) : -1;
  if (port < 0) {
    std::fprintf(stderr, "usage: %s <port>\n", argv[0]);
    return 2;
  }
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGHUP, SIG_IGN);

  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  modbus_mapping_t* map = modbus_mapping_new(kTableSize, kTableSize, kTableSize, kTableSize);
  if (ctx == nullptr || map == nullptr) {
    std::fprintf(stderr, "demo_device: libmodbus set-up failed\n");
    return 1;
  }
  const int server = modbus_tcp_listen(ctx, 1);
  if (server < 0) {
    std::fprintf(stderr, "demo_device: cannot listen on port %d: %s\n", port,
                 modbus_strerror(errno));
    return 1;
  }
  std::printf("demo_device: Modbus TCP on 127.0.0.1:%d\n", BoundPort(server));
  std::fflush(stdout);

  const auto start = std::chrono::steady_clock::now();
  std::vector<uint8_t> query(MODBUS_TCP_MAX_ADU_LENGTH);
  int client = -1;
  while (!g_stop) {
    UpdateValues(map, start);
    if (client < 0) {
      if (Readable(server)) {
        int listener = server;
        client = modbus_tcp_accept(ctx, &listener);
      }
      continue;
    }
    if (!Readable(client)) continue;
    const int rc = modbus_receive(ctx, query.data());
    if (rc > 0) {
      modbus_reply(ctx, query.data(), rc, map);
    } else if (rc < 0) {
      close(client);  // the poller went away; wait for the next one
      client = -1;
    }
  }
  if (client >= 0) close(client);
  close(server);
  modbus_mapping_free(map);
  modbus_free(ctx);
  return 0;
}
