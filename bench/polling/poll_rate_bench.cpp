// The poll rate of one line of 10 devices against the rate its designed
// pauses allow, and the CPU time one poll costs, on a Modbus TCP line and on
// a serial line (a pseudo-terminal). The devices are our scripted test device,
// which answers at once; each device has one group of 10 holding registers,
// bound to 10 variables. The line runs the engine's own sweep on the
// benchmark thread, so the thread's CPU time (user and kernel) is the poll's
// cost: its requests, sleeps, answer checks and the hand-over to 10 variables.
//
// Designed time of one poll (one group exchange):
//   serial:     6 ms before + answer wait + 3 ms after reading + 1 ms after
//   Modbus TCP: 6 ms before + 10 ms after sending + 8 ms + answer wait
//               + 3 ms after reading + 1 ms after
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/perem.h"
#include "polling/device_file.h"
#include "polling/device_tables.h"
#include "polling/opros_device.h"
#include "polling/poll_threads.h"
#include "polling/reg_decode.h"
#include "tests/peers/scripted_device.h"
#include "tests/polling/device_file_builder.h"
#include "tests/support/temp_dir.h"

using core::ModbusTcpEnabled;
using core::Perem;
using core::PeremCount;
using core::pkPolled;
using core::RebuildPeremNameIndex;
using core::ResetGlobalTables;
using core::SetProgramPaths;
using core::Tx2;
using modbus::tmModbusTcp;
using polling::BindPeremToModbusTags;
using polling::MakeModBusDevThreads;
using polling::OprosThreads;
using polling::ReadModbusCfgText;
using polling::ResetPollingTables;
using polling::TOpros_device;
using polling::WaitPollingThreadsEnded;

namespace {

constexpr int kDevices = 10;
constexpr int kTagsPerDevice = 10;
constexpr int32_t kSerialAnswerWaitMs = 20;
constexpr int32_t kTcpAnswerWaitMs = 60;  // the lowest a TCP line runs with
constexpr double kSerialFixedMs = 6 + 3 + 1;
constexpr double kTcpFixedMs = 6 + 10 + 8 + 3 + 1;

struct CpuTime {
  double user = 0;
  double system = 0;
};

// CPU time of the calling thread, in user space and in the kernel.
CpuTime ThreadCpu() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  const auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
  };
  return {seconds(ru.ru_utime), seconds(ru.ru_stime)};
}

// Ten devices on the scripted device's line, their tags bound to variables,
// grouped into one (not started) polling thread.
TOpros_device& MakeLine(const test_peers::ScriptedDevice& device, bool tcp, int32_t answer_wait) {
  std::vector<testing_support::CfgDevice> devices;
  int32_t n = 0;
  for (int unit = 1; unit <= kDevices; ++unit) {
    testing_support::CfgDevice d;
    d.name = "Dev" + std::to_string(unit);
    d.slave_address = unit;
    d.answer_wait_ms = answer_wait;
    if (tcp) {
      d.tcp_mode = tmModbusTcp;
      d.host = "127.0.0.1";
      d.tcp_port = device.port();
    } else {
      d.port = device.pty_path();
    }
    testing_support::CfgGroup g;
    g.start_reg = 1;
    g.reg_count = kTagsPerDevice;
    for (int t = 1; t <= kTagsPerDevice; ++t) {
      testing_support::CfgTag tag;
      tag.name = "T" + std::to_string(t);
      tag.reg_addr = t;
      tag.scale = "0.1";
      g.tags.push_back(tag);
      Tx2& x = Perem[++n];
      x.Name = d.name + "." + tag.name;
      x.Kind = pkPolled;
      x.Source = d.name;
      x.Item = tag.name;
    }
    d.groups = {g};
    devices.push_back(d);
  }
  PeremCount = n;
  RebuildPeremNameIndex();
  ModbusTcpEnabled = true;
  ReadModbusCfgText(testing_support::BuildModbusCfg(devices));
  BindPeremToModbusTags();
  MakeModBusDevThreads();
  TOpros_device& line = *OprosThreads[1];
  line.StartLine();
  return line;
}

void PollRate(benchmark::State& state, bool tcp) {
  const testing_support::TempDir dir;
  SetProgramPaths(dir.path());
  ResetGlobalTables();
  const auto device =
      tcp ? std::make_unique<test_peers::ScriptedDevice>(test_peers::DeviceFraming::kMbap)
          : std::make_unique<test_peers::ScriptedDevice>();
  const int32_t answer_wait = tcp ? kTcpAnswerWaitMs : kSerialAnswerWaitMs;
  TOpros_device& line = MakeLine(*device, tcp, answer_wait);
  line.Sweep();  // connects, opens and configures the line; not counted

  int64_t polls = 0;
  const CpuTime cpu_start = ThreadCpu();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    line.Sweep();
    polls += kDevices;
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const CpuTime cpu_end = ThreadCpu();

  for (int32_t i = 1; i <= PeremCount; ++i)
    if (Perem[i].Value.Get().empty() || Perem[i].Value.Equals("??"))
      state.SkipWithError("a variable got no value");
  const double designed_ms = (tcp ? kTcpFixedMs : kSerialFixedMs) + answer_wait;
  const double rate = static_cast<double>(polls) / elapsed;
  state.counters["polls_per_s"] = rate;
  state.counters["designed_polls_per_s"] = 1000.0 / designed_ms;
  state.counters["ratio"] = rate * designed_ms / 1000.0;
  const double per_poll_us = 1e6 / static_cast<double>(polls);
  state.counters["cpu_user_us_per_poll"] = (cpu_end.user - cpu_start.user) * per_poll_us;
  state.counters["cpu_sys_us_per_poll"] = (cpu_end.system - cpu_start.system) * per_poll_us;
  line.CloseLine();
  WaitPollingThreadsEnded(1000);
  ResetPollingTables();
  ResetGlobalTables();
}

void BM_PollRateTcpLine10Devices(benchmark::State& state) {
  PollRate(state, true);
}
BENCHMARK(BM_PollRateTcpLine10Devices)
    ->Iterations(12)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_PollRateSerialLine10Devices(benchmark::State& state) {
  PollRate(state, false);
}
BENCHMARK(BM_PollRateSerialLine10Devices)
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
