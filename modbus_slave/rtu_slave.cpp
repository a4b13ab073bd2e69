#include "modbus_slave/rtu_slave.h"
#include "core/service_log.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <span>
#include <thread>

#include "core/globals.h"
#include "core/perem.h"
#include "modbus/framing.h"
#include "modbus_slave/modbus_slave.h"
#include "modbus_slave/slave_request.h"
#include "modbus_slave/slave_variables.h"
#include "platform/clock.h"
#include "platform/cp1251.h"
#include "platform/errors.h"
#include "platform/number_text.h"
#include "platform/serial_port.h"
#include "platform/thread.h"

namespace modbus_slave {

using core::FindPeremIndex;
using core::itDoublePair;
using core::LogDueRepeatSummaries;
using core::LogFailureLimited;
using core::MBConnTS;
using core::MBConnTSCount;
using core::Perem;
using core::PeremCount;
using core::RtuPort1Baud;
using core::RtuPort1Device;
using core::RtuPort1On;
using core::RtuPort1Parity;
using core::RtuPort2Baud;
using core::RtuPort2Device;
using core::RtuPort2On;
using core::RtuPort2Parity;
using core::ServiceLogRepeats;
using core::StartupDone;
using core::StationAddress;
using core::stInputs;
using core::TMBConnections;
using core::Tx2;

// Never destroyed, like everything a worker thread reaches: the process may
// exit while a thread still runs.
std::unique_ptr<TRtuSlavePort>& RtuPort1 = *new std::unique_ptr<TRtuSlavePort>;
std::unique_ptr<TRtuSlavePort>& RtuPort2 = *new std::unique_ptr<TRtuSlavePort>;

namespace {

// The read thread waits this long for data at a time.
constexpr int kReadWaitMs = 100;
// An answer that the line does not take within twice its time on the wire
// and this margin is dropped: a line that nobody drains must not hold the
// port's read thread for ever.
constexpr int64_t kWriteMarginMs = 1000;
constexpr int64_t kLineBitsPerByte = 11;  // start, 8 data, parity or second stop, stop
constexpr int64_t kWriteRetryMs = 1;
constexpr size_t kReadChunk = 512;

// Each buffer is touched only by its own port's read thread.
std::string& RtuSlaveBuf1 = *new std::string;
std::string& RtuSlaveBuf2 = *new std::string;

std::string Upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  });
  return out;
}

template <size_t N>
int32_t PositionOf(const std::array<std::string_view, N>& names, std::string_view text,
                   int32_t fallback) {
  const std::string wanted = Upper(text);
  for (size_t i = 0; i < N; ++i)
    if (Upper(names[i]) == wanted) return static_cast<int32_t>(i);
  return fallback;
}

platform::SerialParity ParityOf(int32_t parity) {
  static constexpr platform::SerialParity kParities[] = {
      platform::SerialParity::kNone, platform::SerialParity::kOdd, platform::SerialParity::kEven,
      platform::SerialParity::kMark, platform::SerialParity::kSpace};
  return parity >= 0 && parity < 5 ? kParities[parity] : platform::SerialParity::kNone;
}

int32_t BaudOf(int32_t position) {
  const auto index = static_cast<size_t>(std::clamp<int32_t>(position, 0, BaudNames.size() - 1));
  return static_cast<int32_t>(platform::ParseInteger(BaudNames[index]).value_or(9600));
}

void Receive(TRtuSlavePort& port, std::string& buffer, std::string_view bytes) {
  const std::string answer = SerialRequestAnswer(buffer, bytes);
  if (!answer.empty()) port.WriteBytes(answer);
}

}  // namespace

struct TRtuSlavePort::State {
  platform::SerialPort line;
  std::mutex mutex;
  bool stop = false;
  bool running = false;
  std::condition_variable finished;
  std::atomic<bool> active{false};
};

namespace {

// The read thread: each batch of bytes goes to the handler; a failure in the
// handler is logged and the port goes on receiving.
void ReadLoop(const std::shared_ptr<TRtuSlavePort::State>& state, TRtuSlavePort* port,
              const TRtuSlavePort::RxHandler& on_rx) {
  uint8_t chunk[kReadChunk];
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      if (state->stop) break;
    }
    const int64_t waited_from = platform::SystemMonotonicMs();
    std::string bytes;
    if (state->line.WaitReadable(kReadWaitMs)) {
      for (ptrdiff_t n; (n = state->line.Read(chunk)) > 0;)
        bytes.append(reinterpret_cast<const char*>(chunk), static_cast<size_t>(n));
    }
    LogDueRepeatSummaries();
    if (bytes.empty()) {
      // A line that reports readiness without data (hung up) must not spin.
      platform::SystemSleepMs(waited_from + kReadWaitMs - platform::SystemMonotonicMs());
      continue;
    }
    try {
      on_rx(*port, bytes);
    } catch (...) {
      LogFailureLimited("Ошибка Modbus RTU Slave "_w, std::current_exception());
    }
  }
  std::lock_guard lock(state->mutex);
  state->running = false;
  state->finished.notify_all();
}

}  // namespace

// ---- Names

int32_t BaudRateFromText(std::string_view text) {
  return PositionOf(BaudNames, text, kBaud9600);
}

int32_t ParityFromText(std::string_view text) {
  return PositionOf(ParityNames, text, kParityNone);
}

// ---- Port

TRtuSlavePort::TRtuSlavePort(RxHandler on_rx)
    : on_rx_(std::move(on_rx)), state_(std::make_shared<State>()) {}

TRtuSlavePort::~TRtuSlavePort() {
  Close();
}

void TRtuSlavePort::Open() {
  if (Active()) return;
  std::string error;
  if (!state_->line.Open(Device, error)) throw platform::Error(error);
  platform::SerialSettings settings;
  settings.baud = BaudOf(BaudRate);
  settings.data_bits = 8;
  settings.stop_bits = 1;
  settings.parity = ParityOf(Parity);
  if (!state_->line.Configure(settings, error)) {
    state_->line.Close();
    throw platform::Error(error);
  }
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = false;
    state_->running = true;
  }
  state_->active = true;
  auto state = state_;
  // Ended and waited for by Close (the service stop closes both ports): its
  // handler answers requests that reach every part of the service.
  platform::StartDetached([state, this, on_rx = on_rx_] { ReadLoop(state, this, on_rx); });
}

bool TRtuSlavePort::Active() const {
  return state_->active;
}

void TRtuSlavePort::WriteBytes(std::string_view bytes) {
  const int64_t line_ms =
      static_cast<int64_t>(bytes.size()) * kLineBitsPerByte * 1000 / BaudOf(BaudRate);
  const int64_t deadline = platform::SystemMonotonicMs() + 2 * line_ms + kWriteMarginMs;
  size_t done = 0;
  while (done < bytes.size()) {
    std::string error;
    const auto rest =
        std::span(reinterpret_cast<const uint8_t*>(bytes.data()) + done, bytes.size() - done);
    const ptrdiff_t n = state_->line.Write(rest, error);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (platform::SystemMonotonicMs() >= deadline)
        throw platform::Error("Serial write timed out; answer dropped");
      platform::SystemSleepMs(kWriteRetryMs);
      continue;
    }
    if (n <= 0) throw platform::Error("Serial write error: " + error);
    done += static_cast<size_t>(n);
  }
}

void TRtuSlavePort::Close() {
  if (!state_->active.exchange(false)) return;
  std::unique_lock lock(state_->mutex);
  state_->stop = true;
  // A read thread that is still in its handler after the wait keeps the line
  // it reads from.
  if (state_->finished.wait_for(lock, std::chrono::milliseconds(platform::kThreadStopWaitMs),
                                [&] { return !state_->running; }))
    state_->line.Close();
}

// ---- Service steps

void CreateRtuPorts() {
  RtuPort1 = std::make_unique<TRtuSlavePort>(&MBSlaveSerialRx1);
  RtuPort2 = std::make_unique<TRtuSlavePort>(&MBSlaveSerialRx2);
}

void MBSlaveConfigPorts() {
  RtuPort1->BaudRate = BaudRateFromText(RtuPort1Baud);
  RtuPort1->Parity = ParityFromText(RtuPort1Parity);
  RtuPort1->Device = RtuPort1Device;
  RtuPort2->Device = RtuPort2Device;
  RtuPort2->BaudRate = BaudRateFromText(std::to_string(RtuPort2Baud));
  RtuPort2->Parity = ParityFromText(RtuPort2Parity);
}

void MBSlaveOpenPorts() {
  // The pairs were linked before the service's first thread. The bindings
  // are final now: every write from here on finds its variables by address.
  BuildSlaveVariableIndex();
  const std::pair<TRtuSlavePort*, bool> ports[] = {{RtuPort1.get(), RtuPort1On},
                                                   {RtuPort2.get(), RtuPort2On}};
  for (const auto& [port, on] : ports) {
    if (port == nullptr || !on) continue;
    try {
      port->Open();
    } catch (...) {
      // A port that cannot be opened stays closed; the start goes on.
    }
  }
}

void MBSlaveSerialRx1(TRtuSlavePort& port, std::string_view bytes) {
  Receive(port, RtuSlaveBuf1, bytes);
}

void MBSlaveSerialRx2(TRtuSlavePort& port, std::string_view bytes) {
  // Port 2 serves only once the start has completed.
  if (!StartupDone) return;
  Receive(port, RtuSlaveBuf2, bytes);
}

std::string SerialRequestAnswer(std::string& buffer, std::string_view bytes) {
  buffer.append(bytes);
  std::string answers;
  while (const auto assembled = modbus::kRtuFraming.assemble(buffer, StationAddress)) {
    const std::string& frame = assembled->frame;
    const auto request = MBSlaveParseRequest(frame);
    if (!request || request->address != StationAddress) continue;
    answers += MBSlaveAnswer(frame, *request);
  }
  return answers;
}

void LinkDoublePointPairs() {
  const auto entries = static_cast<int32_t>(MBConnTS.size());
  for (int32_t i = 1; i <= PeremCount; ++i) {
    Tx2& v = Perem[i];
    if (v.SlaveTable != stInputs || v.IecType != itDoublePair) continue;
    for (int32_t e = 1; e <= MBConnTSCount && e < entries; ++e) {
      TMBConnections& entry = MBConnTS[static_cast<size_t>(e)];
      if (entry.IecType != itDoublePair) continue;
      if (entry.Name2 != v.Name && entry.Name == v.Name) {
        v.PairSecond = 0;
        entry.FirstIndex = i;
      }
      if (const int32_t w = FindPeremIndex(entry.Name2); w > 0) {
        Tx2& second = Perem[w];
        second.PairSecond = 1;
        second.PairFirst = entry.FirstIndex;
        second.SlaveTable = stInputs;
        second.SlaveAddress = entry.Address;
        second.IecType = entry.IecType;
      }
      v.SlaveTable = stInputs;
      if (v.PairSecond == 1)
        v.PairWaitLow = true;
      else
        v.PairWaitHigh = true;
      v.IecType = entry.IecType;
    }
  }
}

void ResetRtuPorts() {
  if (RtuPort1) RtuPort1->Close();
  if (RtuPort2) RtuPort2->Close();
  RtuPort1.reset();
  RtuPort2.reset();
  RtuSlaveBuf1.clear();
  RtuSlaveBuf2.clear();
  ForgetSlaveVariableIndex();
  ServiceLogRepeats().Reset();
}

}  // namespace modbus_slave
