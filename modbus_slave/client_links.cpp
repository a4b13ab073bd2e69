#include "modbus_slave/client_links.h"

#include <span>
#include <vector>

#include "core/globals.h"
#include "modbus_slave/modbus_slave.h"
#include "modbus_slave/tcp_slave.h"
#include "platform/clock.h"

namespace modbus_slave {

using core::Link1Enabled;
using core::Link1Host;
using core::Link1Port;
using core::Link2Enabled;
using core::Link2Host;
using core::Link2Port;
using core::Link3Enabled;
using core::Link3Host;
using core::Link3Port;
using core::StartupDone;

namespace {

constexpr int64_t kStartupPollMs = 100;
constexpr int64_t kBeforeReconnectMs = 100;
constexpr int64_t kAfterReadMs = 3;
constexpr int64_t kAfterWriteMs = 10;
// A read takes what is already buffered behind its first byte in pieces of this.
constexpr size_t kReadPiece = 4096;
// One read takes at most this much, so that a peer that keeps sending cannot
// hold the link in its read.
constexpr size_t kReadLimit = 65536;

// Links are never destroyed while the process runs: the slave thread's
// answer sink may reach one at any time.
std::mutex g_links_mutex;
std::array<Toprosdevice*, kClientLinkCount + 1> g_links{};
std::vector<std::unique_ptr<Toprosdevice>>& AllLinks() {
  static auto* links = new std::vector<std::unique_ptr<Toprosdevice>>();
  return *links;
}

}  // namespace

Toprosdevice::Toprosdevice(int32_t thread_no, std::string host, int32_t port,
                           const LinkTimings& timings)
    : Host(std::move(host)), Port(port), ThreadNo(thread_no), timings_(timings) {}

void Toprosdevice::PutAnswer(std::string answer) {
  std::lock_guard lock(OutBufLock);
  OutBuf = std::move(answer);
}

void Toprosdevice::Pause(int64_t ms) {
  platform::SleepMs(ms);
}

void Toprosdevice::DisconnectClient() {
  if (Client) Client->Disconnect();
  ClientDisconnected();
}

bool Toprosdevice::ClientUp() {
  return Client && Client->Connected();
}

void Toprosdevice::FirstConnect() {
  Client = std::make_unique<platform::TcpClient>(Host, Port);
  Client->set_read_timeout_ms(timings_.read_timeout_ms);
  Client->set_connect_timeout_ms(timings_.first_connect_timeout_ms);
  std::string error;
  const bool ok = Client->Connect(error) && ClientUp();
  LastActivity = platform::MonotonicMs();
  connected_ = ok;
  if (!ok) LastConnectTry = platform::MonotonicMs();
}

void Toprosdevice::Execute() {
  while (!StartupDone && !Terminated()) Pause(kStartupPollMs);
  LastActivity = platform::MonotonicMs();
  connected_ = false;
  Pause(timings_.start_delay_ms);
  if (Terminated()) return;
  FirstConnect();
  const int64_t pause =
      ThreadNo == kIecClientLink ? timings_.iec_step_pause_ms : timings_.step_pause_ms;
  while (!Terminated()) {
    try {
      LinkStep();
    } catch (...) {
      // One step's failure is the link's own business; the next step goes on.
    }
    Pause(pause);
  }
  DisconnectClient();
}

void Toprosdevice::LinkStep() {
  const int64_t now = platform::MonotonicMs();
  if (!connected_ && (!LastConnectTry || now > *LastConnectTry + timings_.retry_after_ms))
    ReconnectRequest = true;
  if (now > LastActivity + timings_.silence_limit_ms) DisconnectRequest = true;
  {
    std::lock_guard lock(OutBufLock);
    if (OutBuf.size() > kLinkOutBufLimit) OutBuf.clear();
  }
  if (ReconnectRequest) {
    DisconnectClient();
    Pause(kBeforeReconnectMs);
    Client->set_connect_timeout_ms(timings_.connect_timeout_ms);
    std::string error;
    if (Client->Connect(error)) {
      LastConnectTry = LastActivity = platform::MonotonicMs();
      DisconnectRequest = false;
    } else {
      LastConnectTry = LastActivity = platform::MonotonicMs();
    }
    ReconnectRequest = false;
  }
  if (DisconnectRequest) {
    LastActivity = platform::MonotonicMs();
    DisconnectClient();
    DisconnectRequest = false;
  }
  if (ClientUp()) connected_ = true;
  std::string out;
  {
    std::lock_guard lock(OutBufLock);
    out.swap(OutBuf);
  }
  WriteBytes(out);
  InBuf = ReadBytes();
  if (!InBuf.empty()) {
    LastActivity = platform::MonotonicMs();
    HandleReceived();
  }
}

std::string Toprosdevice::ReadBytes() {
  std::string in;
  if (ClientUp()) {
    uint8_t first = 0;
    std::string error;
    if (Client->ReadByte(first, error) == platform::TcpClient::ReadResult::kOk) {
      in.push_back(static_cast<char>(first));
      std::array<uint8_t, kReadPiece> piece{};
      for (size_t n; in.size() < kReadLimit && (n = Client->ReadAvailable(piece)) > 0;)
        in.append(reinterpret_cast<const char*>(piece.data()), n);
    }
  }
  if (!in.empty()) LastActivity = platform::MonotonicMs();
  Pause(kAfterReadMs);
  return in;
}

void Toprosdevice::WriteBytes(const std::string& bytes) {
  if (bytes.empty()) return;
  // Bytes for a link that is down are dropped, not kept for the next connection.
  if (ClientUp()) {
    std::string error;
    Client->Write(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), error);
  }
  Pause(kAfterWriteMs);
}

void Toprosdevice::HandleReceived() {
  if (ThreadNo != kIecClientLink) MBSlaveClientData(ThreadNo, InBuf);
}

void CreateClientLinks(const LinkTimings& timings) {
  const bool enabled[] = {Link1Enabled, Link2Enabled, Link3Enabled};
  const std::string hosts[] = {Link1Host, Link2Host, Link3Host};
  const int32_t ports[] = {Link1Port, Link2Port, Link3Port};
  std::array<Toprosdevice*, kClientLinkCount + 1> made{};
  {
    std::lock_guard lock(g_links_mutex);
    for (int32_t k = 1; k <= kClientLinkCount; ++k) {
      auto link = std::make_unique<Toprosdevice>(k, hosts[k - 1], ports[k - 1], timings);
      made[static_cast<size_t>(k)] = link.get();
      g_links[static_cast<size_t>(k)] = link.get();
      AllLinks().push_back(std::move(link));
    }
  }
  SetLinkAnswerSink([](int32_t link, std::string answer) {
    if (Toprosdevice* l = ClientLink(link)) l->PutAnswer(std::move(answer));
  });
  for (int32_t k = 1; k <= kClientLinkCount; ++k) {
    if (!enabled[k - 1]) continue;  // made, never started
    Toprosdevice& link = *made[static_cast<size_t>(k)];
    if (k == kIecClientLink) link.ClientName = "Client_iec_104";
    // Never waited for: a link runs for the life of the process and reaches
    // only objects that are never destroyed (its own, the slave's tables and
    // waiter, the clocks).
    link.Run();
  }
}

void CreateClientLinks() {
  CreateClientLinks(LinkTimings{});
}

Toprosdevice* ClientLink(int32_t k) {
  if (k < 1 || k > kClientLinkCount) return nullptr;
  std::lock_guard lock(g_links_mutex);
  return g_links[static_cast<size_t>(k)];
}

bool StopClientLinks(int timeout_ms) {
  std::vector<Toprosdevice*> links;
  {
    std::lock_guard lock(g_links_mutex);
    for (const auto& l : AllLinks()) links.push_back(l.get());
  }
  for (Toprosdevice* l : links) l->Stop();
  const int64_t deadline = platform::SystemMonotonicMs() + timeout_ms;
  for (Toprosdevice* l : links) {
    // A link that was never started never finishes.
    while (l->Started() && !l->Finished()) {
      if (platform::SystemMonotonicMs() > deadline) return false;
      platform::SystemSleepMs(kStartupPollMs);
    }
  }
  return true;
}

}  // namespace modbus_slave
