#include "polling/channel.h"

#include <algorithm>
#include <exception>
#include <string_view>

#include "core/globals.h"
#include "core/service_log.h"
#include "modbus/mbap_split.h"
#include "platform/clock.h"
#include "platform/cp1251.h"
#include "polling/device_tables.h"
#include "polling/opros_device.h"
#include "polling/poll_threads.h"

namespace polling {

using core::kServiceLogName;
using core::PeerAllowed;
using core::ServiceLogRepeats;
using core::WriteLog;

namespace {

// A client waits this long for its channel to answer before its connection
// reads as timed out.
constexpr int kClientReadTimeoutMs = 600000;
// One read of a client connection takes at most this much.
constexpr size_t kClientInputLimit = 1000;
// Pause of a client pass that found nothing for the client.
constexpr int64_t kIdleClientPassMs = 40;

std::mutex g_table_mutex;  // guards the table itself, not the buffers
std::vector<std::shared_ptr<ChannelBuffers>>& Table() {
  static auto* table = new std::vector<std::shared_ptr<ChannelBuffers>>();
  return *table;
}

std::shared_ptr<ChannelBuffers> Buffers(int32_t c) {
  std::lock_guard lock(g_table_mutex);
  auto& table = Table();
  if (c < 1 || static_cast<size_t>(c) >= table.size()) return nullptr;
  return table[static_cast<size_t>(c)];
}

// Takes one block of a Modbus TCP client: the whole frames in it, as far as
// they fit the buffer; a frame cut short at the end of the block, or longer
// than a Modbus TCP frame can be, is dropped whole: a device given part of a
// frame would take the line's next request for the rest of it.
void TakeMbapClientBlock(ChannelBuffers& ch, platform::TcpConnection& connection) {
  modbus::MbapFrameSplitter splitter;
  std::vector<uint8_t> kept;
  bool fits = true;
  do {
    const std::string piece = connection.ReadAvailable();
    for (const std::vector<uint8_t>& frame : splitter.Feed(modbus::AsBytes(piece)))
      fits = AppendWholeFrame(kept, frame) && fits;
  } while (connection.WaitForInput(kChannelClientQuietMs));
  {
    std::lock_guard lock(ch.InLock);
    // A Modbus TCP device answers only the newest request of a client.
    ch.InBytes = std::move(kept);
  }
  if (!fits) LogFrameDropped(ch, ChannelSide::kClient);
  if (splitter.Skipped() > 0 || splitter.InsideFrame())
    LogFrameDropped(ch, ChannelSide::kClientCut);
}

// Takes one block of the client: its first bytes are kept, the rest of it is
// read and dropped, until the client has been quiet for a moment. Only then
// are the kept bytes handed to the line, all of them together.
void TakeClientBlock(ChannelBuffers& ch, platform::TcpConnection& connection) {
  if (ch.ThreadMode.load() == tmModbusTcp) {
    TakeMbapClientBlock(ch, connection);
    return;
  }
  std::vector<uint8_t> kept;
  do {
    const std::string piece = connection.ReadAvailable();
    const size_t n = std::min(piece.size(), kChannelClientBlockKept - kept.size());
    kept.insert(kept.end(), piece.begin(), piece.begin() + static_cast<ptrdiff_t>(n));
  } while (connection.WaitForInput(kChannelClientQuietMs));
  bool fits = true;
  {
    std::lock_guard lock(ch.InLock);
    fits = AppendWholeFrame(ch.InBytes, kept);
  }
  if (!fits) LogFrameDropped(ch, ChannelSide::kClient);
}

// One pass of a client's connection thread. Whatever waits for the client
// goes out whole, however long it grew: a backlog that stayed would hold
// every later answer back.
void ClientPass(ChannelBuffers& ch, platform::TcpConnection& connection) {
  if (connection.BytesWaiting() > 0) TakeClientBlock(ch, connection);
  std::vector<uint8_t> out;
  {
    std::lock_guard lock(ch.OutLock);
    out.swap(ch.OutBytes);
  }
  if (out.empty()) {
    platform::SleepMs(kIdleClientPassMs);
    return;
  }
  if (connection.Connected())
    connection.Write(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
}

platform::TcpServerHandlers HandlersOf(const std::shared_ptr<ChannelBuffers>& ch) {
  platform::TcpServerHandlers h;
  h.on_connect = [](platform::TcpConnection& connection) {
    // Raw frames reach the field devices, relay commands included: only the
    // hosts the project allows may send them.
    if (!PeerAllowed(connection.PeerIp())) {
      connection.Disconnect();
      return;
    }
    connection.SetReadTimeoutMs(kClientReadTimeoutMs);
  };
  // The buffers own the server: a handler that owned them too would keep
  // both alive for ever.
  h.on_execute = [weak = std::weak_ptr(ch)](platform::TcpConnection& connection) {
    if (const auto buffers = weak.lock())
      ClientPass(*buffers, connection);
    else
      connection.Disconnect();
  };
  return h;
}

void Link(int32_t c, ChannelBuffers& ch) {
  const TList_Of_Sootv& cfg = ProzrChannels[static_cast<size_t>(c)];
  for (int32_t t = 1; t <= OprosThreadCount; ++t) {
    TOpros_device& line = *OprosThreads[static_cast<size_t>(t)];
    if (line.setup.LineName != cfg.Name) continue;
    line.channel.ChannelIndex = c;
    line.channel.HoldMs = cfg.HoldMs;
    ch.ThreadMode = line.setup.TransportMode;
  }
}

}  // namespace

ChannelBuffers* ChannelAt(int32_t c) {
  return Buffers(c).get();
}

bool AppendWholeFrame(std::vector<uint8_t>& buffer, std::span<const uint8_t> frame) {
  if (buffer.size() + frame.size() > kChannelBufferSize) return false;
  buffer.insert(buffer.end(), frame.begin(), frame.end());
  return true;
}

void LogFrameDropped(const ChannelBuffers& ch, ChannelSide from) {
  std::string what;
  switch (from) {
    case ChannelSide::kClient:
      what = ": кадр клиента не поместился в буфер и отброшен"_w;
      break;
    case ChannelSide::kClientCut:
      what = ": кадр клиента неполон или длиннее 260 байт и отброшен"_w;
      break;
    case ChannelSide::kLine:
      what = ": ответ линии не поместился в буфер и отброшен"_w;
      break;
  }
  const std::string line = "Прозрачный канал "_w + std::to_string(ch.ListenPort) + what;
  for (const std::string& text : ServiceLogRepeats().Admit(line, line))
    WriteLog(text, kServiceLogName);
}

std::string StartProzrChannels() {
  std::string error;
  std::vector<std::shared_ptr<ChannelBuffers>> table(1);
  const int32_t count = std::min(ProzrChannelCount, kProzrChannelCapacity);
  for (int32_t c = 1; c <= count; ++c) {
    const TList_Of_Sootv& cfg = ProzrChannels[static_cast<size_t>(c)];
    auto ch = std::make_shared<ChannelBuffers>();
    ch->ListenPort = cfg.ListenPort;
    try {
      // Its client's thread is waited for when the channel stops; the
      // buffers it reaches are never freed.
      ch->Server = std::make_shared<platform::TcpServer>(HandlersOf(ch), 1, kClientInputLimit);
      ch->Server->Activate(static_cast<uint16_t>(cfg.ListenPort), "0.0.0.0");
      Link(c, *ch);
      table.push_back(std::move(ch));
    } catch (const std::exception& e) {
      error = std::string(e.what()) + " port = " + std::to_string(cfg.ListenPort);
      table.push_back(nullptr);
    }
  }
  std::lock_guard lock(g_table_mutex);
  Table() = std::move(table);
  return error;
}

void StopProzrChannels() {
  std::vector<std::shared_ptr<ChannelBuffers>> table;
  {
    std::lock_guard lock(g_table_mutex);
    table = Table();
  }
  // The buffers stay: a polling thread may still be serving its channel.
  for (const auto& ch : table)
    if (ch && ch->Server) ch->Server->Deactivate();
}

int32_t ChannelPort(int32_t c) {
  const auto ch = Buffers(c);
  return ch && ch->Server && ch->Server->Active() ? ch->Server->Port() : 0;
}

}  // namespace polling
