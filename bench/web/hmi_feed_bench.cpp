// Load on the HMI's values feed of one scheme with 1,000 variables, served
// by the real HMI server (authentication, routing, JSON, UTF-8) over
// loopback. Phase 1: 20 browsers each polling once a second, as the scheme
// pages do. Phase 2: the same 20 clients asking back to back (the ceiling).
// Prints requests per second, latency percentiles and the CPU the service
// spent (process CPU less the clients' own threads). A third phase, when a
// client count is given, runs that many clients back to back (a crowd).
//   bench_hmi_feed [seconds per phase, default 10] [crowd clients]
#include <httplib.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/globals.h"
#include "core/perem.h"
#include "web/hmi_schemes.h"
#include "web/web.h"

using core::Perem;
using core::PeremCount;
using core::RebuildPeremNameIndex;
using core::SchemeCount;
using core::Schemes;
using core::ServiceRunning;
using core::Tx2;
using core::WebServMainOn;
using core::WebServMainPort;
using core::WebUserCount;
using core::WebUsers;

namespace {

constexpr int kVariables = 1000;
constexpr int kBrowsers = 20;
constexpr auto kPollPeriod = std::chrono::milliseconds(1000);

// Sums user and kernel time of every thread in the process. The microsecond parts are added before
// dividing, so a sum above one million still converts correctly.
double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Only the calling thread's CPU time; each client thread takes this so its own work can be
// subtracted from the process total.
double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Every fifth variable holds "1" and the rest hold values like "7.4567". Scheme 1 carries one text
// element per variable, so its feed reports all 1,000. The single user matches the credentials
// every client sends. PrepareSchemes is called only after the variables and schemes are set.
void FillProject() {
  for (int i = 1; i <= kVariables; ++i) {
    Tx2& p = Perem[static_cast<size_t>(i)];
    p.Name = "Var" + std::to_string(i);
    p.RusName = p.Name;
    p.Value.Set(i % 5 == 0 ? "1" : std::to_string(i) + ".4567");
  }
  PeremCount = kVariables;
  RebuildPeremNameIndex();
  // Entry 0 stays unused; schemes and users are counted from 1.
  Schemes.resize(2);
  Schemes[1].Name = "plant";
  Schemes[1].Svg.emplace_back("<svg xmlns=\"http://www.w3.org/2000/svg\">");
  for (int i = 1; i <= kVariables; ++i)
    Schemes[1].Svg.push_back("<text>{{val.Var" + std::to_string(i) + "}}</text>");
  Schemes[1].Svg.emplace_back("</svg>");
  SchemeCount = 1;
  WebUsers.resize(2);
  WebUsers[1].Name = "operator";
  WebUsers[1].Password = "secret";
  WebUserCount = 1;
  web::PrepareSchemes();
}

// One phase's outcome: latencies of all clients merged and sorted ascending, and the CPU the
// service used with the client threads' time removed.
struct PhaseResult {
  std::vector<double> latencies_ms;
  int failures = 0;
  double seconds = 0;
  double service_cpu_s = 0;
};

PhaseResult RunPhase(int port, int seconds, bool paced, int browsers = kBrowsers) {
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> latencies(static_cast<size_t>(browsers));
  std::vector<double> client_cpu(static_cast<size_t>(browsers), 0);
  std::atomic<int> failures{0};
  const double cpu_before = ProcessCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < browsers; ++c) {
    // Each client thread has its own keep-alive connection. With 20 browsers, client c first fires
    // at c * 50 ms, for example client 3 at 150 ms.
    clients.emplace_back([&, c] {
      const double cpu0 = ThreadCpuSeconds();
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_basic_auth("operator", "secret");
      client.set_read_timeout(30, 0);
      // Browsers do not poll in step: spread their first requests over a period.
      auto next = std::chrono::steady_clock::now() + kPollPeriod * c / browsers;
      while (!stop.load()) {
        if (paced) {
          // Sleeping to a fixed schedule rather than for a fixed period keeps the rate at one a
          // second whatever a request takes; a client that falls behind fires at once until it
          // catches up.
          std::this_thread::sleep_until(next);
          next += kPollPeriod;
          // Checked again after the sleep so no request starts once the phase has ended.
          if (stop.load()) break;
        }
        const auto t0 = std::chrono::steady_clock::now();
        const auto res = client.Get("/1.json");
        const auto t1 = std::chrono::steady_clock::now();
        // A reply shorter than 10 bytes per variable (10,000 bytes) counts as a failure; its
        // latency is still recorded.
        if (!res || res->status != 200 || res->body.size() < kVariables * 10) ++failures;
        latencies[static_cast<size_t>(c)].push_back(
            std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
      // Each thread writes only its own slot, so no lock is needed; the main thread reads the
      // slots after join.
      client_cpu[static_cast<size_t>(c)] = ThreadCpuSeconds() - cpu0;
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : clients) t.join();
  PhaseResult r;
  // Measured after the joins, so it includes each client's last request that was in flight when
  // stop was set.
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double clients_cpu = 0;
  for (const double s : client_cpu) clients_cpu += s;
  // What remains is the server threads' CPU plus the main thread's, which mostly sleeps.
  r.service_cpu_s = ProcessCpuSeconds() - cpu_before - clients_cpu;
  for (const auto& l : latencies) r.latencies_ms.insert(r.latencies_ms.end(), l.begin(), l.end());
  // Sorted so Report can read percentiles by index.
  std::sort(r.latencies_ms.begin(), r.latencies_ms.end());
  r.failures = failures.load();
  return r;
}

void Report(const char* name, const PhaseResult& r) {
  // Lower nearest rank: with 201 latencies, p99 is index 0.99 * 200 = 198. An empty phase reports
  // 0.
  const auto pct = [&](double p) {
    return r.latencies_ms.empty() ? 0.0
                                  : r.latencies_ms[static_cast<size_t>(
                                        p * static_cast<double>(r.latencies_ms.size() - 1))];
  };
  const double n = static_cast<double>(r.latencies_ms.size());
  std::printf("%s: %zu requests in %.1f s, %.1f requests/s, failures %d\n", name,
              r.latencies_ms.size(), r.seconds, n / r.seconds, r.failures);
  std::printf("  latency ms: p50 %.2f  p90 %.2f  p99 %.2f  max %.2f\n", pct(0.5), pct(0.9),
              pct(0.99), r.latencies_ms.empty() ? 0.0 : r.latencies_ms.back());
  std::printf("  service CPU: %.1f %% of one core, %.0f us per request\n",
              100.0 * r.service_cpu_s / r.seconds, n > 0 ? 1e6 * r.service_cpu_s / n : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric or zero argument gives atoi 0, which max raises to 1 second.
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  FillProject();
  ServiceRunning = true;
  WebServMainOn = true;
  WebServMainPort = 0;
  web::CreateScadaObj();
  web::Start_WebServ_main();
  // The port actually listened on is read back after start rather than taken from the setting.
  const int port = web::WebServMainListenPort();
  {
    // One authenticated request before any timing: the process exits with 1 when the feed is not
    // served.
    httplib::Client warm("127.0.0.1", port);
    warm.set_basic_auth("operator", "secret");
    const auto res = warm.Get("/1.json");
    if (!res || res->status != 200) {
      std::fprintf(stderr, "scheme feed not served\n");
      return 1;
    }
    std::printf("scheme feed: %d variables, %zu bytes\n", kVariables, res->body.size());
  }
  const PhaseResult paced = RunPhase(port, seconds, true);
  Report("20 browsers polling once a second", paced);
  const PhaseResult flat = RunPhase(port, seconds, false);
  Report("20 clients back to back", flat);
  int crowd_failures = 0;
  // The crowd phase runs only for a positive client count.
  if (const int crowd = argc > 2 ? std::atoi(argv[2]) : 0; crowd > 0) {
    const PhaseResult r = RunPhase(port, seconds, false, crowd);
    const std::string name = std::to_string(crowd) + " clients back to back";
    Report(name.c_str(), r);
    crowd_failures = r.failures;
  }
  web::Stop_WebServ_main();
  // The exit status is 1 when any phase had a failed request.
  return paced.failures + flat.failures + crowd_failures == 0 ? 0 : 1;
}
