// A serial line of a polling thread: opening and configuring the port,
// sending a frame and collecting its answer under the line's timing.
#include "polling/serial_line.h"

#include <array>

#include "core/service_log.h"
#include "platform/clock.h"

namespace polling {

using core::kServiceLogName;
using core::WriteLog;

namespace {

// Serial answers: what one read may take, and the limits that make the
// collected bytes count as garbage.
constexpr size_t kSerialReadChunk = 4048;
constexpr ptrdiff_t kSerialChunkRetryAbove = 520;
constexpr int64_t kSerialRetryPauseMs = 120;
constexpr ptrdiff_t kSerialChunkDiscardFrom = 320;
constexpr int32_t kSerialCollectedStopAbove = 310;
constexpr ptrdiff_t kSerialChunkStopAbove = 330;
// The kernel read time-out when the answer wait gives none.
constexpr int kDefaultReadTimeoutDs = 3;
constexpr int kSerialDataBits = 8;
constexpr int kSerialStopBits = 2;
// Every line waits at least this long for an answer.
constexpr AnswerWaitFloor kSerialAnswerWait{5, 10};

platform::SerialParity ParityOf(const std::string& text) {
  switch (text.empty() ? '\0' : text[0]) {
    case 'O':
    case 'o':
      return platform::SerialParity::kOdd;
    case 'E':
    case 'e':
      return platform::SerialParity::kEven;
    case 'M':
    case 'm':
      return platform::SerialParity::kMark;
    case 'S':
    case 's':
      return platform::SerialParity::kSpace;
    default:
      return platform::SerialParity::kNone;
  }
}

}  // namespace

AnswerWaitFloor SerialLine::AnswerWait() const {
  return kSerialAnswerWait;
}

void SerialLine::Close() {
  serial_.Close();
  ComHandle = -1;
  PortOpen = false;
}

bool SerialLine::CloseWhenHungUp() {
  if (!PortOpen || !serial_.HungUp()) return false;
  // An unplugged adapter's handle never works again; the device may come
  // back under the same name.
  Log(" Port hung up " + PortName);
  WriteLog("Port hung up, closed: " + PortName, kServiceLogName);
  Close();
  return true;
}

bool SerialLine::Open() {
  if (PortOpen && !CloseWhenHungUp()) return true;
  std::string error;
  const bool opened = serial_.Open(PortName, error);
  ComHandle = opened ? serial_.Handle() : -1;
  Log(" ComHandle " + std::to_string(ComHandle));
  if (!opened) {
    Log(" Can not open port " + PortName + ". Err =" + std::to_string(ComHandle));
    // Retried on every request; the service log gets the first of a run.
    if (!open_failure_reported_) WriteLog("Can not open port " + error, kServiceLogName);
    open_failure_reported_ = true;
    return false;
  }
  open_failure_reported_ = false;
  PortOpen = true;
  LineSettings.clear();  // a fresh handle carries no settings of ours yet
  return true;
}

bool SerialLine::Configure(const TModBus_dev* device) {
  if (device == nullptr || !PortOpen) return false;
  const TModBus_dev& d = *device;
  const std::string key = "baud=" + std::to_string(d.BaudRate) + "parity=" + d.Parity +
                          "data=" + std::to_string(d.DataBits) +
                          "stop=" + std::to_string(d.StopBits);
  if (key == LineSettings) return line_configured_;
  LineSettings = key;
  platform::SerialSettings settings;
  settings.baud = d.BaudRate;
  // The line always runs 8 data bits and 2 stop bits; the device's own
  // values only tell devices apart.
  settings.data_bits = kSerialDataBits;
  settings.stop_bits = kSerialStopBits;
  settings.parity = ParityOf(d.Parity);
  const int tenths = AnswerWaitMs.load() / 100;
  settings.read_timeout_ds = tenths == 0 ? kDefaultReadTimeoutDs : tenths;
  std::string error;
  line_configured_ = serial_.Configure(settings, error);
  if (!line_configured_ && reported_settings_failure_ != key) {
    WriteLog("Can not configure port " + PortName + ": " + error, kServiceLogName);
    reported_settings_failure_ = key;
  }
  return line_configured_;
}

bool SerialLine::Send(std::span<const uint8_t> bytes, Payload /*payload*/) {
  if (!PortOpen) return false;
  serial_.DiscardInput();
  std::string error;
  if (serial_.Write(bytes, error) < 0) {
    Log(" Error " + error);
    CloseWhenHungUp();
  }
  return true;
}

void SerialLine::Receive(modbus::FrameBuffer& answer, bool /*wait_for_rest*/) {
  answer.Clear();
  if (!PortOpen) return;
  platform::SleepMs(AnswerWaitMs.load());
  std::array<uint8_t, kSerialReadChunk> chunk{};
  for (;;) {
    ptrdiff_t got = serial_.Read(chunk);
    if (got > kSerialChunkRetryAbove || got < 0) {
      platform::SleepMs(kSerialRetryPauseMs);
      got = serial_.Read(chunk);
    }
    if (got <= 0 || got >= kSerialChunkDiscardFrom)
      answer.Clear();
    else
      answer.Append(std::span(chunk).first(static_cast<size_t>(got)));  // bytes past 600 are cut
    if (modbus::CheckCrc(answer.View()) || got <= 0 || answer.count > kSerialCollectedStopAbove ||
        got > kSerialChunkStopAbove) {
      if (got < 0) CloseWhenHungUp();
      break;
    }
  }
  platform::SleepMs(kAfterAnswerPauseMs);
}

void SerialLine::DiscardInput() {
  if (PortOpen) serial_.DiscardInput();
}

}  // namespace polling
