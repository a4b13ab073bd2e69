// The polling thread of one line: its devices in turn, each register group
// on every n-th turn of its device, failed devices kept aside for their
// retry time, and the system's pending device write when it is theirs.
#include <algorithm>

#include "core/globals.h"
#include "platform/clock.h"
#include "polling/device_writes.h"
#include "polling/line_registry.h"
#include "polling/opros_device.h"
#include "polling/reg_decode.h"
#include "polling/relay_params.h"

namespace polling {

using core::ExchangeRunning;

namespace {

constexpr int64_t kStartPauseMs = 200;
constexpr int64_t kBeforePollMs = 6;
constexpr int64_t kAfterPollMs = 1;
// A device's turn counter runs 0..64999.
constexpr uint16_t kCycleCounterWrap = 65000;
constexpr int64_t kMsPerSecond = 1000;
// A relay's clock is checked on the first poll this long after the last check.
constexpr int64_t kRelayClockPeriodMs = 71 * kMsPerSecond;

// Raises the shared answer wait to the line's floor. Every line does this at
// its start; a compare-and-swap keeps a serial line from undoing what a TCP
// line raised.
void ClampAnswerWait(AnswerWaitFloor line_floor) {
  int32_t current = AnswerWaitMs.load();
  for (;;) {
    const int32_t v = current < line_floor.floor ? line_floor.raised : current;
    if (v == current || AnswerWaitMs.compare_exchange_weak(current, v)) return;
  }
}

}  // namespace

bool TOpros_device::MailboxForThisLine() const {
  const int32_t dev = TuDevice.load();
  return dev != 0 && MailboxTargetsLine(dev);
}

void TOpros_device::Execute() {
  // However the thread ends, its line is closed and its devices take no
  // more writes.
  struct EndMark {
    TOpros_device& line;
    ~EndMark() { line.EndThread(); }
  } end_mark{*this};
  StartThread();
  while (!Terminated()) {
    Sweep();
    if (!ExchangeRunning) break;
  }
  CloseLine();
  Log(" End Thread " + setup.LineName);
}

void TOpros_device::EndThread() {
  CloseLine();
  if (writes.registry == nullptr) return;
  for (int32_t i = 1; i <= devices.DeviceCount; ++i)
    writes.registry->MarkEnded(devices.ModBus_dev_Thread[static_cast<size_t>(i)].DevNumber);
}

void TOpros_device::StartThread() {
  platform::SleepMs(kStartPauseMs);
  ChooseLine();
  ClampAnswerWait(line_->AnswerWait());
  Log("Start Thread");
  for (int32_t i = 1; i <= devices.DeviceCount; ++i) {
    devices.CycleCounters[static_cast<size_t>(i)] = 0;
    devices.ModBus_dev_Thread[static_cast<size_t>(i)].LastTimeSync.reset();
  }
  // A file that exists but cannot be read ends the thread here.
  LoadRelayParamFiles(devices, ExchangeLog, ExchangeLogUntimed);
  ConnectLine();
  Log(" Start Thread " + setup.LineName);
  frames.ExchangeFailed = false;
  poll.Tek_nom = 1;
  try {
    if (OpenLine()) ConfigureLine();
  } catch (...) {
    // Every request opens the line again when it needs to.
  }
}

void TOpros_device::Sweep() {
  for (int32_t i = 1; i <= devices.DeviceCount; ++i) {
    if (Terminated()) break;
    platform::SleepMs(kBeforePollMs);
    poll.Tek_nom = i;
    if (MailboxForThisLine()) break;
    const std::string name = devices.ModBus_dev_Thread[static_cast<size_t>(i)].Name;
    Log(" Start Poling device " + name);
    PollDevice();
    Log(" End Poling device  " + name);
    if (Terminated() || MailboxForThisLine()) break;
  }
  ExecuteModbusWrite();
}

bool TOpros_device::GroupDue(TModBus_dev& d, int32_t g, uint16_t counter) {
  if (static_cast<size_t>(g) >= d.PollDivisors.size()) d.PollDivisors.resize(g + 1, 1);
  int32_t& divisor = d.PollDivisors[static_cast<size_t>(g)];
  if (divisor < 2) divisor = 1;
  return counter % divisor == 0 || counter == 1;
}

void TOpros_device::TakeResults(const TREG_MB& group) {
  const bool bits = group.GroupType == gtCoils || group.GroupType == gtDiscreteInputs;
  const auto& source = group.GroupType == gtCoils            ? frames.CoilBits
                       : group.GroupType == gtDiscreteInputs ? frames.InputBits
                                                             : frames.Registers;
  std::copy_n(source.begin() + 1, kResultsFilled, poll.Results.begin() + 1);
  // Answer bytes between the header (address, function, count) and the CRC.
  const int32_t data_bytes = std::max(frames.RxBuf.count - 5, 0);
  const int32_t carried = bits ? std::min(data_bytes * 8, modbus::kMaxBitsPerAnswer)
                               : std::min(data_bytes / 2, group.RegCount);
  poll.ResultCount = frames.ExchangeFailed ? 0 : std::min(carried, kResultsFilled);
}

void TOpros_device::PollGroup(const TREG_MB& group) {
  switch (group.GroupType) {
    case gtCoils:
      ReadCoils();
      break;
    case gtDiscreteInputs:
      ReadInputs();
      break;
    case gtInputRegisters:
    case gtHoldingRegisters:
    case gtHoldingRegisterBits:
      ReadRegisters();
      break;
    default:
      return;  // never read
  }
  TAlarms& state = devices.DevAlarms[static_cast<size_t>(poll.Tek_nom)];
  poll.PollFailed = frames.ExchangeFailed;
  TakeResults(group);
  state.Alarm = frames.ExchangeFailed;
  state.Time = platform::MonotonicMs();
  const TModBus_dev* d = CurrentDevice();
  HandOverPollResult(d != nullptr ? d->DevNumber : 0, poll);
}

void TOpros_device::SyncRelayClockWhenDue(TModBus_dev& d) {
  if (d.typ_dev != kDevTypeRelay) return;
  if (d.LastTimeSync && platform::MonotonicMs() <= *d.LastTimeSync + kRelayClockPeriodMs) return;
  // The next check is a period away whatever this one brings.
  struct Stamp {
    TModBus_dev& d;
    ~Stamp() { d.LastTimeSync = platform::MonotonicMs(); }
  } stamp{d};
  SetRelayClock(d.SlaveAddress, RelayPassword(d.Password));
}

void TOpros_device::PollDevice() {
  if (poll.Tek_nom < 1 || poll.Tek_nom > devices.DeviceCount) return;
  const auto n = static_cast<size_t>(poll.Tek_nom);
  TModBus_dev& d = devices.ModBus_dev_Thread[n];
  uint16_t& counter = devices.CycleCounters[n];
  TAlarms& state = devices.DevAlarms[n];
  counter = static_cast<uint16_t>(counter + 1 == kCycleCounterWrap ? 0 : counter + 1);
  if (state.Alarm) counter = 0;
  if (state.Alarm && state.Time &&
      platform::MonotonicMs() < *state.Time + int64_t{d.FailRetrySec} * kMsPerSecond)
    return;
  try {
    for (int32_t g = 1; g <= d.GroupCount && static_cast<size_t>(g) < d.RegGroups.size() &&
                        !Terminated() && !MailboxForThisLine();
         ++g) {
      poll.CurGroup = g;
      if (GroupDue(d, g, counter)) PollGroup(d.RegGroups[static_cast<size_t>(g)]);
    }
    SyncRelayClockWhenDue(d);
  } catch (...) {
    // One device poll never ends the line; its link status shows the failure.
  }
  Log(" End oprosdev ");
  platform::SleepMs(kAfterPollMs);
}

}  // namespace polling
