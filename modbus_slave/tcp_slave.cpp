#include "modbus_slave/tcp_slave.h"
#include "core/service_log.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "core/globals.h"
#include "modbus/crc.h"
#include "modbus/framing.h"
#include "modbus_slave/slave_request.h"
#include "modbus_slave/slave_variables.h"
#include "platform/clock.h"
#include "platform/cp1251.h"
#include "platform/thread.h"

namespace modbus_slave {

using core::LogDueRepeatSummaries;
using core::LogFailure;
using core::LogFailureLimited;
using core::MBTcpOn1;
using core::MBTcpOn2;
using core::MBTcpPort1;
using core::MBTcpPort2;
using core::MBTcpRtu1;
using core::MBTcpRtu2;
using core::PeerAllowed;
using core::ServiceLogRepeats;
using core::ServiceRunning;
using core::StationAddress;

namespace {

// A connection's thread sleeps until its connection is ended; it looks on its
// own this seldom, in case a disconnection came from a server stop.
constexpr auto kConnectionThreadCheck = std::chrono::minutes(10);
// A peer that comes back while one of its older slots is this old loses all
// its connections.
constexpr int64_t kStaleSlotAgeMs = 3 * 60 * 1000;
// A connection whose last request is older than this is closed.
constexpr int64_t kIdleCloseAfterMs = 60 * 1000;
// Idle connections are closed during these seconds of every minute.
constexpr int kIdleCloseEverySeconds = 30;
constexpr int64_t kSlaveStartDelayMs = 2000;
// An answer of this many bytes or fewer is no answer.
constexpr size_t kNoAnswerMax = 4;
constexpr size_t kNoRequestMax = 7;

struct Servers {
  std::mutex mutex;
  std::shared_ptr<platform::TcpServer> server[2];
  std::function<void(int32_t, std::string)> link_sink;
};
// The objects that threads reach are never destroyed: worker threads may
// still use them while the process exits.
Servers& TheServers() {
  static auto* servers = new Servers;
  return *servers;
}

// What the slave thread sleeps on: input on any connection, or a wake (a new
// connection, bytes from a link, a stop).
platform::ConnectionWaiter& Waiter() {
  static auto* waiter = new platform::ConnectionWaiter;
  return *waiter;
}

struct ThreadState {
  std::mutex mutex;
  std::condition_variable finished;
  std::condition_variable stopping;  // ends the start delay early
  bool stop = false;
  bool running = false;
};
ThreadState& SlaveThread() {
  static auto* state = new ThreadState;
  return *state;
}

const modbus::Framing& FramingOfServer(int32_t server) {
  const bool rtu = server == 1 ? MBTcpRtu1 : MBTcpRtu2;
  return rtu ? modbus::kRtuOverTcpFraming : modbus::kMbapFraming;
}

TSocketDevTable& TableOf(int32_t server) {
  return server == 1 ? Socket_DEV_m : Socket_DEV_m2;
}

void StampLastReceive(TSocket_DEV& slot) {
  slot.LastReceive.store(platform::ToOleDate(platform::LocalNow()));
  slot.LastReceiveMs.store(platform::MonotonicMs());
}

// Ends the slot's connection and wakes its thread, which removes the slot.
void DropConnection(TSocket_DEV& slot) {
  if (slot.Connection == nullptr) return;
  {
    std::lock_guard lock(slot.IoLock);
    if (!slot.live) return;
    slot.Connection->Disconnect();
  }
  slot.closed.notify_all();
}

// ---- Frame assembly

// Appends the bytes to the slot's receive buffer and moves every complete
// request in it to the slot's waiting requests, in order.
void AssembleInto(int32_t server, TSocket_DEV& slot, std::string_view bytes) {
  std::vector<modbus::AssembledRequest> requests;
  {
    std::lock_guard lock(slot.TempLock);
    slot.Read_Packet_Temp.append(bytes);
    const modbus::Framing& framing = FramingOfServer(server);
    while (auto request = framing.assemble(slot.Read_Packet_Temp, StationAddress)) {
      // A request too long for its framing comes out empty and is dropped.
      if (!request->frame.empty()) requests.push_back(std::move(*request));
    }
  }
  if (requests.empty()) return;
  std::lock_guard lock(slot.ReadLock);
  for (auto& request : requests) {
    if (slot.Read_Packets.size() >= kMaxWaitingRequests) slot.Read_Packets.pop_front();
    slot.Read_Packets.push_back(std::move(request));
  }
}

}  // namespace

// Takes what a connection has received. A read that fills the connection's
// input limit is discarded whole; a connection that has closed is ended.
void MBSlaveTcpReceive(int32_t server, TSocket_DEV& slot) {
  if (slot.Connection == nullptr) return;
  std::string bytes;
  bool gone = false;
  {
    std::lock_guard lock(slot.IoLock);
    if (!slot.live) return;
    bytes = slot.Connection->ReadAvailable();
    // A read that fills the limit is part of a flood: what follows it goes
    // unread as well.
    if (bytes.size() >= kConnectionInputLimit) slot.Connection->DiscardInput();
    gone = !slot.Connection->Connected();
  }
  if (gone) slot.closed.notify_all();
  if (bytes.empty() || bytes.size() >= kConnectionInputLimit) return;
  try {
    AssembleInto(server, slot, bytes);
  } catch (const std::exception&) {
    // A failure in frame assembly is ignored.
  }
}

namespace {

// ---- Connection handlers (on the connection's own thread)

void OnConnect(int32_t server, platform::TcpConnection& conn) {
  conn.SetReadTimeoutMs(kConnectionReadTimeoutMs);
  if (!PeerAllowed(conn.PeerIp())) {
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
  const std::vector<SlotPtr> slots = table.Snapshot();
  bool stale = false;
  for (const SlotPtr& older : slots) {
    if (older == slot) break;
    if (older->RemoteAddress == conn.PeerIp() &&
        now - older->LastReceiveMs.load() >= kStaleSlotAgeMs)
      stale = true;
  }
  if (stale) {
    for (const SlotPtr& s : slots)
      if (s->RemoteAddress == conn.PeerIp()) DropConnection(*s);
    return;
  }
  Waiter().Wake();  // the slave thread waits on this connection from now on
}

// The connection's thread sleeps while the slave thread serves it.
void OnExecute(int32_t server, platform::TcpConnection& conn) {
  const SlotPtr slot = TableOf(server).Find(conn);
  if (!slot) {
    conn.Disconnect();  // a connection without a slot is never served
    return;
  }
  std::unique_lock lock(slot->IoLock);
  slot->closed.wait_for(lock, kConnectionThreadCheck, [&] { return !conn.Connected(); });
}

void OnDisconnect(int32_t server, platform::TcpConnection& conn) {
  if (const SlotPtr slot = TableOf(server).Find(conn)) {
    std::lock_guard lock(slot->IoLock);
    slot->live = false;
  }
  TableOf(server).Remove(conn);
}

// Wakes the connection threads of one table, which sleep on their slots, not
// on their connections. Each wake is sent under its slot's lock, so that a
// thread that has just found its connection still up is asleep before the
// wake comes.
void WakeConnectionThreads(int32_t server) {
  for (const SlotPtr& slot : TableOf(server).Snapshot()) {
    std::lock_guard lock(slot->IoLock);
    slot->closed.notify_all();
  }
}

platform::TcpServerHandlers HandlersOf(int32_t server) {
  platform::TcpServerHandlers h;
  h.on_connect = [server](platform::TcpConnection& c) { OnConnect(server, c); };
  h.on_execute = [server](platform::TcpConnection& c) { OnExecute(server, c); };
  h.on_disconnect = [server](platform::TcpConnection& c) { OnDisconnect(server, c); };
  h.on_deactivate = [server] { WakeConnectionThreads(server); };
  return h;
}

// ---- Slave pass

void SendToLink(int32_t server, TSocket_DEV& slot, const std::string& answer) {
  std::function<void(int32_t, std::string)> sink;
  {
    std::lock_guard lock(TheServers().mutex);
    sink = TheServers().link_sink;
  }
  if (sink) sink(server, answer);
  if (server == 2) {
    // Kept for the diagnostic page: nothing sends or empties it there.
    std::lock_guard lock(slot.WriteLock);
    if (slot.Write_Packet.empty()) slot.Write_Packet = answer;
  }
}

// The answer goes out at once. A master that does not take its answers
// (its socket has no room for one) is disconnected rather than let it hold
// up every other master.
void SendToConnection(TSocket_DEV& slot, const std::string& answer) {
  bool failed = false;
  {
    std::lock_guard lock(slot.IoLock);
    if (!slot.live || !slot.Connection->Connected()) return;
    if (!slot.Connection->WriteNow(answer)) {
      slot.Connection->Disconnect();
      failed = true;
    }
  }
  if (failed) slot.closed.notify_all();
}

// Appends the answer to a request, as it goes on the wire, to `answers`
// (nothing for a request that gets none).
void AppendAnswer(const modbus::Framing& framing, const std::string& frame, uint16_t trans_id,
                  std::string& answers) {
  // Room for the longer of the two forms: the RTU frame is the request less
  // its MBAP header, or the request itself.
  std::string request(frame.size() + modbus::kCrcSize, '\0');
  request.resize(framing.request_to_rtu(modbus::AsBytes(frame), modbus::AsWritableBytes(request)));
  if (request.size() <= kNoRequestMax) return;
  const auto parsed = MBSlaveParseRequest(request);
  if (!parsed) return;
  const std::string answer = MBSlaveAnswer(request, *parsed);
  if (answer.size() <= kNoAnswerMax) return;
  const size_t at = answers.size();
  answers.resize(at + answer.size() + modbus::kMbapHeaderSize);
  const auto wire = modbus::AsWritableBytes(answers).subspan(at);
  answers.resize(at + framing.wrap_answer(trans_id, modbus::AsBytes(answer), wire));
}

// Answers every request waiting in the slot, in order, and sends the answers
// together. A failing request costs only its own answer.
void ServeSlot(int32_t server, TSocket_DEV& slot) {
  std::deque<modbus::AssembledRequest> requests;
  {
    std::lock_guard lock(slot.ReadLock);
    if (slot.Read_Packets.empty()) return;
    requests.swap(slot.Read_Packets);
  }
  StampLastReceive(slot);
  const modbus::Framing& framing = FramingOfServer(server);
  std::string answers;
  std::exception_ptr failure;
  for (const auto& request : requests) {
    try {
      AppendAnswer(framing, request.frame, request.trans_id, answers);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (!answers.empty()) {
    if (slot.Connection == nullptr)
      SendToLink(server, slot, answers);
    else
      SendToConnection(slot, answers);
  }
  if (failure) std::rethrow_exception(failure);
}

void CloseIdleConnections(const std::vector<SlotPtr>& slots) {
  const int64_t now = platform::MonotonicMs();
  for (const SlotPtr& slot : slots)
    if (now - slot->LastReceiveMs.load() > kIdleCloseAfterMs) DropConnection(*slot);
}

// A master that keeps sending a request that fails must not grow the log
// without bound: repeats are counted, one line a minute.
void LogPassFailure() {
  LogFailureLimited("Ошибка Modbus Slave "_w, std::current_exception());
}

// One pass over a table: the connections that have input are read, then their
// complete requests and the link slot's are answered, one slot's failure not
// stopping the others. No other slot can hold a request: a connection's
// requests are assembled and answered in the same pass, while the link's
// bytes come from the link's own thread. has_input[first + k] is slot k's.
void Pass(int32_t server, const std::vector<SlotPtr>& slots, const std::vector<bool>& has_input,
          size_t first) {
  const auto input = [&](size_t k) { return first + k < has_input.size() && has_input[first + k]; };
  for (size_t k = 0; k < slots.size(); ++k)
    if (input(k)) MBSlaveTcpReceive(server, *slots[k]);
  for (size_t k = 0; k < slots.size(); ++k) {
    if (k != 0 && !input(k)) continue;
    try {
      ServeSlot(server, *slots[k]);
    } catch (...) {
      LogPassFailure();
    }
  }
  if (platform::LocalNow().second % kIdleCloseEverySeconds == 0 && MBTcpServer(server))
    CloseIdleConnections(slots);
  LogDueRepeatSummaries();
}

// ---- Slave thread

// Every slot of both tables, and the handles to wait on (-1 for slot 1), as
// of the tables' generations.
struct Tables {
  uint64_t generation[2] = {0, 0};
  std::vector<SlotPtr> slots[2];
  std::vector<int> handles;
};

Tables TakeTables() {
  Tables t;
  for (int32_t k = 0; k < 2; ++k) {
    t.generation[k] = TableOf(k + 1).Generation();
    t.slots[k] = TableOf(k + 1).Snapshot();
    for (const SlotPtr& slot : t.slots[k]) {
      int handle = -1;
      if (slot->Connection != nullptr) {
        std::lock_guard lock(slot->IoLock);
        if (slot->live) handle = slot->Connection->Handle();
      }
      t.handles.push_back(handle);
    }
  }
  return t;
}

// The tables are taken again only after a slot came or went, so that a round
// touches no slot without input.
void RefreshTables(Tables& t) {
  if (t.generation[0] == TableOf(1).Generation() && t.generation[1] == TableOf(2).Generation() &&
      !t.handles.empty())
    return;
  t = TakeTables();
}

// Between passes only the link slots receive requests.
bool RequestWaiting(const Tables& t) {
  for (const auto& table : t.slots) {
    if (table.empty()) continue;
    std::lock_guard lock(table.front()->ReadLock);
    if (!table.front()->Read_Packets.empty()) return true;
  }
  return false;
}

// Until the next second in which idle connections are closed.
int MsToNextIdleCloseSecond() {
  const platform::DateTime now = platform::LocalNow();
  const int into = (now.second % kIdleCloseEverySeconds) * 1000 + now.millisecond;
  return std::max(1, kIdleCloseEverySeconds * 1000 - into);
}

bool KeepRunning() {
  std::lock_guard lock(SlaveThread().mutex);
  return ServiceRunning && !SlaveThread().stop;
}

// When the next pass may start. Passes follow each other by at least the
// pause, and a request is answered at the first pass after it came. While
// masters ask again within the pause, the thread sleeps the pause out first
// and finds their requests waiting; once they ask less often, it waits for
// input first and passes at once when the pause is over. Either way a pass
// costs the thread one wake-up.
struct Pacing {
  int64_t pause_ms = 0;
  int64_t next_pass_ms = 0;  // monotonic
  bool sleep_first = true;
};

void SleepUntil(const Pacing& pacing) {
  const int64_t left = pacing.next_pass_ms - platform::MonotonicMs();
  if (left > 0) platform::SleepMs(std::min(left, pacing.pause_ms));
}

// One round of the slave thread: wait for the pause and for work (no work
// is waited for while requests wait), then a pass over each table.
void SlaveRound(Pacing& pacing, Tables& t, std::vector<bool>& ready) {
  if (pacing.sleep_first) SleepUntil(pacing);
  RefreshTables(t);
  const bool waiting = RequestWaiting(t);
  if (pacing.sleep_first) {
    if (!Waiter().Wait(t.handles, 0, ready) && !waiting) {
      Waiter().Wait(t.handles, MsToNextIdleCloseSecond(), ready);
      pacing.sleep_first = false;
    }
  } else {
    Waiter().Wait(t.handles, waiting ? 0 : MsToNextIdleCloseSecond(), ready);
    if (platform::MonotonicMs() < pacing.next_pass_ms) {
      SleepUntil(pacing);
      Waiter().Wait(t.handles, 0, ready);  // input that came meanwhile
      pacing.sleep_first = true;
    }
  }
  Pass(1, t.slots[0], ready, 0);
  Pass(2, t.slots[1], ready, t.slots[0].size());
  pacing.next_pass_ms = platform::MonotonicMs() + pacing.pause_ms;
}

void SlaveThreadBody(int64_t start_delay_ms, int64_t pass_pause_ms) {
  {
    ThreadState& st = SlaveThread();
    std::unique_lock lock(st.mutex);
    st.stopping.wait_for(lock, std::chrono::milliseconds(start_delay_ms), [&] { return st.stop; });
  }
  // A thread stopped during its delay opens no server that nobody would stop.
  if (KeepRunning()) {
    try {
      MBSlaveTcpStart();
    } catch (...) {
      LogPassFailure();
    }
  }
  Pacing pacing;
  pacing.pause_ms = pass_pause_ms;
  Tables tables;
  std::vector<bool> ready;
  while (KeepRunning()) {
    try {
      SlaveRound(pacing, tables, ready);
    } catch (...) {
      LogPassFailure();
      platform::SleepMs(pass_pause_ms);
    }
  }
  ThreadState& st = SlaveThread();
  std::lock_guard lock(st.mutex);
  st.running = false;
  st.finished.notify_all();
}

}  // namespace

// ---- Slots and tables

TSocket_DEV::TSocket_DEV(std::string remote_address, int32_t remote_port,
                         platform::TcpConnection* connection)
    : RemoteAddress(std::move(remote_address)), RemotePort(remote_port), Connection(connection) {}

TSocketDevTable::TSocketDevTable(int32_t server, std::string link_name)
    : server_(server), link_name_(std::move(link_name)) {
  Reset();
}

void TSocketDevTable::Reset() {
  std::lock_guard lock(mutex_);
  slots_.clear();
  slots_.push_back(std::make_shared<TSocket_DEV>(link_name_, 0, nullptr));
  ++generation_;
}

std::vector<SlotPtr> TSocketDevTable::Snapshot() const {
  std::lock_guard lock(mutex_);
  return slots_;
}

int32_t TSocketDevTable::Count() const {
  std::lock_guard lock(mutex_);
  return static_cast<int32_t>(slots_.size());
}

SlotPtr TSocketDevTable::Add(platform::TcpConnection& connection) {
  auto slot =
      std::make_shared<TSocket_DEV>(connection.PeerIp(), connection.PeerPort(), &connection);
  StampLastReceive(*slot);
  std::lock_guard lock(mutex_);
  if (static_cast<int32_t>(slots_.size()) >= kSlotCapacity) return nullptr;
  slots_.push_back(slot);
  ++generation_;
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
    ++generation_;
    return;
  }
}

// Never destroyed, like the objects above.
TSocketDevTable& Socket_DEV_m = *new TSocketDevTable(1, "ClientMB1");
TSocketDevTable& Socket_DEV_m2 = *new TSocketDevTable(2, "ClientMB2");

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
    // The connection threads are waited for when a server stops
    // (FreeMBTcpServers); the slots they reach are never freed.
    for (int32_t k = 1; k <= 2; ++k)
      s.server[k - 1] = std::make_shared<platform::TcpServer>(HandlersOf(k), kMBTcpMaxConnections,
                                                              kConnectionInputLimit);
  }
  const bool on[2] = {MBTcpOn1, MBTcpOn2};
  const int32_t port[2] = {MBTcpPort1, MBTcpPort2};
  for (int32_t k = 1; k <= 2; ++k) {
    if (!on[k - 1]) continue;
    try {
      MBTcpServer(k)->Activate(port[k - 1], "0.0.0.0");
    } catch (...) {
      // The other server and the outgoing links go on being served.
      LogFailure("Ошибка Modbus TCP сервера "_w + std::to_string(k) + " ",
                 std::current_exception());
    }
  }
}

void MBSlaveTcpPoll1() {
  const std::vector<SlotPtr> slots = Socket_DEV_m.Snapshot();
  Pass(1, slots, std::vector<bool>(slots.size(), true), 0);
}

void MBSlaveTcpPoll2() {
  const std::vector<SlotPtr> slots = Socket_DEV_m2.Snapshot();
  Pass(2, slots, std::vector<bool>(slots.size(), true), 0);
}

void MBSlaveClientData(int32_t link, std::string_view bytes) {
  if (link != 1 && link != 2) return;
  try {
    AssembleInto(link, *TableOf(link).Snapshot().front(), bytes);
  } catch (const std::exception&) {
    return;  // a failure in frame assembly is ignored
  }
  Waiter().Wake();
}

void FreeMBTcpServers() {
  // Each server wakes its connection threads and waits for them.
  for (int32_t k = 1; k <= 2; ++k)
    if (const auto srv = MBTcpServer(k)) srv->Deactivate();
}

void StartMBSlaveThread() {
  StartSlaveThread(kSlaveStartDelayMs, kSlavePassPauseMs);
}

std::shared_ptr<platform::TcpServer> MBTcpServer(int32_t k) {
  if (k != 1 && k != 2) return nullptr;
  std::lock_guard lock(TheServers().mutex);
  return TheServers().server[k - 1];
}

void SetLinkAnswerSink(std::function<void(int32_t link, std::string answer)> sink) {
  std::lock_guard lock(TheServers().mutex);
  TheServers().link_sink = std::move(sink);
}

void StartSlaveThread(int64_t start_delay_ms, int64_t pass_pause_ms) {
  {
    ThreadState& st = SlaveThread();
    std::lock_guard lock(st.mutex);
    st.stop = false;
    st.running = true;
  }
  // Ended and waited for by the stop (StopSlaveThread): it serves requests
  // that reach every part of the service.
  platform::StartDetached(
      [start_delay_ms, pass_pause_ms] { SlaveThreadBody(start_delay_ms, pass_pause_ms); });
}

bool StopSlaveThread() {
  ThreadState& st = SlaveThread();
  std::unique_lock lock(st.mutex);
  st.stop = true;
  st.stopping.notify_all();
  Waiter().Wake();
  return st.finished.wait_for(lock, std::chrono::milliseconds(platform::kThreadStopWaitMs),
                              [&] { return !st.running; });
}

void ResetTcpSlave() {
  FreeMBTcpServers();
  std::shared_ptr<platform::TcpServer> servers[2];
  {
    std::lock_guard lock(TheServers().mutex);
    servers[0].swap(TheServers().server[0]);
    servers[1].swap(TheServers().server[1]);
    TheServers().link_sink = nullptr;
  }
  servers[0].reset();  // outside the lock: a server's end waits for its threads
  servers[1].reset();
  Socket_DEV_m.Reset();
  Socket_DEV_m2.Reset();
  ForgetSlaveVariableIndex();
  ServiceLogRepeats().Reset();
}

}  // namespace modbus_slave
