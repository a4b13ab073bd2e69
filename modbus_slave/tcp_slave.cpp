#include "modbus_slave/tcp_slave.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "core/globals.h"
#include "modbus_slave/slave_frame.h"
#include "modbus_slave/slave_log.h"
#include "modbus_slave/slave_request.h"
#include "platform/clock.h"
#include "platform/cp1251.h"
#include "platform/thread.h"

namespace {

using modbus_slave::kMBTcpMaxConnections;
using modbus_slave::kSlotCapacity;

// A connection waits this long for a request's first byte.
constexpr int kConnectionReadTimeoutMs = 60000;
// One read of this many bytes or more is discarded whole.
constexpr size_t kMaxReadBytes = 2000;
// A peer that comes back while one of its older slots is this old loses all
// its connections.
constexpr int64_t kStaleSlotAgeMs = 3 * 60 * 1000;
// A connection whose last request is older than this is closed.
constexpr int64_t kIdleCloseAfterMs = 60 * 1000;
// Idle connections are closed during these seconds of every minute.
constexpr int kIdleCloseEverySeconds = 30;
constexpr int64_t kSlavePassPauseMs = 15;
constexpr int64_t kSlaveStartDelayMs = 2000;
// While no request waits the slave thread sleeps until one arrives, but looks
// at its flags at least this often.
constexpr int64_t kIdleWakeMaxMs = 1000;
// While a connection waits for the pass to answer its request, it looks
// whether its master is still there this often.
constexpr auto kAnswerWaitStep = std::chrono::milliseconds(50);
// An answer of this many bytes or fewer is no answer.
constexpr size_t kNoAnswerMax = 4;
constexpr size_t kNoRequestMax = 7;

struct Servers {
  std::mutex mutex;
  std::shared_ptr<platform::TcpServer> server[2];
  std::function<void(int32_t, std::string)> link_sink;
};
Servers& TheServers() {
  static Servers servers;
  return servers;
}

// Wakes the slave thread when a request has been assembled.
struct WorkSignal {
  std::mutex mutex;
  std::condition_variable cv;
  std::condition_variable finished;
  bool ready = false;
  bool stop = false;
  bool running = false;
};
WorkSignal& Work() {
  static WorkSignal work;
  return work;
}

void NotifyWork() {
  WorkSignal& w = Work();
  {
    std::lock_guard lock(w.mutex);
    w.ready = true;
  }
  w.cv.notify_one();
}

bool RtuFraming(int32_t server) {
  return server == 1 ? MBTcpRtu1 : MBTcpRtu2;
}

TSocketDevTable& TableOf(int32_t server) {
  return server == 1 ? Socket_DEV_m : Socket_DEV_m2;
}

void StampLastReceive(TSocket_DEV& slot) {
  slot.LastReceive.store(platform::ToOleDate(platform::LocalNow()));
  slot.LastReceiveMs.store(platform::MonotonicMs());
}

bool AllowedPeer(const std::string& ip) {
  if (!IpFilterOn) return true;
  for (int32_t i = 1; i <= RazrIPCount && i <= kRazrIPCapacity; ++i)
    if (RazrIP[static_cast<size_t>(i)].IP == ip) return true;
  return false;
}

// ---- Frame assembly

// Appends the bytes to the slot's receive buffer and moves a complete request
// into the slot. Returns the request's number, 0 when none completed.
uint64_t AssembleInto(int32_t server, TSocket_DEV& slot, std::string_view bytes) {
  std::optional<modbus_slave::AssembledRequest> request;
  {
    std::lock_guard lock(slot.TempLock);
    slot.Read_Packet_Temp.append(bytes);
    if (RtuFraming(server)) {
      if (auto frame = modbus_slave::AssembleRtuOverTcp(slot.Read_Packet_Temp, StationAddress))
        request = modbus_slave::AssembledRequest{std::move(*frame), 0};
    } else {
      request = modbus_slave::AssembleMbap(slot.Read_Packet_Temp, StationAddress);
    }
  }
  if (!request) return 0;
  uint64_t number = 0;
  {
    std::lock_guard lock(slot.ReadLock);
    slot.Read_Packet = std::move(request->frame);
    slot.TransId = request->trans_id;
    if (slot.Read_Packet.empty()) return 0;
    number = ++slot.submitted;
  }
  NotifyWork();
  return number;
}

// ---- Connection handlers (on the connection's own thread)

void SendWaitingAnswer(TSocket_DEV& slot, platform::TcpConnection& conn) {
  std::string answer;
  {
    std::lock_guard lock(slot.WriteLock);
    answer.swap(slot.Write_Packet);
  }
  if (!answer.empty() && conn.Connected()) conn.Write(answer);
}

// Waits until the slave thread has taken request number and left its answer
// (or none) in the slot. Meanwhile the socket is looked at now and then, so a
// master that goes away ends the wait.
void WaitForAnswer(TSocket_DEV& slot, platform::TcpConnection& conn, uint64_t number) {
  for (;;) {
    {
      std::unique_lock lock(slot.WriteLock);
      if (slot.answer_ready.wait_for(lock, kAnswerWaitStep,
                                     [&] { return slot.answered >= number; }))
        return;
    }
    conn.BytesWaiting();
    if (!conn.Connected()) return;
  }
}

void OnConnect(int32_t server, platform::TcpConnection& conn) {
  conn.SetReadTimeoutMs(kConnectionReadTimeoutMs);
  if (!AllowedPeer(conn.PeerIp())) {
    conn.Disconnect();
    return;
  }
  TSocketDevTable& table = TableOf(server);
  const SlotPtr slot = table.Add(conn);
  if (!slot) {
    conn.Disconnect();
    return;
  }
  // A peer that comes back while an older slot of its address has long been
  // silent has lost its earlier connections without closing them: all of its
  // connections go, the new one included.
  const int64_t now = platform::MonotonicMs();
  bool stale = false;
  for (const SlotPtr& older : table.Snapshot()) {
    if (older == slot) break;
    if (older->RemoteAddress == conn.PeerIp() &&
        now - older->LastReceiveMs.load() >= kStaleSlotAgeMs)
      stale = true;
  }
  if (!stale) return;
  if (const auto srv = modbus_slave::MBTcpServer(server)) {
    srv->ForEachConnection([&](platform::TcpConnection& c) {
      if (c.PeerIp() == conn.PeerIp()) c.Disconnect();
    });
  }
}

void OnExecute(int32_t server, platform::TcpConnection& conn) {
  const SlotPtr slot = TableOf(server).Find(conn);
  if (!slot) {
    conn.Disconnect();  // a connection without a slot is never served
    return;
  }
  SendWaitingAnswer(*slot, conn);
  if (!conn.WaitForInput(kConnectionReadTimeoutMs)) return;
  uint64_t number = 0;
  try {
    const auto first = conn.ReadByte();
    if (!first) return;
    std::string bytes(1, static_cast<char>(*first));
    bytes += conn.ReadAvailable();
    if (bytes.size() >= kMaxReadBytes) return;
    number = AssembleInto(server, *slot, bytes);
  } catch (const std::exception&) {
    return;  // the connection has gone; its thread ends it
  }
  if (number == 0) return;
  WaitForAnswer(*slot, conn, number);
  SendWaitingAnswer(*slot, conn);
}

void OnDisconnect(int32_t server, platform::TcpConnection& conn) {
  TableOf(server).Remove(conn);
}

platform::TcpServerHandlers HandlersOf(int32_t server) {
  platform::TcpServerHandlers h;
  h.on_connect = [server](platform::TcpConnection& c) { OnConnect(server, c); };
  h.on_execute = [server](platform::TcpConnection& c) { OnExecute(server, c); };
  h.on_disconnect = [server](platform::TcpConnection& c) { OnDisconnect(server, c); };
  return h;
}

// ---- Slave pass

void Deliver(int32_t server, TSocket_DEV& slot, const std::string& answer, uint64_t number) {
  if (slot.Connection == nullptr) {
    // Slot 1: the answer leaves through the outgoing link.
    if (answer.empty()) return;
    std::function<void(int32_t, std::string)> sink;
    {
      std::lock_guard lock(TheServers().mutex);
      sink = TheServers().link_sink;
    }
    if (sink) sink(server, answer);
    if (server == 2) {
      std::lock_guard lock(slot.WriteLock);
      if (slot.Write_Packet.empty()) slot.Write_Packet = answer;
    }
    return;
  }
  {
    std::lock_guard lock(slot.WriteLock);
    // Server 1 replaces an answer not yet sent; server 2 keeps the older one.
    if (!answer.empty() && (server == 1 || slot.Write_Packet.empty())) slot.Write_Packet = answer;
    slot.answered = number;
  }
  slot.answer_ready.notify_all();
}

std::string AnswerOf(bool rtu, const std::string& frame, uint16_t trans_id) {
  const std::string request = rtu ? frame : MBAPToRtu(frame);
  if (request.size() <= kNoRequestMax) return {};
  const auto parsed = MBSlaveParseRequest(request);
  if (!parsed) return {};
  std::string answer = MBSlaveAnswer(request, *parsed);
  if (answer.size() <= kNoAnswerMax) return {};
  return rtu ? answer : modbus_slave::WrapMbapAnswer(trans_id, answer);
}

void ServeSlot(int32_t server, TSocket_DEV& slot) {
  std::string frame;
  uint16_t trans_id = 0;
  uint64_t number = 0;
  {
    std::lock_guard lock(slot.ReadLock);
    if (slot.Read_Packet.empty()) return;
    frame.swap(slot.Read_Packet);
    trans_id = slot.TransId;
    number = slot.submitted;
  }
  StampLastReceive(slot);
  {
    std::lock_guard lock(slot.TempLock);
    slot.Read_Packet_Temp.clear();
  }
  std::string answer;
  try {
    answer = AnswerOf(RtuFraming(server), frame, trans_id);
  } catch (...) {
    Deliver(server, slot, {}, number);  // the master gets no answer, and is not kept waiting
    throw;
  }
  Deliver(server, slot, answer, number);
}

void CloseIdleConnections(int32_t server, const std::vector<SlotPtr>& slots) {
  const auto srv = modbus_slave::MBTcpServer(server);
  if (!srv) return;
  for (const SlotPtr& slot : slots) {
    if (slot->Connection == nullptr) continue;
    if (platform::MonotonicMs() - slot->LastReceiveMs.load() <= kIdleCloseAfterMs) continue;
    srv->ForEachConnection([&](platform::TcpConnection& c) {
      if (&c == slot->Connection) c.Disconnect();
    });
  }
}

void Poll(int32_t server) {
  const std::vector<SlotPtr> slots = TableOf(server).Snapshot();
  for (const SlotPtr& slot : slots) {
    try {
      ServeSlot(server, *slot);
    } catch (...) {
      modbus_slave::LogSlaveFailure("Ошибка Modbus Slave "_w, std::current_exception());
    }
  }
  if (platform::LocalNow().second % kIdleCloseEverySeconds == 0) {
    try {
      CloseIdleConnections(server, slots);
    } catch (...) {
      modbus_slave::LogSlaveFailure("Ошибка Modbus Slave "_w, std::current_exception());
    }
  }
}

// ---- Slave thread

// Sleeps until a request waits, but passes every 15 ms through the seconds in
// which idle connections are closed.
void WaitForWork() {
  WorkSignal& w = Work();
  std::unique_lock lock(w.mutex);
  if (!w.ready && !w.stop) {
    const platform::DateTime now = platform::LocalNow();
    if (now.second % kIdleCloseEverySeconds != 0) {
      const int64_t to_next =
          (kIdleCloseEverySeconds - now.second % kIdleCloseEverySeconds) * 1000LL - now.millisecond;
      const auto wait = std::chrono::milliseconds(std::clamp<int64_t>(to_next, 1, kIdleWakeMaxMs));
      w.cv.wait_for(lock, wait, [&] { return w.ready || w.stop; });
    }
  }
  w.ready = false;
}

bool KeepRunning() {
  WorkSignal& w = Work();
  std::lock_guard lock(w.mutex);
  return ServiceRunning && !w.stop;
}

void SlaveThreadBody(int64_t start_delay_ms) {
  platform::SleepMs(start_delay_ms);
  try {
    MBSlaveTcpStart();
  } catch (...) {
    modbus_slave::LogSlaveFailure("Ошибка Modbus Slave "_w, std::current_exception());
  }
  while (KeepRunning()) {
    MBSlaveTcpPoll1();
    MBSlaveTcpPoll2();
    platform::SleepMs(kSlavePassPauseMs);
    WaitForWork();
  }
  WorkSignal& w = Work();
  {
    std::lock_guard lock(w.mutex);
    w.running = false;
  }
  w.finished.notify_all();
}

}  // namespace

// ---- Slots and tables

TSocket_DEV::TSocket_DEV(std::string remote_address, int32_t remote_port,
                         const platform::TcpConnection* connection)
    : RemoteAddress(std::move(remote_address)), RemotePort(remote_port), Connection(connection) {}

TSocketDevTable::TSocketDevTable(int32_t server, std::string link_name)
    : server_(server), link_name_(std::move(link_name)) {
  Reset();
}

void TSocketDevTable::Reset() {
  std::lock_guard lock(mutex_);
  slots_.clear();
  slots_.push_back(std::make_shared<TSocket_DEV>(link_name_, 0, nullptr));
}

std::vector<SlotPtr> TSocketDevTable::Snapshot() const {
  std::lock_guard lock(mutex_);
  return slots_;
}

int32_t TSocketDevTable::Count() const {
  std::lock_guard lock(mutex_);
  return static_cast<int32_t>(slots_.size());
}

SlotPtr TSocketDevTable::Add(const platform::TcpConnection& connection) {
  auto slot =
      std::make_shared<TSocket_DEV>(connection.PeerIp(), connection.PeerPort(), &connection);
  StampLastReceive(*slot);
  std::lock_guard lock(mutex_);
  if (static_cast<int32_t>(slots_.size()) >= kSlotCapacity) return nullptr;
  slots_.push_back(slot);
  return slot;
}

SlotPtr TSocketDevTable::Find(const platform::TcpConnection& connection) const {
  std::lock_guard lock(mutex_);
  for (auto it = slots_.rbegin(); it != slots_.rend(); ++it)
    if ((*it)->Connection == &connection) return *it;
  return nullptr;
}

void TSocketDevTable::Remove(const platform::TcpConnection& connection) {
  std::lock_guard lock(mutex_);
  for (size_t k = 1; k < slots_.size(); ++k) {
    if (slots_[k]->Connection != &connection) continue;
    slots_[k] = slots_.back();
    slots_.pop_back();
    return;
  }
}

TSocketDevTable Socket_DEV_m(1, "ClientMB1");
TSocketDevTable Socket_DEV_m2(2, "ClientMB2");

int32_t SocketDevCount() {
  return Socket_DEV_m.Count();
}
int32_t SocketDevCount2() {
  return Socket_DEV_m2.Count();
}

// ---- Servers and thread

void MBSlaveTcpStart() {
  Servers& s = TheServers();
  {
    std::lock_guard lock(s.mutex);
    for (int32_t k = 1; k <= 2; ++k)
      s.server[k - 1] = std::make_shared<platform::TcpServer>(HandlersOf(k), kMBTcpMaxConnections);
  }
  const bool on[2] = {MBTcpOn1, MBTcpOn2};
  const int32_t port[2] = {MBTcpPort1, MBTcpPort2};
  for (int32_t k = 1; k <= 2; ++k) {
    if (!on[k - 1]) continue;
    try {
      modbus_slave::MBTcpServer(k)->Activate(port[k - 1], "0.0.0.0");
    } catch (...) {
      // The other server and the outgoing links go on being served.
      modbus_slave::LogSlaveFailure("Ошибка Modbus TCP сервера "_w + std::to_string(k) + " ",
                                    std::current_exception());
    }
  }
}

void MBSlaveTcpPoll1() {
  Poll(1);
}
void MBSlaveTcpPoll2() {
  Poll(2);
}

void MBSlaveClientData(int32_t link, std::string_view bytes) {
  if (link != 1 && link != 2) return;
  const std::vector<SlotPtr> slots = TableOf(link).Snapshot();
  AssembleInto(link, *slots.front(), bytes);
}

void FreeMBTcpServers() {
  for (int32_t k = 1; k <= 2; ++k)
    if (const auto srv = modbus_slave::MBTcpServer(k)) srv->Deactivate();
}

void StartMBSlaveThread() {
  modbus_slave::StartSlaveThread(kSlaveStartDelayMs);
}

namespace modbus_slave {

std::shared_ptr<platform::TcpServer> MBTcpServer(int32_t k) {
  if (k != 1 && k != 2) return nullptr;
  std::lock_guard lock(TheServers().mutex);
  return TheServers().server[k - 1];
}

void SetLinkAnswerSink(std::function<void(int32_t link, std::string answer)> sink) {
  std::lock_guard lock(TheServers().mutex);
  TheServers().link_sink = std::move(sink);
}

void StartSlaveThread(int64_t start_delay_ms) {
  {
    WorkSignal& w = Work();
    std::lock_guard lock(w.mutex);
    w.stop = false;
    w.running = true;
  }
  platform::StartDetached([start_delay_ms] { SlaveThreadBody(start_delay_ms); });
}

void StopSlaveThread() {
  WorkSignal& w = Work();
  std::unique_lock lock(w.mutex);
  w.stop = true;
  w.cv.notify_all();
  w.finished.wait(lock, [&] { return !w.running; });
}

void ResetTcpSlave() {
  FreeMBTcpServers();
  {
    std::lock_guard lock(TheServers().mutex);
    TheServers().server[0].reset();
    TheServers().server[1].reset();
    TheServers().link_sink = nullptr;
  }
  Socket_DEV_m.Reset();
  Socket_DEV_m2.Reset();
  std::lock_guard lock(Work().mutex);
  Work().ready = false;
}

}  // namespace modbus_slave
