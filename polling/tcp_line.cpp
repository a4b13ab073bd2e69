// A TCP line of a polling thread: keeping the connection, sending a frame
// and collecting its answer under the line's timing.
#include "polling/tcp_line.h"

#include <algorithm>

#include "platform/clock.h"
#include "platform/cp1251.h"

namespace polling {

namespace {

// Pauses around the exchange, in ms: after a write, before a read, after finding no connection and
// before reconnecting.
constexpr int64_t kAfterTcpSendPauseMs = 10;
constexpr int64_t kBeforeTcpReadPauseMs = 8;
constexpr int64_t kNoConnectionPauseMs = 800;
// A connection found down is rebuilt only when LastTcpActivity is 0 or older than this.
constexpr int64_t kReconnectAfterIdleMs = 35000;
constexpr int64_t kBeforeReconnectPauseMs = 200;
constexpr int64_t kSplitAnswerExtraWaitMs = 700;
// A TCP line waits longer for an answer than a serial one.
constexpr AnswerWaitFloor kTcpAnswerWait{50, 60};

}  // namespace

AnswerWaitFloor TcpLine::AnswerWait() const {
  return kTcpAnswerWait;
}

void TcpLine::MakeClient() {
  TcpClient = std::make_unique<platform::TcpClient>(Host, TcpPort);
  TcpClient->set_read_timeout_ms(read_timeout_ms_);
  TcpClient->set_connect_timeout_ms(connect_timeout_ms_);
}

void TcpLine::Start() {
  MakeClient();
  std::string error;
  const std::string endpoint = Name();
  Log(TcpClient->Connect(error) ? " Connect OK " + endpoint : " Connect Failed " + endpoint);
}

void TcpLine::Close() {
  PortOpen = false;
  if (TcpClient) TcpClient->Disconnect();
  TcpClient.reset();
}

bool TcpLine::Send(std::span<const uint8_t> bytes, Payload payload) {
  // Without a client or socket nothing is written and nothing is logged. The caller still gets
  // true after the pause, as it does on every path.
  if (TcpClient && TcpClient->HasSocket()) {
    if (TcpClient->Connected()) {
      // Bytes left from an earlier answer are dropped, so the next read sees only the answer to
      // this frame.
      TcpClient->DiscardInput();
      std::string error;
      if (TcpClient->Write(bytes, error))
        LastTcpActivity = platform::MonotonicMs();
      else
        Log("  " + Host + " ошибка отправки байт "_w +
            (payload == Payload::kSecret ? std::string() : HexOf(bytes)));
    } else {
      // Zero lets the next Receive that finds no connection rebuild it at once instead of waiting
      // out the idle span.
      LastTcpActivity = 0;
    }
  }
  platform::SleepMs(kAfterTcpSendPauseMs);
  return true;
}

void TcpLine::Receive(modbus::FrameBuffer& answer, bool wait_for_rest) {
  answer.Clear();
  platform::SleepMs(kBeforeTcpReadPauseMs);
  platform::SleepMs(AnswerWaitMs.load());
  if (!TcpClient || !TcpClient->Connected()) {
    Reconnect();
  } else if (ReadChunk(answer) && wait_for_rest && !modbus::CheckCrc(answer.View())) {
    LastTcpActivity = platform::MonotonicMs();
    Log(" принят неполный пакет "_w);
    platform::SleepMs(AnswerWaitMs.load());
    platform::SleepMs(kSplitAnswerExtraWaitMs);
    ReadChunk(answer);
  }
  platform::SleepMs(kAfterAnswerPauseMs);
}

void TcpLine::DiscardInput() {
  if (TcpClient) TcpClient->DiscardInput();
}

// One byte within the read time-out, then whatever is buffered behind it,
// appended to the answer as far as the buffer holds.
bool TcpLine::ReadChunk(modbus::FrameBuffer& answer) {
  uint8_t first = 0;
  std::string error;
  if (TcpClient->ReadByte(first, error) != platform::TcpClient::ReadResult::kOk) {
    Log(" ошибка при чтении пакета от "_w + Host);
    return false;
  }
  answer.Append({&first, 1});
  const size_t waiting = TcpClient->Available();
  Log(" RecvBufferSize " + std::to_string(waiting) + "  ");
  // Reads no more than the buffer's free room: if bytes holds 256 and count is 1, at most 255
  // waiting bytes are taken and the rest stay in the socket.
  const size_t room = answer.bytes.size() - static_cast<size_t>(answer.count);
  const size_t n = TcpClient->ReadAvailable(
      std::span(answer.bytes).subspan(static_cast<size_t>(answer.count), std::min(waiting, room)));
  answer.count += static_cast<int32_t>(n);
  return true;
}

void TcpLine::Reconnect() {
  platform::SleepMs(kNoConnectionPauseMs);
  Log(" нет соединения c "_w + Host);
  const int64_t now = platform::MonotonicMs();
  // For example, with the last activity 20 s ago the line only pauses and logs, since 20 s is
  // within the 35 s span.
  if (LastTcpActivity != 0 && now - LastTcpActivity <= kReconnectAfterIdleMs) return;
  if (!TcpClient) TcpClient = std::make_unique<platform::TcpClient>(Host, TcpPort);
  Log(" пробую убрать соединение  "_w + Host);
  TcpClient->Disconnect();
  platform::SleepMs(kBeforeReconnectPauseMs);
  Log(" пробую соединиться с  "_w + Host);
  TcpClient->set_read_timeout_ms(read_timeout_ms_);
  TcpClient->set_connect_timeout_ms(connect_timeout_ms_);
  std::string error;
  if (!TcpClient->Connect(error)) Log(" ошибка при чтении пакета от "_w + Host);
  // Stamped even when the connect fails, so further attempts wait out the span again.
  LastTcpActivity = platform::MonotonicMs();
}

}  // namespace polling
