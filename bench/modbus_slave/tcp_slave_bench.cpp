// Load benchmark of the Modbus TCP slave against the reference, a libmodbus
// modbus_reply server over the same image, both in one run. Each server runs
// in a child process of its own so that its CPU time is its alone; libmodbus
// masters in this process load it with one request outstanding each.
//
//   bench_modbus_slave [seconds per phase, default 1] [flood]
//
// Two loads: masters that ask again as soon as they have their answer, and
// masters that ask once per period (20 ms and 100 ms, a scan rate a control
// centre may use), which loads both servers with the same requests per
// second, so that their CPU per request compares like with like.
//
// Our server runs twice: as designed, with the 15 ms pause between passes of
// the slave thread, and with no pause, which shows what the pause costs. The
// reference runs twice as well: as libmodbus serves, and with the same pause
// between passes over its connections ("lmb+pause").
//
// Prints, per server, load and request: requests per second, p50 and p99
// latency, server CPU and server waits (wake-ups) per request; then the
// server's CPU while 30 masters stay connected and silent. Every master is
// connected and answered before a phase's clock starts.
//
// The write phases ("writes" as the second argument runs only these): our
// server with 0, 1,000 and 15,000 variables bound to its registers, one
// master writing blocks of 5 and of 123 registers, so that the cost of
// finding the variables a write reaches shows.
//
// First, the flood phases ("flood" as the second argument runs only these):
// one and then 29 connections send garbage as fast as they can while one
// well-behaved master asks every 100 ms; they show how many of its requests
// are answered, the server's CPU, and its peak memory.
#include <errno.h>
#include <modbus.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/globals.h"
#include "core/perem.h"
#include "modbus_slave/modbus_slave.h"
#include "modbus_slave/slave_image.h"
#include "modbus_slave/tcp_slave.h"

using core::kPeremCapacity;
using core::MBTcpOn1;
using core::MBTcpPort1;
using core::MBTcpRtu1;
using core::Perem;
using core::PeremCount;
using core::pmNone;
using core::RebuildPeremNameIndex;
using core::rfUInt16;
using core::ServiceRunning;
using core::SetProgramPaths;
using core::StationAddress;
using core::stRegisters;
using core::Tx2;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kUnit = 1;
constexpr int kImageRegisters = 65536;
constexpr int kIdleMasters = 30;
constexpr double kIdleSeconds = 4.0;
constexpr int kLoads[] = {1, 8, 30};
constexpr int kPeriodsMs[] = {20, 100};
// Paced phases last this many times longer, for enough requests at 1 master.
constexpr double kPacedPhaseFactor = 4.0;
// Requests each master makes before a phase's clock starts.
constexpr int kWarmUpRequests = 3;
// Flood phases: this many connections send bytes as fast as they can while
// one master asks once per kFloodMasterPeriodMs.
constexpr int kFloods[] = {1, kIdleMasters - 1};
constexpr int kFloodMasterPeriodMs = 100;
constexpr double kFloodSeconds = 3.0;
constexpr int kFloodMasterEntrySeconds = 10;
constexpr size_t kFloodChunk = 64 * 1024;
// Write phases: this many variables bound to the registers, spread over the
// image every kBoundSpacing registers from 0 (so the written blocks at 2000
// reach some of them).
constexpr int32_t kBoundCounts[] = {0, 1000, kPeremCapacity};
constexpr int32_t kBoundSpacing = 4;
// The flooded server may not take the machine down with it.
constexpr rlim_t kFloodAddressSpaceLimit = 2ULL << 30;

// ---- Server side (child processes)

// The same image in both servers: register a holds a.
void FillImage(uint16_t* registers) {
  for (int a = 0; a < kImageRegisters; ++a) registers[a] = static_cast<uint16_t>(a);
}

// What a server process has used: CPU time, and how often its threads went to
// sleep waiting (voluntary context switches): each such wait ends in a
// wake-up, which is most of a request's cost on a virtual machine.
struct Usage {
  long long cpu_us = 0;
  long long waits = 0;
  long long peak_rss_kb = 0;
};

// The child answers each byte on the control pipe with its usage.
[[noreturn]] void ServeCpuQueries(int control_in, int control_out) {
  char c;
  while (read(control_in, &c, 1) == 1) {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    Usage usage;
    usage.cpu_us = (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000LL + u.ru_utime.tv_usec +
                   u.ru_stime.tv_usec;
    usage.waits = u.ru_nvcsw;
    usage.peak_rss_kb = u.ru_maxrss;
    if (write(control_out, &usage, sizeof usage) != sizeof usage) break;
  }
  _exit(0);
}

// Variables bound to the image in the next server launched (the child
// inherits it).
int32_t g_bound_variables = 0;

void BindVariables(int32_t count) {
  PeremCount = count;
  for (int32_t i = 1; i <= count; ++i) {
    Tx2& v = Perem[static_cast<size_t>(i)];
    v.Name = "V" + std::to_string(i);
    v.SlaveTable = stRegisters;
    v.SlaveAddress = ((i - 1) * kBoundSpacing) % kImageRegisters;
    v.RegFormat = rfUInt16;
    v.PublishMode = pmNone;
  }
  RebuildPeremNameIndex();
}

// A folder of its own for each launched server, made before the fork and
// removed once the server has been stopped.
std::string g_run_folder;

[[noreturn]] void RunOurs(int port_out, int control_in, int control_out, int64_t pass_pause_ms) {
  static uint16_t image[kImageRegisters];
  BindVariables(g_bound_variables);
  // As the service starts: the RTU ports (off here) and the bindings made final.
  modbus_slave::MBSlaveOpenPorts();
  FillImage(image);
  for (int a = 0; a < kImageRegisters; ++a) modbus_slave::Register(a).store(image[a]);
  // The service log of the run goes to the folder its launcher made.
  if (!g_run_folder.empty()) SetProgramPaths(g_run_folder);
  StationAddress = kUnit;
  MBTcpOn1 = true;
  MBTcpPort1 = 0;
  MBTcpRtu1 = false;
  ServiceRunning = true;
  modbus_slave::StartSlaveThread(0, pass_pause_ms);
  while (!modbus_slave::MBTcpServer(1) || !modbus_slave::MBTcpServer(1)->Active())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const int port = modbus_slave::MBTcpServer(1)->Port();
  if (write(port_out, &port, sizeof port) != sizeof port) _exit(1);
  ServeCpuQueries(control_in, control_out);
}

// The classic libmodbus multi-master server: one thread, select() over the
// listener and every connection, modbus_receive and modbus_reply. With a
// pause it passes over its connections as our slave thread does: it sleeps
// the pause, answers every connection that has a request, and waits for one
// only when none has; that shows what the pause alone costs a server.
void ReferenceLoop(modbus_t* ctx, modbus_mapping_t* mapping, int listener, int pause_ms) {
  fd_set all;
  FD_ZERO(&all);
  FD_SET(listener, &all);
  int max_fd = listener;
  uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  for (;;) {
    fd_set ready = all;
    if (pause_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
      timeval now{0, 0};
      if (select(max_fd + 1, &ready, nullptr, nullptr, &now) == 0) {
        ready = all;
        if (select(max_fd + 1, &ready, nullptr, nullptr, nullptr) < 0) continue;
      }
    } else if (select(max_fd + 1, &ready, nullptr, nullptr, nullptr) < 0) {
      continue;
    }
    for (int fd = 0; fd <= max_fd; ++fd) {
      if (!FD_ISSET(fd, &ready)) continue;
      if (fd == listener) {
        const int c = accept(listener, nullptr, nullptr);
        if (c < 0) continue;
        FD_SET(c, &all);
        max_fd = std::max(max_fd, c);
        continue;
      }
      modbus_set_socket(ctx, fd);
      const int rc = modbus_receive(ctx, query);
      if (rc > 0) {
        modbus_reply(ctx, query, rc, mapping);
      } else if (rc == -1) {
        close(fd);
        FD_CLR(fd, &all);
      }
    }
  }
}

[[noreturn]] void RunOursAsDesigned(int port_out, int control_in, int control_out) {
  RunOurs(port_out, control_in, control_out, modbus_slave::kSlavePassPauseMs);
}

[[noreturn]] void RunOursFlooded(int port_out, int control_in, int control_out) {
  const rlimit limit{kFloodAddressSpaceLimit, kFloodAddressSpaceLimit};
  setrlimit(RLIMIT_AS, &limit);
  RunOurs(port_out, control_in, control_out, modbus_slave::kSlavePassPauseMs);
}

[[noreturn]] void RunOursUnpaced(int port_out, int control_in, int control_out) {
  RunOurs(port_out, control_in, control_out, 0);
}

[[noreturn]] void RunReference(int port_out, int control_in, int control_out, int pause_ms) {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", 0);
  modbus_mapping_t* mapping =
      modbus_mapping_new(kImageRegisters, kImageRegisters, kImageRegisters, kImageRegisters);
  FillImage(mapping->tab_registers);
  FillImage(mapping->tab_input_registers);
  const int listener = modbus_tcp_listen(ctx, kIdleMasters + 2);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  if (write(port_out, &port, sizeof port) != sizeof port) _exit(1);
  std::thread([ctx, mapping, listener, pause_ms] {
    ReferenceLoop(ctx, mapping, listener, pause_ms);
  }).detach();
  ServeCpuQueries(control_in, control_out);
}

[[noreturn]] void RunReferenceUnpaced(int port_out, int control_in, int control_out) {
  RunReference(port_out, control_in, control_out, 0);
}

[[noreturn]] void RunReferencePaced(int port_out, int control_in, int control_out) {
  RunReference(port_out, control_in, control_out,
               static_cast<int>(modbus_slave::kSlavePassPauseMs));
}

struct Server {
  const char* name;
  pid_t pid = -1;
  std::string folder;
  int port = 0;
  int control_out = -1;  // to the child
  int control_in = -1;   // from the child

  Usage Used() const {
    const char c = 'c';
    Usage usage;
    if (write(control_out, &c, 1) != 1 || read(control_in, &usage, sizeof usage) != sizeof usage) {
      std::fprintf(stderr, "%s: no CPU reading\n", name);
      std::exit(1);
    }
    return usage;
  }
  void Stop() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    if (!folder.empty()) std::filesystem::remove_all(folder);
  }
};

Server Launch(const char* name, void (*run)(int, int, int)) {
  int port_pipe[2], to_child[2], from_child[2];
  if (pipe(port_pipe) != 0 || pipe(to_child) != 0 || pipe(from_child) != 0) std::exit(1);
  Server s;
  s.name = name;
  char dir[] = "/tmp/bench_modbus_slave.XXXXXX";
  if (mkdtemp(dir) != nullptr) s.folder = dir;
  g_run_folder = s.folder;
  s.pid = fork();
  if (s.pid == 0) run(port_pipe[1], to_child[0], from_child[1]);
  if (read(port_pipe[0], &s.port, sizeof s.port) != sizeof s.port) std::exit(1);
  s.control_out = to_child[1];
  s.control_in = from_child[0];
  return s;
}

// ---- Load side

enum class Request { kRead1, kRead125, kWrite5, kWrite123 };
const char* NameOf(Request r) {
  switch (r) {
    case Request::kRead1:
      return "FC3 x1";
    case Request::kRead125:
      return "FC3 x125";
    case Request::kWrite5:
      return "FC16 x5";
    case Request::kWrite123:
      return "FC16 x123";
  }
  return "";
}

modbus_t* Connect(int port) {
  modbus_t* m = modbus_new_tcp("127.0.0.1", port);
  modbus_set_slave(m, kUnit);
  modbus_set_response_timeout(m, 2, 0);
  if (modbus_connect(m) != 0) {
    std::fprintf(stderr, "connect: %s\n", modbus_strerror(errno));
    std::exit(1);
  }
  return m;
}

bool Ask(modbus_t* m, Request r, uint16_t* buf) {
  switch (r) {
    case Request::kRead1:
      return modbus_read_registers(m, 100, 1, buf) == 1;
    case Request::kRead125:
      return modbus_read_registers(m, 1000, 125, buf) == 125;
    case Request::kWrite5:
      return modbus_write_registers(m, 2000, 5, buf) == 5;
    case Request::kWrite123:
      return modbus_write_registers(m, 2000, 123, buf) == 123;
  }
  return false;
}

struct Result {
  double rps = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  double cpu_us_per_request = 0;
  double waits_per_request = 0;
  long failures = 0;
};

Result RunLoad(const Server& server, int masters, Request request, double seconds, int period_ms) {
  std::vector<modbus_t*> conns;
  for (int i = 0; i < masters; ++i) conns.push_back(Connect(server.port));
  std::vector<std::vector<double>> latencies(static_cast<size_t>(masters));
  std::atomic<long> failures{0};
  std::atomic<bool> go{false};
  std::atomic<int> warm{0};
  std::vector<std::thread> threads;
  Clock::time_point end;
  for (int i = 0; i < masters; ++i) {
    threads.emplace_back([&, i] {
      uint16_t buf[125] = {1, 2, 3, 4, 5};
      // Every connection is accepted and has been answered before the clock
      // starts: accepting is not what the phase measures.
      for (int k = 0; k < kWarmUpRequests; ++k) Ask(conns[static_cast<size_t>(i)], request, buf);
      ++warm;
      while (!go) std::this_thread::yield();
      // Paced masters ask at their own phase of the period, one after another.
      const auto period = std::chrono::microseconds(period_ms * 1000);
      auto next = Clock::now() + period * i / masters;
      while (Clock::now() < end) {
        if (period_ms > 0) {
          std::this_thread::sleep_until(next);
          while (next <= Clock::now()) next += period;  // a late answer skips its turn
        }
        const auto t0 = Clock::now();
        if (!Ask(conns[static_cast<size_t>(i)], request, buf)) {
          ++failures;
          continue;
        }
        latencies[static_cast<size_t>(i)].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  }
  while (warm < masters) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const Usage before = server.Used();
  const auto start = Clock::now();
  end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  go = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const Usage after = server.Used();
  for (modbus_t* m : conns) {
    modbus_close(m);
    modbus_free(m);
  }
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Result r;
  r.failures = failures;
  if (all.empty()) return r;
  r.rps = static_cast<double>(all.size()) / elapsed;
  r.p50_ms = all[all.size() / 2];
  r.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  r.cpu_us_per_request =
      static_cast<double>(after.cpu_us - before.cpu_us) / static_cast<double>(all.size());
  r.waits_per_request =
      static_cast<double>(after.waits - before.waits) / static_cast<double>(all.size());
  return r;
}

// CPU of the server, in percent of one core, while 30 masters stay silent.
double IdleCpuPercent(const Server& server) {
  std::vector<modbus_t*> conns;
  for (int i = 0; i < kIdleMasters; ++i) conns.push_back(Connect(server.port));
  uint16_t buf[1];
  for (modbus_t* m : conns) modbus_read_registers(m, 0, 1, buf);  // each connection is live
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long long before = server.Used().cpu_us;
  std::this_thread::sleep_for(std::chrono::duration<double>(kIdleSeconds));
  const long long after = server.Used().cpu_us;
  for (modbus_t* m : conns) {
    modbus_close(m);
    modbus_free(m);
  }
  return static_cast<double>(after - before) / (kIdleSeconds * 1e6) * 100.0;
}

// A hostile master: one connection that sends garbage as fast as the server
// takes it, until stop.
void Flood(int port, const std::atomic<bool>& stop) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return;
  }
  const timeval send_limit{0, 100000};  // so that stop is seen when the server reads nothing
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
  const std::string garbage(kFloodChunk, '\x5a');
  while (!stop) {
    if (send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN &&
        errno != EINTR)
      break;
  }
  close(fd);
}

struct FloodResult {
  long asked = 0;
  long answered = 0;
  double p99_ms = 0;
  double cpu_percent = 0;
  long long peak_rss_kb = 0;
};

// One well-behaved master asks once per period while `floods` connections
// flood the server.
FloodResult RunFlood(const Server& server, int floods) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> flooders;
  for (int i = 0; i < floods; ++i) flooders.emplace_back([&] { Flood(server.port, stop); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the flood is under way
  // The master is let in before the clock starts (the server may still be
  // closing the flooders of the phase before and turn it away).
  FloodResult r;
  modbus_t* master = nullptr;
  uint16_t buf[1];
  for (const auto until = Clock::now() + std::chrono::seconds(kFloodMasterEntrySeconds);
       master == nullptr && Clock::now() < until;) {
    master = Connect(server.port);
    // In (answered, or left waiting), or turned away: then again.
    if (modbus_read_registers(master, 100, 1, buf) == 1 || errno == ETIMEDOUT) break;
    modbus_close(master);
    modbus_free(master);
    master = nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (master == nullptr) {
    r.asked = 1;  // never answered
    stop = true;
    for (auto& t : flooders) t.join();
    r.peak_rss_kb = server.Used().peak_rss_kb;
    return r;
  }
  const Usage before = server.Used();
  std::vector<double> latencies;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(kFloodSeconds));
  for (auto next = start; Clock::now() < end;
       next += std::chrono::milliseconds(kFloodMasterPeriodMs)) {
    std::this_thread::sleep_until(next);
    ++r.asked;
    const auto t0 = Clock::now();
    if (modbus_read_registers(master, 100, 1, buf) == 1 && buf[0] == 100) {
      ++r.answered;
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const Usage after = server.Used();
  stop = true;
  for (auto& t : flooders) t.join();
  modbus_close(master);
  modbus_free(master);
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty())
    r.p99_ms = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  r.cpu_percent = static_cast<double>(after.cpu_us - before.cpu_us) / (elapsed * 1e6) * 100.0;
  r.peak_rss_kb = after.peak_rss_kb;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  const std::string only = argc > 2 ? argv[2] : "";
  signal(SIGPIPE, SIG_IGN);
  if (only.empty() || only == "writes") {
    std::printf("%-10s %-9s %9s %10s %9s %9s %12s\n", "server", "request", "variables", "req/s",
                "p50 ms", "p99 ms", "CPU us/req");
    for (const int32_t bound : kBoundCounts) {
      g_bound_variables = bound;
      Server s = Launch("brovane", &RunOursUnpaced);
      for (const Request request : {Request::kWrite5, Request::kWrite123}) {
        const Result r = RunLoad(s, 1, request, seconds, 0);
        std::printf("%-10s %-9s %9d %10.0f %9.2f %9.2f %12.1f\n", s.name, NameOf(request), bound,
                    r.rps, r.p50_ms, r.p99_ms, r.cpu_us_per_request);
        std::fflush(stdout);
      }
      s.Stop();
    }
    g_bound_variables = 0;
    if (only == "writes") return 0;
  }
  if (only.empty() || only == "flood") {
    // A server of its own, so that its peak memory is the flood's.
    Server flooded = Launch("brovane", &RunOursFlooded);
    const long long start_rss_kb = flooded.Used().peak_rss_kb;
    std::printf("flood: brovane peak RSS before any flood: %lld KB\n", start_rss_kb);
    for (const int floods : kFloods) {
      const FloodResult r = RunFlood(flooded, floods);
      std::printf(
          "flood: %2d flooding connection(s): master answered %ld of %ld (p99 %.1f ms), server "
          "CPU %.0f %% of one core, peak RSS %lld KB\n",
          floods, r.answered, r.asked, r.p99_ms, r.cpu_percent, r.peak_rss_kb);
      std::fflush(stdout);
    }
    flooded.Stop();
  }
  if (only == "flood") return 0;
  Server servers[] = {Launch("brovane", &RunOursAsDesigned), Launch("unpaced", &RunOursUnpaced),
                      Launch("libmodbus", &RunReferenceUnpaced),
                      Launch("lmb+pause", &RunReferencePaced)};
  std::printf("%-10s %-9s %7s %6s %10s %9s %9s %12s %10s %6s\n", "server", "request", "masters",
              "every", "req/s", "p50 ms", "p99 ms", "CPU us/req", "waits/req", "fail");
  const auto row = [](const Server& s, Request request, int masters, int period_ms,
                      const Result& r) {
    const std::string every = period_ms > 0 ? std::to_string(period_ms) + "ms" : "-";
    std::printf("%-10s %-9s %7d %6s %10.0f %9.2f %9.2f %12.1f %10.3f %6ld\n", s.name,
                NameOf(request), masters, every.c_str(), r.rps, r.p50_ms, r.p99_ms,
                r.cpu_us_per_request, r.waits_per_request, r.failures);
    std::fflush(stdout);
  };
  for (const Request request : {Request::kRead1, Request::kRead125, Request::kWrite5})
    for (const int masters : kLoads)
      for (const Server& s : servers)
        row(s, request, masters, 0, RunLoad(s, masters, request, seconds, 0));
  for (const int period_ms : kPeriodsMs)
    for (const int masters : kLoads)
      for (const Server& s : servers)
        row(s, Request::kRead1, masters, period_ms,
            RunLoad(s, masters, Request::kRead1, seconds * kPacedPhaseFactor, period_ms));
  for (const Server& s : servers)
    std::printf("%-10s idle CPU with %d silent masters: %.3f %% of one core\n", s.name,
                kIdleMasters, IdleCpuPercent(s));
  for (Server& s : servers) s.Stop();
  return 0;
}
