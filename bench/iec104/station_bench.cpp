// Load figures of the IEC-104 station on loopback, read by our test master:
//   bench_iec104 [seconds of idle CPU measurement]
// 1. general interrogation of 15,000 single points by a master that
//    acknowledges every w frames, beside the time the design allows;
// 2. latency of spontaneous changes (1, 100 and 15,000 at once), p50/p99;
// 3. CPU of 12 idle links.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/globals.h"
#include "core/perem.h"
#include "core/value_bus.h"
#include "iec104/iec104.h"
#include "tests/peers/endpoints.h"
#include "tests/peers/iec104_master.h"
#include "tests/support/temp_dir.h"

using core::ExchangeRunning;
using core::IecK;
using core::IecOn;
using core::IecPort;
using core::IecSlaveCreated;
using core::IecT0;
using core::IecT1;
using core::IecT2;
using core::IecT3;
using core::IecW;
using core::itSingle;
using core::MBConnTIT;
using core::MBConnTITCount;
using core::MBConnTS;
using core::MBConnTSCount;
using core::Perem;
using core::PeremCount;
using core::pmBoth;
using core::PublishToSlaveAndIec;
using core::RebuildPeremNameIndex;
using core::StationAddress;
using core::stInputs;
using core::TMBConnections;
using core::Tx2;

namespace {

using test_peers::Iec104Frame;
using Clock = std::chrono::steady_clock;

// kK is the window given to the station (IecK). kGroup is the number of points assumed per frame
// when the frame count is derived. kIdleStepMs and kPauseAfterWriteMs feed only the design
// formulas. kExchangeMs is MainLoop's sleep.
constexpr int kPoints = 15000;
constexpr int kFirstIoa = 1000;
constexpr int kK = 12;
constexpr double kIdleStepMs = 40;
constexpr double kPauseAfterWriteMs = 2;
constexpr double kExchangeMs = 200;
constexpr int kGroup = 15;

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// A master on its own reading thread; object arrival times are kept.
class Master {
 public:
  // The protocol master writes its outgoing frames through this callback straight into the
  // loopback socket.
  explicit Master(int port)
      : client_(port), master_([this](std::span<const uint8_t> b) {
          client_.Send({reinterpret_cast<const char*>(b.data()), b.size()});
        }) {}
  ~Master() { Stop(); }
  void Run() {
    thread_ = std::thread([this] {
      uint8_t buf[65536];
      while (!stop_) {
        pollfd p{client_.fd(), POLLIN, 0};
        // The 20 ms poll timeout means stop_ is seen within about 20 ms even when the link is
        // silent.
        if (poll(&p, 1, 20) <= 0) continue;
        const ssize_t n = recv(client_.fd(), buf, sizeof buf, 0);
        if (n <= 0) break;
        // One timestamp is taken per recv, so every object decoded from the same read shares an
        // arrival time.
        const auto now = Clock::now();
        std::lock_guard lock(mutex_);
        master_.OnBytes({buf, static_cast<size_t>(n)});
        for (const Iec104Frame& f : master_.TakeFrames()) {
          if (f.kind == Iec104Frame::Kind::U && f.u_function == 0x08) started_ = true;
          if (f.kind != Iec104Frame::Kind::I) continue;
          for (const auto& o : f.objects) arrivals_.push_back({f.cause, o.ioa, now});
        }
      }
    });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // f runs under the same mutex as the reading thread, so the master object is never used by two
  // threads at once.
  template <class F>
  void With(F f) {
    std::lock_guard lock(mutex_);
    f(master_);
  }
  struct Arrival {
    int cause;
    uint32_t ioa;
    Clock::time_point at;
  };
  // Swapping hands over the arrivals and empties the list, so Count() afterwards counts only newer
  // ones.
  std::vector<Arrival> Take() {
    std::lock_guard lock(mutex_);
    std::vector<Arrival> out;
    out.swap(arrivals_);
    return out;
  }
  size_t Count() {
    std::lock_guard lock(mutex_);
    return arrivals_.size();
  }
  bool Started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  test_peers::LoopbackClient client_;
  test_peers::Iec104Master master_;
  std::mutex mutex_;
  std::vector<Arrival> arrivals_;
  bool started_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The main loop's IEC-104 exchange, every 200 ms, on its own thread here.
class MainLoop {
 public:
  // The thread starts in the initializer list. stop_ is declared before thread_, so it is already
  // false when the thread first reads it.
  MainLoop()
      : thread_([this] {
          while (!stop_) {
            iec104::Exchange_IEC_104_Slave();
            std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(kExchangeMs)));
          }
        }) {}
  // Destruction can wait up to one 200 ms sleep before the join returns.
  ~MainLoop() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void Describe(int w) {
  IecOn = true;
  // With port 0 the actual listening port is read back through ListenPort() after the start.
  IecPort = 0;
  IecK = kK;
  IecW = w;
  IecT0 = 600;
  IecT1 = 15;
  IecT2 = 10;
  IecT3 = 20;
  StationAddress = 1;
  IecSlaveCreated = true;
  ExchangeRunning = true;
  // The single blank entry at index 0 means point i lands at MBConnTS[i], matching Perem[i].
  MBConnTS.assign(1, {});
  MBConnTIT.assign(1, {});
  PeremCount = kPoints;
  for (int i = 1; i <= kPoints; ++i) {
    Tx2& p = Perem[static_cast<size_t>(i)];
    p.Name = "p" + std::to_string(i);
    p.PublishMode = pmBoth;
    p.SlaveTable = stInputs;
    // The address is 1000 + i, so p1 gets 1001 and p15000 gets 16000.
    p.SlaveAddress = kFirstIoa + i;
    p.IecType = itSingle;
    TMBConnections c;
    c.Name = p.Name;
    c.Address = p.SlaveAddress;
    MBConnTS.push_back(c);
  }
  MBConnTSCount = kPoints;
  MBConnTITCount = 0;
  RebuildPeremNameIndex();
}

void Set(int i, const std::string& v) {
  Perem[static_cast<size_t>(i)].Value.Set(v);
  PublishToSlaveAndIec(i, v);
}

// The condition is polled every 2 ms, with one last check after the deadline. The result is false
// only if it still fails then.
bool WaitUntil(const std::function<bool()>& pred, double ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(ms));
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

void Interrogation(int w) {
  Describe(w);
  iec104::Start_IEC_104_Slave();
  // Odd points start at "1" and even points at "0".
  for (int i = 1; i <= kPoints; ++i) Set(i, i % 2 ? "1" : "0");
  {
    // The loop and the first master end with this block, before the measured master connects.
    MainLoop loop;
    // The changes of the start are taken before the master comes, so they
    // are owed to every link; a first master takes them away.
    Master first(iec104::ListenPort());
    first.Run();
    first.With([](auto& m) {
      m.SetAckPolicy(test_peers::Iec104Master::AckPolicy::EveryW, kK);
      m.StartDtAct();
    });
    WaitUntil([&] { return first.Count() >= kPoints; }, 120000);
  }
  Master m(iec104::ListenPort());
  m.Run();
  m.With([w](auto& mm) {
    mm.SetAckPolicy(test_peers::Iec104Master::AckPolicy::EveryW, w);
    mm.StartDtAct();
  });
  WaitUntil([&] { return m.Started(); }, 5000);
  // Arrivals from the start-up and the pause are discarded, so the count starts at zero when the
  // clock starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  m.Take();
  const auto t0 = Clock::now();
  m.With([](auto& mm) { mm.Interrogation(1); });
  const bool all = WaitUntil([&] { return m.Count() >= kPoints; }, 300000);
  const double measured = Ms(Clock::now() - t0);
  // 15000 points in groups of 15 make 1000 frames.
  const int frames = (kPoints + kGroup - 1) / kGroup;
  // Each idle step queues what the window has room for: a master that
  // acknowledges every w frames leaves k mod w of them unacknowledged, and
  // every frame written is followed by its pause.
  const int per_step = w * (kK / w);
  const double steps = std::ceil(static_cast<double>(frames) / per_step);
  const double design = steps * (kIdleStepMs + per_step * kPauseAfterWriteMs);
  std::printf("interrogation 15000 points, k=%d w=%-2d: %8.0f ms  design %8.0f ms  ratio %.2f%s\n",
              kK, w, measured, design, measured / design, all ? "" : "  (incomplete)");
  m.Stop();
  iec104::Stop_IEC_104_Slave();
}

void Latency(const std::vector<int>& counts) {
  Describe(8);
  iec104::Start_IEC_104_Slave();
  for (int i = 1; i <= kPoints; ++i) Set(i, "0");
  MainLoop loop;
  Master m(iec104::ListenPort());
  m.Run();
  m.With([](auto& mm) {
    mm.SetAckPolicy(test_peers::Iec104Master::AckPolicy::EveryW, 8);
    mm.StartDtAct();
  });
  // The first master takes all 15000 start-up changes before any round begins.
  WaitUntil([&] { return m.Count() >= kPoints; }, 120000);  // the start's changes
  int value = 1;
  for (const int n : counts) {
    std::vector<double> samples;
    // There are 50 rounds for one change, 10 for 100 changes, and 2 for any other count.
    const int rounds = n == 1 ? 50 : n == 100 ? 10 : 2;
    for (int r = 0; r < rounds; ++r) {
      m.Take();
      const std::string v = std::to_string(value);
      // The value flips each round, so every Set is a change.
      value ^= 1;
      // t0 is taken before the Sets, so each latency includes publishing all n values.
      const auto t0 = Clock::now();
      for (int i = 1; i <= n; ++i) Set(i, v);
      WaitUntil([&] { return m.Count() >= static_cast<size_t>(n); }, 300000);
      // Arrivals of other causes count toward m.Count() but are not sampled.
      for (const auto& a : m.Take())
        if (a.cause == 3) samples.push_back(Ms(a.at - t0));
      // rounds apart by a random-ish share of the exchange period
      std::this_thread::sleep_for(std::chrono::milliseconds(37 * (r % 5) + 10));
    }
    std::sort(samples.begin(), samples.end());
    // The index is floor(p × size), clamped to the last sample: with 50 samples, p = 0.99 gives 49
    // and p = 0.5 gives 25.
    const auto pct = [&](double p) {
      return samples.empty()
                 ? 0.0
                 : samples[std::min(samples.size() - 1,
                                    static_cast<size_t>(p * static_cast<double>(samples.size())))];
    };
    // The latest a change may arrive by design: one exchange period, then
    // the idle steps that the window (w = 8) needs for its frames.
    const int frames = (n + kGroup - 1) / kGroup;
    // For n = 1 or n = 100 there is a single step, so the design is 200 + 56 = 256 ms. For n =
    // 15000 it is 200 + 125 × 56 = 7200 ms.
    const int per_step = 8 * (kK / 8);
    const double design = kExchangeMs + std::ceil(static_cast<double>(frames) / per_step) *
                                            (kIdleStepMs + per_step * kPauseAfterWriteMs);
    std::printf(
        "spontaneous, %5d changes at once: p50 %7.1f ms  p99 %7.1f ms  design latest %7.0f ms  "
        "p99/design %.2f  (%zu samples)\n",
        n, pct(0.5), pct(0.99), design, pct(0.99) / design, samples.size());
  }
  m.Stop();
  iec104::Stop_IEC_104_Slave();
}

// These are user plus system time of the whole process, so the station, the 12 masters and the
// main loop are all included.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void IdleCpu(int seconds) {
  Describe(8);
  iec104::Start_IEC_104_Slave();
  std::vector<std::unique_ptr<Master>> masters;
  // These masters only start data transfer; no acknowledgement policy is set.
  for (int i = 0; i < 12; ++i) {
    masters.push_back(std::make_unique<Master>(iec104::ListenPort()));
    masters.back()->Run();
    masters.back()->With([](auto& mm) { mm.StartDtAct(); });
  }
  for (auto& m : masters) WaitUntil([&] { return m->Started(); }, 5000);
  // The exchange thread starts only after every link has started, and the CPU reading is taken
  // after that.
  MainLoop loop;
  const double c0 = CpuSeconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = CpuSeconds() - c0;
  const double wall = Ms(Clock::now() - t0) / 1000;
  std::printf(
      "12 idle links (15000 points, no changes): CPU %.2f%% of one core (station and 12 masters "
      "together, %d s)\n",
      100 * cpu / wall, seconds);
  for (auto& m : masters) m->Stop();
  iec104::Stop_IEC_104_Slave();
}

}  // namespace

int main(int argc, char** argv) {
  const int idle_seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  // The fixture is held for all of main, around every phase.
  testing_support::ProgramDirFixture program;
  // The sinks are registered before any Set publishes a value.
  iec104::RegisterValueSinks();
  // Each run describes the station again and starts and stops it, so the phases run one after
  // another on fresh settings.
  for (int w : {1, 8, 12}) Interrogation(w);
  Latency({1, 100, kPoints});
  IdleCpu(idle_seconds);
  return 0;
}
