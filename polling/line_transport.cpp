// The line of a polling thread: opening and configuring a serial port,
// keeping a TCP connection, sending a frame and collecting its answer under
// the line's timing.
#include <algorithm>
#include <cstring>

#include "core/service_log.h"
#include "platform/clock.h"
#include "platform/cp1251.h"
#include "polling/opros_device.h"

namespace {

// Serial answers: what one read may take, and the limits that make the
// collected bytes count as garbage.
constexpr size_t kSerialReadChunk = 4048;
// A failed read, or one above 520 bytes, is read once more after a 120 ms pause.
constexpr ptrdiff_t kSerialChunkRetryAbove = 520;
constexpr int64_t kSerialRetryPauseMs = 120;
// A chunk of 320 bytes or more clears what was collected instead of being appended to it.
constexpr ptrdiff_t kSerialChunkDiscardFrom = 320;
// More than 310 collected bytes ends the collection even without a valid CRC.
constexpr int32_t kSerialCollectedStopAbove = 310;
// A chunk above 330 bytes ends the collection; a chunk from 320 to 330 is dropped and the read
// goes on.
constexpr ptrdiff_t kSerialChunkStopAbove = 330;
constexpr int64_t kAfterAnswerPauseMs = 3;
// The kernel read time-out when the answer wait gives none.
constexpr int kDefaultReadTimeoutDs = 3;
// Applied to every serial device in place of its own data and stop bits.
constexpr int kSerialDataBits = 8;
constexpr int kSerialStopBits = 2;

// TCP timing.
constexpr int64_t kAfterTcpSendPauseMs = 10;
constexpr int64_t kBeforeTcpReadPauseMs = 8;
constexpr int64_t kNoConnectionPauseMs = 800;
// A lost connection is rebuilt only when no activity is recorded (0) or the last one is more than
// 35 s old.
constexpr int64_t kReconnectAfterIdleMs = 35000;
constexpr int64_t kBeforeReconnectPauseMs = 200;
// Added to a second answer wait before the one extra read of an incomplete TCP answer.
constexpr int64_t kSplitAnswerExtraWaitMs = 700;
// Modbus TCP transaction ids are drawn from 0 to 253 inclusive.
constexpr uint8_t kHighestTransactionId = 253;

// Exchange-log form of bytes: two upper-case digits and a blank per byte.
std::string HexOf(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (const uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
    out += ' ';
  }
  return out;
}

// Only the first character counts, in either case, so "Even" and "e" both give even parity; empty
// text or any other letter gives none.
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

// The engine seeded here draws the Modbus TCP transaction ids in SendBytes.
TOpros_device::TOpros_device() : random_(std::random_device{}()) {}

TOpros_device::~TOpros_device() {
  CloseLine();
}

void TOpros_device::Log(const std::string& text) const {
  if (ExchangeLog) ExchangeLog(text);
}

// Tek_nom indexes the thread's own device copy from 1. Null when it lies outside 1..DeviceCount or
// past the copy's end, and ConfigureLine then fails.
TModBus_dev* TOpros_device::CurrentDevice() {
  if (Tek_nom < 1 || Tek_nom > DeviceCount ||
      static_cast<size_t>(Tek_nom) >= ModBus_dev_Thread.size())
    return nullptr;
  return &ModBus_dev_Thread[static_cast<size_t>(Tek_nom)];
}

// A failed connect here only logs; ReceiveTcp reconnects later through ReconnectTcp.
void TOpros_device::StartLine() {
  if (IsTcpLine()) {
    TcpClient = std::make_unique<platform::TcpClient>(Host, TcpPort);
    TcpClient->set_read_timeout_ms(TcpReadTimeoutMs);
    TcpClient->set_connect_timeout_ms(TcpConnectTimeoutMs);
    std::string error;
    const std::string endpoint = Host + ":" + std::to_string(TcpPort);
    Log(TcpClient->Connect(error) ? " Connect OK " + endpoint : " Connect Failed " + endpoint);
    LineName = endpoint;
  } else {
    LineName = PortName;
  }
}

// Clearing PortOpen makes the next OpenLine reopen the port. The TCP client is dropped, so
// SendBytes writes nothing until ReconnectTcp makes a new one.
void TOpros_device::CloseLine() {
  serial_.Close();
  ComHandle = -1;
  PortOpen = false;
  if (TcpClient) TcpClient->Disconnect();
  TcpClient.reset();
}

// A TCP line counts as open at once; its connection is handled in SendBytes and ReceiveTcp.
bool TOpros_device::OpenLine() {
  if (IsTcpLine()) {
    PortOpen = true;
    return true;
  }
  if (PortOpen) return true;
  std::string error;
  const bool opened = serial_.Open(PortName, error);
  ComHandle = opened ? serial_.Handle() : -1;
  Log(" ComHandle " + std::to_string(ComHandle));
  if (!opened) {
    Log(" Can not open port " + PortName + ". Err =" + std::to_string(ComHandle));
    // Retried on every request; the service log gets the first of a run.
    if (!open_failure_reported_) WriteLog("Can not open port " + error, kServiceLogName);
    // The flag stays set until an open succeeds, so each run of failures puts one line in the
    // service log.
    open_failure_reported_ = true;
    return false;
  }
  open_failure_reported_ = false;
  PortOpen = true;
  LineSettings.clear();  // a fresh handle carries no settings of ours yet
  return true;
}

bool TOpros_device::ConfigureLine() {
  if (IsTcpLine()) return true;
  const TModBus_dev* d = CurrentDevice();
  if (d == nullptr || !PortOpen) return false;
  // An unchanged key returns the last outcome without touching the port, so a failed setting is
  // not tried again until the device's settings differ or the port is reopened. Reopening clears
  // LineSettings.
  const std::string key = "baud=" + std::to_string(d->BaudRate) + "parity=" + d->Parity +
                          "data=" + std::to_string(d->DataBits) +
                          "stop=" + std::to_string(d->StopBits);
  if (key == LineSettings) return line_configured_;
  LineSettings = key;
  platform::SerialSettings settings;
  settings.baud = d->BaudRate;
  // The line always runs 8 data bits and 2 stop bits; the device's own
  // values only tell devices apart.
  settings.data_bits = kSerialDataBits;
  settings.stop_bits = kSerialStopBits;
  settings.parity = ParityOf(d->Parity);
  // The answer wait is passed in tenths of a second: 250 ms gives 2, and anything under 100 ms
  // gives 0, which becomes the default of 3.
  const int tenths = AnswerWaitMs.load() / 100;
  settings.read_timeout_ds = tenths == 0 ? kDefaultReadTimeoutDs : tenths;
  std::string error;
  line_configured_ = serial_.Configure(settings, error);
  // The service log gets one line for each settings key that fails, not one per request.
  if (!line_configured_ && reported_settings_failure_ != key) {
    WriteLog("Can not configure port " + PortName + ": " + error, kServiceLogName);
    reported_settings_failure_ = key;
  }
  return line_configured_;
}

void TOpros_device::SendRequest() {
  // Transparent-channel bytes waiting for the line go out here first.
  SendBytes();
}

// On a serial line TxBuf goes out unchanged after unread input is dropped, and a closed port
// empties TxBuf. On TCP, channel bytes go out raw and a request is wrapped by the line's framing.
void TOpros_device::SendBytes() {
  // A late answer to an earlier request must not pass for this one's.
  wire_count_ = 0;
  if (!IsTcpLine()) {
    if (PortOpen) {
      serial_.DiscardInput();
      wire_count_ = static_cast<size_t>(TxBuf.count);
      std::copy_n(TxBuf.bytes.begin(), wire_count_, wire_.begin());
      std::string error;
      if (serial_.Write(std::span(wire_).first(wire_count_), error) < 0) Log(" Error " + error);
    } else {
      TxBuf.count = 0;
    }
  } else {
    if (ChannelMode) {
      wire_count_ = static_cast<size_t>(TxBuf.count);
      std::copy_n(TxBuf.bytes.begin(), wire_count_, wire_.begin());
    } else {
      // Only Modbus TCP draws a fresh id per request. ReceiveTcp passes the same id to UnwrapMbap.
      if (TransportMode == tmModbusTcp)
        TransactionId = std::uniform_int_distribution<int>(0, kHighestTransactionId)(random_);
      wire_count_ = Framing().wrap(TxBuf.View(), TransactionId, wire_);
    }
    // With no socket nothing is written. A socket that is not connected sets LastTcpActivity to 0,
    // so the next ReconnectTcp rebuilds the connection without waiting out the idle time.
    if (TcpClient && TcpClient->HasSocket()) {
      if (TcpClient->Connected()) {
        TcpClient->DiscardInput();
        std::string error;
        if (TcpClient->Write(std::span(wire_).first(wire_count_), error))
          LastTcpActivity = platform::MonotonicMs();
        else
          Log("  " + Host + " ошибка отправки байт "_w +
              HexOf(std::span(wire_).first(wire_count_)));
      } else {
        LastTcpActivity = 0;
      }
    }
    // The 10 ms pause follows every TCP send, including one where nothing was written.
    platform::SleepMs(kAfterTcpSendPauseMs);
  }
  if (!quiet_frames_) Log(" -> " + HexOf(std::span(wire_).first(wire_count_)));
}

void TOpros_device::ReceiveAnswer() {
  RxBuf.Clear();
  if (IsTcpLine())
    ReceiveTcp();
  else
    ReceiveSerial();
  if (!quiet_frames_) Log(" <- " + HexOf(RxBuf.View()));
}

// Waits the shared answer wait once, then reads chunks until the collected bytes pass the CRC
// check, a read gives nothing, or a size limit is hit. An 8-byte valid answer stops after one
// read.
void TOpros_device::ReceiveSerial() {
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
      RxBuf.Clear();
    else
      RxBuf.Append(std::span(chunk).first(static_cast<size_t>(got)));  // bytes past 600 are cut
    if (modbus::CheckCrc(RxBuf.View()) || got <= 0 || RxBuf.count > kSerialCollectedStopAbove ||
        got > kSerialChunkStopAbove)
      break;
  }
  platform::SleepMs(kAfterAnswerPauseMs);
}

// Waits 8 ms plus the answer wait. Without a connected client the answer stays empty and the
// reconnect path runs instead.
void TOpros_device::ReceiveTcp() {
  wire_rx_.Clear();
  platform::SleepMs(kBeforeTcpReadPauseMs);
  platform::SleepMs(AnswerWaitMs.load());
  if (!TcpClient || !TcpClient->Connected()) {
    ReconnectTcp();
  } else if (ReadTcpChunk() && Framing().waits_for_rest_of_answer && !ChannelMode &&
             !modbus::CheckCrc(wire_rx_.View())) {
    LastTcpActivity = platform::MonotonicMs();
    Log(" принят неполный пакет "_w);
    platform::SleepMs(AnswerWaitMs.load());
    platform::SleepMs(kSplitAnswerExtraWaitMs);
    ReadTcpChunk();
  }
  // Channel bytes and RTU-over-TCP answers pass on as received. A Modbus TCP answer is unwrapped
  // from its MBAP header using the id of its request.
  if (ChannelMode || TransportMode != tmModbusTcp) {
    RxBuf.Assign(wire_rx_.View());
  } else {
    RxBuf.count = static_cast<int32_t>(
        modbus::UnwrapMbap(wire_rx_.View(), TransactionId, std::span(RxBuf.bytes)));
  }
  platform::SleepMs(kAfterAnswerPauseMs);
}

// One byte within the read time-out, then whatever is buffered behind it,
// appended to the answer as far as the buffer holds.
bool TOpros_device::ReadTcpChunk() {
  uint8_t first = 0;
  std::string error;
  // Waits for the first byte up to the client's read time-out; a failure logs and leaves the
  // answer as it was.
  if (TcpClient->ReadByte(first, error) != platform::TcpClient::ReadResult::kOk) {
    Log(" ошибка при чтении пакета от "_w + Host);
    return false;
  }
  wire_rx_.Append({&first, 1});
  const size_t waiting = TcpClient->Available();
  Log(" RecvBufferSize " + std::to_string(waiting) + "  ");
  // The read is capped by the room left in wire_rx_. Bytes beyond that stay in the socket until
  // the next send discards them.
  const size_t room = wire_rx_.bytes.size() - static_cast<size_t>(wire_rx_.count);
  const size_t n = TcpClient->ReadAvailable(
      std::span(wire_rx_.bytes)
          .subspan(static_cast<size_t>(wire_rx_.count), std::min(waiting, room)));
  wire_rx_.count += static_cast<int32_t>(n);
  return true;
}

// Every call pauses 800 ms. When activity was seen within the last 35 s it returns at once,
// leaving the answer empty.
void TOpros_device::ReconnectTcp() {
  platform::SleepMs(kNoConnectionPauseMs);
  Log(" нет соединения c "_w + Host);
  const int64_t now = platform::MonotonicMs();
  if (LastTcpActivity != 0 && now - LastTcpActivity <= kReconnectAfterIdleMs) return;
  // CloseLine may have dropped the client, so a new one is made for the same endpoint.
  if (!TcpClient) TcpClient = std::make_unique<platform::TcpClient>(Host, TcpPort);
  Log(" пробую убрать соединение  "_w + Host);
  TcpClient->Disconnect();
  platform::SleepMs(kBeforeReconnectPauseMs);
  Log(" пробую соединиться с  "_w + Host);
  TcpClient->set_read_timeout_ms(TcpReadTimeoutMs);
  TcpClient->set_connect_timeout_ms(TcpConnectTimeoutMs);
  std::string error;
  if (!TcpClient->Connect(error)) Log(" ошибка при чтении пакета от "_w + Host);
  // Set even after a failed connect, so the next attempt waits another 35 s unless a send finds
  // the socket disconnected.
  LastTcpActivity = platform::MonotonicMs();
}
