// Grouping the devices of the device file into one polling thread per line,
// starting the threads and telling them to stop.
#include "polling/poll_threads.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/globals.h"
#include "core/service_log.h"
#include "platform/clock.h"
#include "platform/cp1251.h"
#include "platform/thread.h"
#include "polling/channel.h"
#include "polling/device_file.h"
#include "polling/device_writes.h"
#include "polling/line_registry.h"
#include "polling/opros_device.h"
#include "polling/thread_log.h"

namespace polling {

using core::kServiceLogName;
using core::ModbusTcpEnabled;
using core::PollLogEnabled;
using core::WriteLog;

std::array<TOpros_device*, kOprosThreadCapacity + 1> OprosThreads{};
int32_t OprosThreadCount = 0;

namespace {

// Per-device arrays of a thread keep this many entries beyond its devices.
constexpr size_t kPerDeviceSpare = 3;
constexpr int64_t kEndPollMs = 10;

// Every thread object made in this process, with whether it was started.
// Never destroyed: a detached thread may outlive any owner we could name.
struct Made {
  std::unique_ptr<TOpros_device> thread;
  bool started = false;
};
std::mutex g_made_mutex;
std::vector<Made>& AllMade() {
  static auto* made = new std::vector<Made>();
  return *made;
}

bool IsTcpMode(int32_t mode) {
  return mode == tmModbusTcp || mode == tmRtuOverTcp;
}

// The thread a device joins: the last of those made so far that serves its
// line; 0 for none (and always for a device in tcpclient mode).
int32_t ThreadOfLine(const TModBus_dev& d) {
  if (d.TcpClientMode) return 0;
  int32_t found = 0;
  for (int32_t t = 1; t <= OprosThreadCount; ++t) {
    const LineSetup& line = OprosThreads[static_cast<size_t>(t)]->setup;
    if ((d.TcpMode == tmSerialRtu && line.PortName == d.Port) ||
        (IsTcpMode(d.TcpMode) && line.PortName == d.Host && line.TcpPort == d.TcpPort))
      found = t;
  }
  return found;
}

void AddDevice(LineDevices& line, int32_t dev) {
  line.DeviceCount += 1;
  const size_t n = static_cast<size_t>(line.DeviceCount);
  line.ModBus_dev_Thread.resize(n + 1);
  line.DevAlarms.resize(n + kPerDeviceSpare);
  line.CycleCounters.resize(n + kPerDeviceSpare);
  TModBus_dev& copy = line.ModBus_dev_Thread[n];
  copy = ModBus_dev[static_cast<size_t>(dev)];
  copy.Host.clear();
  copy.AlarmPeremIndex = 0;
  copy.DevNumber = dev;
}

void JoinLine(TOpros_device& line, int32_t dev) {
  const TModBus_dev& d = ModBus_dev[static_cast<size_t>(dev)];
  line.setup.TransportMode = d.TcpMode;  // the device listed last decides the transport
  AddDevice(line.devices, dev);
  if (d.TcpMode > 0) line.setup.PortName = d.Host;
}

TOpros_device& NewLine(int32_t dev) {
  const TModBus_dev& d = ModBus_dev[static_cast<size_t>(dev)];
  TOpros_device* line = nullptr;
  {
    std::lock_guard lock(g_made_mutex);
    AllMade().push_back({std::make_unique<TOpros_device>(), false});
    line = AllMade().back().thread.get();
  }
  OprosThreadCount += 1;
  OprosThreads[static_cast<size_t>(OprosThreadCount)] = line;
  line->channel.ChannelIndex = 0;
  line->writes.registry = &RunningLines();
  LineSetup& setup = line->setup;
  setup.ThreadNumber = OprosThreadCount;
  setup.PortName = d.TcpMode == tmSerialRtu ? d.Port : d.Host;
  setup.LineName = setup.PortName;
  if (d.TcpMode > 0) setup.LineName.append(":").append(std::to_string(d.TcpPort));
  AddDevice(line->devices, dev);
  setup.TransportMode = d.TcpMode;
  if (d.TcpMode > 0 && !d.Host.empty()) {
    setup.PortName = d.Host;
    if (ModbusTcpEnabled) {
      setup.Host = d.Host;
      setup.TcpPort = d.TcpPort;
    }
  }
  const int32_t number = setup.ThreadNumber;
  line->ExchangeLog = [number](const std::string& text) {
    if (PollLogEnabled) WriteThreadLog(text, number);
  };
  line->ExchangeLogUntimed = [number](const std::string& text) {
    if (PollLogEnabled) WriteThreadLogUntimed(text, number);
  };
  return *line;
}

bool AllFinished(const std::vector<Made>& made) {
  return std::all_of(made.begin(), made.end(),
                     [](const Made& m) { return !m.started || m.thread->Finished(); });
}

bool AllStartedFinished() {
  std::lock_guard lock(g_made_mutex);
  return AllFinished(AllMade());
}

void MarkStarted(TOpros_device* line) {
  std::lock_guard lock(g_made_mutex);
  for (Made& m : AllMade())
    if (m.thread.get() == line) m.started = true;
}

// Ended and waited for by the stop (StopModBusDevThreads): a polling thread
// reaches the variables, the device tables and the write mailbox. Its object
// is never freed while it may run.
void RealStart(TOpros_device& line) {
  line.Start(false);
}
PollThreadStarter g_starter = &RealStart;

void MarkDevices(TOpros_device& line, bool running) {
  for (int32_t i = 1; i <= line.devices.DeviceCount; ++i) {
    const int32_t dev = line.devices.ModBus_dev_Thread[static_cast<size_t>(i)].DevNumber;
    if (running)
      line.writes.registry->MarkRunning(dev);
    else
      line.writes.registry->MarkEnded(dev);
  }
}

void StartLine(TOpros_device& line) {
  // Marked before the thread runs, so that no write for its devices is
  // dropped while it starts (and a thread that ends at once unmarks them
  // after this). A thread that cannot be made serves nothing: its devices
  // must not hold a write in the mailbox.
  MarkDevices(line, true);
  try {
    g_starter(line);
  } catch (...) {
    MarkDevices(line, false);
    throw;
  }
  MarkStarted(&line);
}

}  // namespace

void MakeModBusDevThreads() {
  ClearBuferWrite();
  OprosThreadCount = 0;
  NumberModbusTags();
  const int32_t devices = std::min(ModBusDevCount, kModBusDevCapacity);
  for (int32_t i = 1; i <= devices; ++i) {
    const int32_t t = ThreadOfLine(ModBus_dev[static_cast<size_t>(i)]);
    if (t > 0) {
      JoinLine(*OprosThreads[static_cast<size_t>(t)], i);
    } else if (OprosThreadCount < kOprosThreadCapacity) {
      NewLine(i);
    } else {
      // Beyond the table's room the device stays unpolled; its writes are
      // dropped by the write queue.
      WriteLog("Ошибка MB нет места для потока опроса устройства "_w +
                   ModBus_dev[static_cast<size_t>(i)].Name,
               kServiceLogName);
    }
  }
}

std::string CreateModBusDevThreads() {
  ReadRelayPasswordSetting();
  MakeModBusDevThreads();
  // Channels are linked to their lines before the threads run, so that a
  // thread never sees its link change.
  const std::string channel_error = StartProzrChannels();
  for (int32_t t = 1; t <= OprosThreadCount; ++t) StartLine(*OprosThreads[static_cast<size_t>(t)]);
  return channel_error;
}

void StopModBusDevThreads() {
  StopProzrChannels();
  ClearBuferWrite();
  for (int32_t t = 1; t <= OprosThreadCount; ++t) OprosThreads[static_cast<size_t>(t)]->Terminate();
  OprosThreadCount = 0;
  // The objects stay: the pages may still be reading them.
  const int64_t deadline = platform::SystemMonotonicMs() + platform::kThreadStopWaitMs;
  while (!AllStartedFinished() && platform::SystemMonotonicMs() <= deadline)
    platform::SystemSleepMs(kEndPollMs);
}

void SetPollThreadStarter(PollThreadStarter starter) {
  g_starter = starter != nullptr ? starter : &RealStart;
}

bool WaitPollingThreadsEnded(int timeout_ms) {
  // Real time: a test may have replaced the service's clocks.
  const int64_t deadline = platform::SystemMonotonicMs() + timeout_ms;
  for (;;) {
    {
      std::lock_guard lock(g_made_mutex);
      auto& made = AllMade();
      if (AllFinished(made)) {
        made.clear();
        OprosThreads.fill(nullptr);
        OprosThreadCount = 0;
        return true;
      }
    }
    if (platform::SystemMonotonicMs() > deadline) return false;
    platform::SystemSleepMs(kEndPollMs);
  }
}

}  // namespace polling
