// Load on the configuration site's values page: 15,000 variables, 20 clients
// asking at once over loopback. Prints requests per second, the latency
// percentiles and the process memory before and after.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/globals.h"
#include "core/perem.h"
#include "web/config_site.h"
#include "web/engine/http_server.h"

using core::Perem;
using core::PeremCount;
using core::Tx2;

namespace {

constexpr int kVariables = 15000;
constexpr int kClients = 20;
constexpr int kSeconds = 10;

// Reads VmRSS from /proc/self/status, parsing the number after the six-character "VmRSS:" prefix
// (strtol skips the blanks before it) as kB; -1 when no such line is read.
long ResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// Fills slots 1..kVariables and only then sets PeremCount; every fourth variable is discrete with
// value "1", the others analog, e.g. i = 7 gives "7.25" and object code "K7".
void FillVariables() {
  for (int i = 1; i <= kVariables; ++i) {
    Tx2& p = Perem[static_cast<size_t>(i)];
    p.Name = "Var" + std::to_string(i);
    p.RusName = "Measurement " + std::to_string(i);
    p.ObjectCode = "K" + std::to_string(i % 50);
    p.Discrete = i % 4 == 0;
    p.SlaveAddress = i;
    p.Value.Set(p.Discrete ? "1" : std::to_string(i) + ".25");
  }
  PeremCount = kVariables;
}

}  // namespace

int main() {
  FillVariables();
  web::HttpLimits limits;
  limits.threads = kClients;
  web::HttpServer server(&web::WebServCommandGet, limits);
  // Port 0 is given and the port actually used is read back from Port() for the clients.
  server.Activate("127.0.0.1", 0);
  const int port = server.Port();

  // One warm-up request, then memory before the load.
  {
    httplib::Client warm("127.0.0.1", port);
    const auto res = warm.Get("/");
    if (!res || res->status != 200) {
      std::fprintf(stderr, "values page not served\n");
      return 1;
    }
    std::printf("values page: %zu bytes\n", res->body.size());
  }
  // Taken after the warm-up, so memory from the first page build already counts in "before".
  const long rss_before = ResidentKb();

  std::atomic<bool> stop{false};
  // One vector per client, each pushed only by its own thread, so they need no lock; they are
  // merged after the joins.
  std::vector<std::vector<double>> latencies(kClients);
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  const auto start = std::chrono::steady_clock::now();
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_read_timeout(60, 0);
      while (!stop.load()) {
        const auto t0 = std::chrono::steady_clock::now();
        const auto res = client.Get("/");
        const auto t1 = std::chrono::steady_clock::now();
        // A failed request still records its latency, so it counts in the request total and the
        // percentiles.
        if (!res || res->status != 200) ++failures;
        latencies[static_cast<size_t>(c)].push_back(
            std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
  stop = true;
  for (auto& t : clients) t.join();
  // Measured after the joins, so the requests still running at the stop fall inside the elapsed
  // time.
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long rss_after = ResidentKb();
  server.Deactivate();

  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  // Takes element floor(p·(n−1)) of the sorted latencies: with 1001 requests p99 is element 990
  // and the median element 500.
  const auto pct = [&](double p) {
    return all.empty() ? 0.0 : all[static_cast<size_t>(p * static_cast<double>(all.size() - 1))];
  };
  std::printf("variables %d, clients %d, %.1f s\n", kVariables, kClients, elapsed);
  std::printf("requests %zu, failures %d, %.1f requests/s\n", all.size(), failures.load(),
              static_cast<double>(all.size()) / elapsed);
  std::printf("latency ms: p50 %.2f  p90 %.2f  p99 %.2f  max %.2f\n", pct(0.5), pct(0.9), pct(0.99),
              all.empty() ? 0.0 : all.back());
  std::printf("RSS kB: before %ld, after %ld\n", rss_before, rss_after);
  return failures.load() == 0 ? 0 : 1;
}
