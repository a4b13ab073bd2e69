// How long a write to an OPC UA client tag holds its caller (the main loop's
// IEC-104 command, an HMI request, the Modbus slave): the client library
// loaded as the service loads it, connected to our server on loopback, with
// a thread that publishes every 300 ms as the binding's connection thread
// does. One write every 20 ms, as a busy operator or a command burst would.
// The library file can be given in BROVANE_UA_CLIENT_LIB (to compare builds).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "opcua/stack/address_space.h"
#include "opcua/stack/ua_server.h"
#include "opcua/stack/zetrik_cli_api.h"
#include "platform/clock.h"
#include "platform/dynamic_library.h"

using opcua::add_tag_to_cli_with_numeric_dll_fn;
using opcua::create_din_array_tag_fn;
using opcua::create_din_arrays_cli_fn;
using opcua::create_new_client_dll_fn;
using opcua::Subscriptions_manuallySendPublishRequest_dll_fn;
using opcua::write_tag_dll_fn;

namespace {

// Sleep of the publisher thread between two publish calls.
constexpr int kPublishPauseMs = 300;
// Untimed pause after each write (timing is paused around it), so the reported time covers only
// the write call.
constexpr int kWritePauseMs = 20;
constexpr int kPublishingIntervalMs = 250;
// Type code that the library's write_tag_dll takes. It is kept apart from opcua::kTypeDouble,
// which the server's address space uses.
constexpr int32_t kTypeDouble = 10;
// Count of server variables and of client tags alike: tag index t (0 to 99) refers to variable "v"
// followed by t + 1.
constexpr int kVariables = 100;

struct Rig {
  Rig() {
    space = std::make_shared<opcua::AddressSpace>(opcua::UaNow());
    space->Reserve(kVariables + 3, 3);
    space->AddGroup("zuvudivev", 80000);
    for (int i = 1; i <= kVariables; ++i) {
      // Variable i is named "v" followed by i, gets numeric handle i and sits under group 80000.
      // These are the names the client tags refer to.
      space->AddVariable("v" + std::to_string(i), i, opcua::kTypeDouble, 80000, true, true);
      space->SetValue(i, opcua::kTypeDouble, 0, i, 0, opcua::UaNow(), opcua::UaNow());
    }
    server = std::make_shared<opcua::Server>(space);
    // The server runs on its own thread and is given port 0; Port() reads 0 until it listens,
    // which the wait below relies on.
    serve = std::thread([s = server] { s->Run(0, std::make_shared<opcua::ServerConfig>()); });
    while (server->Port() == 0) platform::SystemSleepMs(1);

    // The environment variable, when set, takes precedence over the library path given by the
    // build.
    const char* path = std::getenv("BROVANE_UA_CLIENT_LIB");
    lib = platform::DynamicLibrary::Open(path ? path : BROVANE_UA_CLIENT_LIB);
    if (!lib) std::abort();
    auto arrays = reinterpret_cast<create_din_arrays_cli_fn>(lib->Symbol("create_din_arrays_cli"));
    auto tags = reinterpret_cast<create_din_array_tag_fn>(lib->Symbol("create_din_array_tag"));
    auto add = reinterpret_cast<add_tag_to_cli_with_numeric_dll_fn>(
        lib->Symbol("add_tag_to_cli_with_numeric_dll"));
    auto connect = reinterpret_cast<create_new_client_dll_fn>(lib->Symbol("create_new_client_dll"));
    publish = reinterpret_cast<Subscriptions_manuallySendPublishRequest_dll_fn>(
        lib->Symbol("Subscriptions_manuallySendPublishRequest_dll"));
    write = reinterpret_cast<write_tag_dll_fn>(lib->Symbol("write_tag_dll"));
    // Setup order: allocate one array, size array 0 for kVariables tags, add each tag, then
    // connect. Each call addresses slots that the previous one created.
    arrays(1);
    tags(0, kVariables);
    for (int t = 0; t < kVariables; ++t) {
      const std::string id = "v" + std::to_string(t + 1);
      // Tag t of array 0 gets the string node id "v" followed by t + 1, passed with its explicit
      // length.
      add(0, t, 1, 0, 0, static_cast<int32_t>(id.size()), id.data());
    }
    // The URL uses the port the server actually bound.
    const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(server->Port());
    if (connect(1, 0, kPublishingIntervalMs, 0, 0, static_cast<int32_t>(url.size()), 1, 0,
                url.data()) != 0)
      std::abort();
    // Runs until the destructor sets stop, calling publish for client 0 as the binding's
    // connection thread does.
    publisher = std::thread([this] {
      while (!stop) {
        publish(0);
        platform::SystemSleepMs(kPublishPauseMs);
      }
    });
  }
  // The publisher is stopped and joined before the server stops, so no publish call runs against a
  // stopped server.
  ~Rig() {
    stop = true;
    publisher.join();
    server->Stop();
    serve.join();
  }

  std::shared_ptr<opcua::AddressSpace> space;
  std::shared_ptr<opcua::Server> server;
  std::thread serve;
  std::unique_ptr<platform::DynamicLibrary> lib;
  Subscriptions_manuallySendPublishRequest_dll_fn publish = nullptr;
  write_tag_dll_fn write = nullptr;
  // Atomic because the destructor writes it while the publisher thread reads it.
  std::atomic<bool> stop{false};
  std::thread publisher;
};

void BM_ClientTagWrite(benchmark::State& state) {
  Rig rig;
  double value = 0;
  int64_t refused = 0;
  int32_t tag = 0;
  int64_t slowest_us = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // A new value on every write: the double and its int32 cast carry the same number.
    value += 1;
    // A nonzero result counts as refused; its time still enters the measurements.
    if (rig.write(0, tag, kTypeDouble, value, static_cast<int32_t>(value), false) != 0) ++refused;
    // Longest single write, in microseconds, taken from the code's own steady_clock reading rather
    // than from the benchmark's totals.
    slowest_us =
        std::max<int64_t>(slowest_us, std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count());
    // Round robin over the tags: 200 iterations write each of the 100 tags twice.
    tag = (tag + 1) % kVariables;
    state.PauseTiming();
    platform::SystemSleepMs(kWritePauseMs);
    state.ResumeTiming();
  }
  state.counters["refused"] = static_cast<double>(refused);
  state.counters["slowest_us"] = static_cast<double>(slowest_us);
}
// Real time is reported because a write can wait on other threads. The 200 iterations also spend
// about 4 s in the untimed pauses.
BENCHMARK(BM_ClientTagWrite)->Iterations(200)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
