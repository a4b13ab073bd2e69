/*
 * Runs the IEC-104 controlled station over a TCP listener. Start builds the signals from the TS
 * and TIT tables, one point per signal and the TIecPUServ, then opens the listener and links
 * published variables; it marks the station started only after that. Listener callbacks on
 * connection threads admit peers, attach them to links and client records, feed received bytes to
 * the server and serve each link's session on idle turns. The main loop's Exchange marks changed
 * points and applies queued commands; Stop detaches the station and closes the listener.
 */
#include "iec104/station.h"

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/perem.h"
#include "core/service_log.h"
#include "core/values.h"
#include "iec104/iec104.h"
#include "iec104/mess_buff.h"
#include "platform/clock.h"
#include "platform/cp1251.h"
#include "platform/number_text.h"
#include "platform/tcp_server.h"

using core::ExchangeRunning;
using core::FailureMessage;
using core::IecK;
using core::IecOn;
using core::IecPort;
using core::IecT0;
using core::IecT1;
using core::IecT2;
using core::IecT3;
using core::IecTitNoTime;
using core::IecTsNoTime;
using core::IecW;
using core::IecWriteBuffer;
using core::kServiceLogName;
using core::LogFailure;
using core::MBConnTIT;
using core::MBConnTITCount;
using core::MBConnTS;
using core::MBConnTSCount;
using core::PeerAllowed;
using core::Perem;
using core::PeremCount;
using core::pmBoth;
using core::pmIec;
using core::ServiceLogRepeats;
using core::SetNewValueToPerem;
using core::StationAddress;
using core::TMBConnections;
using core::Tx2;
using core::WriteLog;

namespace iec104 {

namespace {

constexpr int kMaxConnections = 12;
// The largest APDU is 255 bytes; a connection holds a few of them unread.
constexpr size_t kLargestApdu = 255;
constexpr size_t kInputApdus = 8;
constexpr int64_t kIdleStepMs = 40;
constexpr int kReadTimeoutPerT0Ms = 2000;
constexpr int kShortT0Seconds = 2;
constexpr int kLongReadTimeoutMs = 60000;
// Name recorded for a peer whose bytes no link took and that had no client record.
constexpr std::string_view kUnknownClientName = "???????";

// g_station is cleared by the stop; g_last_station keeps the last started station so
// ConnectionCount still answers afterwards.
std::atomic<Station*> g_station{nullptr};
std::atomic<Station*> g_last_station{nullptr};  // stays after the stop

// Every station made in this process, never freed (main thread only).
std::vector<std::unique_ptr<Station>>& Retired() {
  // Allocated and never deleted, so the vector and its stations outlive static destruction and any
  // connection thread still running.
  static auto& retired = *new std::vector<std::unique_ptr<Station>>;
  return retired;
}

void Log(std::string_view text) {
  WriteLog(text, kServiceLogName);
}

// A link's connection over the platform's TCP connection.
class TcpTransport final : public LinkTransport {
 public:
  explicit TcpTransport(platform::TcpConnection& conn) : conn_(conn) {}
  bool IsConnected() const override { return conn_.Connected(); }
  bool Send(std::span<const uint8_t> bytes) override {
    try {
      conn_.Write({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  void Flush() override {
    try {
      if (conn_.Connected()) conn_.FlushWriteBuffer();
    } catch (const std::exception&) {
      // A peer that has gone gets nothing; the close follows anyway.
    }
  }
  void Close() override { conn_.Disconnect(); }

 private:
  platform::TcpConnection& conn_;
};

// What the station keeps of one connection.
struct ConnectionContext {
  // The transport wraps the same platform connection. client stays -1 until a record is acquired.
  // admitted is set only when the station was started at connect time, and it decides whether the
  // disconnect detaches a link.
  explicit ConnectionContext(platform::TcpConnection& c) : conn(c), transport(c) {}
  platform::TcpConnection& conn;
  TcpTransport transport;
  int32_t client = -1;  // the client record this connection holds
  bool admitted = false;
  std::atomic<int64_t> bytes_received{0};
};

class Contexts {
 public:
  std::shared_ptr<ConnectionContext> Open(platform::TcpConnection& c) {
    auto ctx = std::make_shared<ConnectionContext>(c);
    std::lock_guard lock(mutex_);
    map_[&c] = ctx;
    return ctx;
  }
  std::shared_ptr<ConnectionContext> Find(platform::TcpConnection& c) const {
    std::lock_guard lock(mutex_);
    const auto it = map_.find(&c);
    return it == map_.end() ? nullptr : it->second;
  }
  void Close(platform::TcpConnection& c) {
    std::lock_guard lock(mutex_);
    map_.erase(&c);
  }
  std::vector<std::shared_ptr<ConnectionContext>> All() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<ConnectionContext>> out;
    for (const auto& [conn, ctx] : map_) out.push_back(ctx);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::map<const platform::TcpConnection*, std::shared_ptr<ConnectionContext>> map_;
};

// Never destroyed: a connection thread that outlives the stop's wait still
// closes its context here.
Contexts& TheContexts() {
  static Contexts& contexts = *new Contexts;
  return contexts;
}

void OnConnect(Station& st, platform::TcpConnection& conn) {
  // T0 below 2 seconds gives a 60000 ms read timeout; otherwise it is 2000 ms per second of T0, so
  // T0 = 30 also gives 60000 ms.
  conn.SetReadTimeoutMs(IecT0 < kShortT0Seconds ? kLongReadTimeoutMs : IecT0 * kReadTimeoutPerT0Ms);
  if (IecWriteBuffer) {
    conn.ClearWriteBuffer();
    conn.OpenWriteBuffer();
  }
  // The context is opened before the peer check, so the disconnect of a refused or unadmitted peer
  // still finds and removes it.
  auto ctx = TheContexts().Open(conn);
  if (!PeerAllowed(conn.PeerIp())) {
    conn.Disconnect();
    return;
  }
  // Connections accepted before Start sets Started are kept but not admitted: they get no link
  // here.
  if (!st.Started) return;
  ctx->admitted = true;
  // Acquire gives -1 when all 14 records are in use. A connection that finds no free link is left
  // unattached: LinkOf gives -1 for it, so OnExecute never serves a session for it.
  ctx->client = st.Server->Clients.Acquire(conn.PeerIp(), "", true);
  st.Server->ConnectSocket(ctx->client, &ctx->transport, conn.PeerIp(), conn.PeerPort());
}

void OnDisconnect(Station& st, platform::TcpConnection& conn) {
  const auto ctx = TheContexts().Find(conn);
  if (!ctx) return;
  // Only an admitted connection may hold a link. The client record is released either way,
  // including one that ClientRead acquired.
  if (ctx->admitted) st.Server->DisconnectSocket(&ctx->transport);
  st.Server->Clients.Release(ctx->client);
  TheContexts().Close(conn);
}

void ClientRead(Station& st, ConnectionContext& ctx) {
  const std::string bytes = ctx.conn.ReadAvailable();
  if (bytes.empty()) return;
  ctx.bytes_received += static_cast<int64_t>(bytes.size());
  const bool taken = st.Server->Receive(
      &ctx.transport, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  // When no link took the bytes, the peer is recorded once, inactive and under the unknown name.
  // The FindByIP test stops another connection from the same address from acquiring that record
  // again.
  if (!taken && ctx.client < 0 && st.Server->Clients.FindByIP(ctx.conn.PeerIp()) < 0)
    ctx.client =
        st.Server->Clients.Acquire(ctx.conn.PeerIp(), std::string(kUnknownClientName), false);
}

// Each call either reads the waiting bytes, or on an idle turn sleeps 40 ms, then serves the
// link's session and flushes the write buffer; a link is served only between reads.
void OnExecute(Station& st, platform::TcpConnection& conn) {
  const auto ctx = TheContexts().Find(conn);
  // Bytes that arrive while the station is not started stay unread; the
  // pause keeps the loop from spinning on them.
  if (!ctx || !st.Started || conn.BytesWaiting() == 0) {
    platform::SleepMs(kIdleStepMs);
    if (!ctx || !st.Started) return;
    const int32_t link = st.Server->LinkOf(&ctx->transport);
    if (link >= 0) ServeIecSession(st, link);
    if (IecWriteBuffer && conn.Connected()) conn.FlushWriteBuffer();
    return;
  }
  ClientRead(st, *ctx);
}

// The handlers hold the station by reference, which stays valid because stations are never freed.
platform::TcpServerHandlers HandlersOf(Station& st) {
  platform::TcpServerHandlers h;
  h.on_connect = [&st](platform::TcpConnection& c) { OnConnect(st, c); };
  h.on_execute = [&st](platform::TcpConnection& c) { OnExecute(st, c); };
  h.on_disconnect = [&st](platform::TcpConnection& c) { OnDisconnect(st, c); };
  return h;
}

void ServerSocketListenOnOff(Station& st, bool on) {
  if (on) {
    AddMessage(0, "нажато \"Включить прослушивание\""_w);
    try {
      // The connection threads are waited for when the listening stops; one
      // that outlives the wait reaches only the station, which is never
      // freed, and objects that are never destroyed.
      st.Listener = std::make_shared<platform::TcpServer>(HandlersOf(st), kMaxConnections,
                                                          kLargestApdu * kInputApdus);
      st.Listener->Activate(IecPort, "0.0.0.0");
    } catch (...) {
      LogFailure("Ошибка Открытия порта 104_S "_w, std::current_exception());
    }
    return;
  }
  AddMessage(0, "нажато \"Отключить прослушивание\""_w);
  try {
    // Every connection thread detaches its own link on its way out; the
    // deactivation waits for them.
    if (st.Listener) st.Listener->Deactivate();
  } catch (...) {
  }
}

// One line for a command that could not be applied; a peer that repeats it
// fills the log with no more than one a minute.
void LogCommandFailure(const TServerTUEntry& c, const std::exception_ptr& failure) {
  const std::string words = "Ошибка команды IEC-104 "_w;
  for (const std::string& line :
       ServiceLogRepeats().Admit(words, words + c.Signal->Name + ": " + FailureMessage(failure)))
    Log(line);
}

void LinkVariables(Station& st) {
  // Variables are numbered from 1. Only those published to IEC and not yet linked are matched, by
  // the station address and their own slave address. A matched point takes the variable's IEC
  // type.
  for (int32_t i = 1; i <= PeremCount; ++i) {
    Tx2& v = Perem[static_cast<size_t>(i)];
    if (v.PublishMode != pmBoth && v.PublishMode != pmIec) continue;
    if (v.TagSignal.load() != nullptr) continue;
    TTagSignal* point = nullptr;
    if (st.Points.FindByAddr(StationAddress, v.SlaveAddress, &point) < 0) continue;
    point->SetIecType(v.IecType);
    v.TagSignal.store(point);
  }
}

void AddSignals(TArmSignals& signals, const std::vector<TMBConnections>& table, int32_t count,
                uint8_t kind, bool& refused) {
  // Entries start at index 1 and stop at count or at the table's end, whichever comes first.
  // Entries marked NoIec, with no positive address or with no name are skipped.
  for (int32_t k = 1; k <= count && k < static_cast<int32_t>(table.size()); ++k) {
    const TMBConnections& e = table[static_cast<size_t>(k)];
    if (e.NoIec || e.Address <= 0 || e.Name.empty()) continue;
    TArmRec* rec = signals.Add(kind, e.Name);
    if (rec == nullptr) {
      // The first refusal by the signal list ends this table and tells BuildSignals not to start
      // the next one.
      refused = true;
      return;
    }
    // A nonzero TuAddress gives the signal a command address on the station; otherwise both
    // command fields are 0.
    if (e.TuAddress != 0) {
      rec->SetAddr(StationAddress, e.Address, StationAddress, e.TuAddress);
    } else {
      rec->SetAddr(StationAddress, e.Address, 0, 0);
    }
  }
}

}  // namespace

Station* CurrentStation() {
  return g_station.load();
}

void BuildSignals(TArmSignals& signals) {
  signals.Clear();
  bool refused = false;
  // TS entries are added first, so they take the lower signal indices; TIT entries follow only if
  // every TS entry fitted.
  AddSignals(signals, MBConnTS, MBConnTSCount, stTS, refused);
  if (!refused) AddSignals(signals, MBConnTIT, MBConnTITCount, stTIT, refused);
  // Ending the process here would only have the standby copy start it into
  // the same end again: the station publishes what fits and says so.
  if (refused)
    Log("Ошибка  IEC_104: сигналов больше "_w + std::to_string(TArmSignals::kCapacity) +
        ", лишние не публикуются"_w);
}

void BuildPoints(const TArmSignals& signals, TTagSignalList& points) {
  const TTagCategory* ts = FindTagCategory(TagCategName::tcn_TS);
  const TTagCategory* tit = FindTagCategory(TagCategName::tcn_TIT);
  for (int32_t i = 0; i < signals.Count(); ++i) {
    const TArmRec* rec = signals.Item(i);
    TTagSignal point;
    // The last argument ties point i to signal i, the index that SetChanged later receives.
    point.Init(rec->Name, rec->CommonAddress, rec->Ioa, rec->Kind == stTS ? ts : tit, i);
    points.Add(point);
  }
}

void MarkChangedStations(Station& st) {
  TTagSignal* point = nullptr;
  while (st.Points.NextChanged(&point)) st.Server->SetChanged(point->SignalIndex);
}

// Commands are applied in the order they came: an ON followed by an OFF
// must leave the equipment off. A command that fails is refused alone: the
// main loop, and with it every port of the service, goes on.
void ApplyIecCommands(Station& st) {
  // TakeAll empties the buffer at once, so a command that arrives during this loop waits for the
  // next pass.
  for (const TServerTUEntry& c : st.Server->ServerTU.TakeAll()) {
    try {
      SetNewValueToPerem(c.Signal->Name, CommandValueText(c.Kind, c.State, c.SetPoint));
    } catch (...) {
      LogCommandFailure(c, std::current_exception());
    }
  }
}

void ServeIecSession(Station& st, int32_t i) {
  if (!IecOn || !ExchangeRunning) return;
  T104Server& link = st.Server->Link(i);
  if (link.Connected()) link.ConnectService();
  // A link marked Silent that still holds a connection has its flag cleared and is dropped: its
  // state is cleared and the connection closed, with errors ignored.
  if (link.Silent && link.socketRemote() != nullptr) {
    link.Silent = false;
    try {
      if (link.Connected()) {
        link.ClearLink();
        link.DoOnDisconnect();
      }
    } catch (...) {
    }
  }
  // Owes is the cheap test. The full pass then queues owed points with cause of transmission 3,
  // spontaneous.
  if (link.Connected() && st.Server->Owes(i)) st.Server->SendNewTsTitClient_pvv(i, 3);
}

void Start_IEC_104_Slave() {
  if (!IecOn) return;
  try {
    CreateMessBuff();
    auto st = std::make_unique<Station>();
    BuildSignals(st->Signals);
    BuildPoints(st->Signals, st->Points);
    TPrmn prm;
    InitPrmn(prm, "127.0.0.1", IecPort, IecK, IecW, IecT0, IecT1, IecT2, IecT3);
    st->Server = std::make_unique<TIecPUServ>(prm, st->Signals, st->Points,
                                              ServerOptions{IecTsNoTime, IecTitNoTime});
    Station* station = st.get();
    // The station is kept in Retired before it is published, so the pointer stored in g_station
    // never dangles.
    Retired().push_back(std::move(st));
    g_station.store(station);
    g_last_station.store(station);
    Log("Cоздан 104_Slave"_w);
    ServerSocketListenOnOff(*station, true);
    Log("Открыт порт 104_Slave"_w);
    LinkVariables(*station);
    // Started is set last: connections accepted up to here are opened but not admitted, and
    // Exchange does nothing.
    station->Started = true;
  } catch (...) {
    LogFailure("Ошибка  "_w, std::current_exception());
  }
}

void Exchange_IEC_104_Slave() {
  if (!IecOn || !ExchangeRunning) return;
  Station* st = g_station.load();
  if (st == nullptr || !st->Started) return;
  MarkChangedStations(*st);
  ApplyIecCommands(*st);
}

void Stop_IEC_104_Slave() {
  if (!IecOn) return;
  // Taking the pointer out first makes a second Stop and the queries see no station; the object
  // itself stays in Retired.
  Station* st = g_station.exchange(nullptr);
  if (st == nullptr) return;
  ServerSocketListenOnOff(*st, false);
  for (int32_t i = 1; i <= PeremCount; ++i) Perem[static_cast<size_t>(i)].TagSignal.store(nullptr);
  st->Started = false;
}

// ---- Queries

bool StationStarted() {
  const Station* st = g_station.load();
  return st != nullptr && st->Started;
}

int32_t ListenPort() {
  const Station* st = g_station.load();
  return st != nullptr && st->Listener && st->Listener->Active() ? st->Listener->Port() : 0;
}

int32_t ConnectionCount() {
  // Reads the last station, so it still answers after a stop.
  const Station* st = g_last_station.load();
  return st != nullptr && st->Listener ? static_cast<int32_t>(st->Listener->ConnectionCount()) : 0;
}

int32_t SignalCount() {
  const Station* st = g_station.load();
  return st != nullptr ? st->Signals.Count() : 0;
}

int32_t PointCount() {
  const Station* st = g_station.load();
  return st != nullptr ? st->Points.Count() : 0;
}

int32_t WaitingCommands() {
  const Station* st = g_station.load();
  return st != nullptr ? st->Server->ServerTU.Count() : 0;
}

std::vector<LinkInfo> Links() {
  std::vector<LinkInfo> out;
  Station* st = g_station.load();
  if (st == nullptr) return out;
  const std::vector<TArmClient> clients = st->Server->Clients.Snapshot();
  // Only contexts whose transport is attached to a link are listed, sorted by link index. The
  // client label comes from the last record with the peer's address, and data transfer comes from
  // the link's STARTDT bit.
  for (const auto& ctx : TheContexts().All()) {
    const int32_t i = st->Server->LinkOf(&ctx->transport);
    if (i < 0) continue;
    const T104Server& link = st->Server->Link(i);
    LinkInfo info;
    info.Link = i;
    info.PeerIp = ctx->conn.PeerIp();
    info.PeerPort = ctx->conn.PeerPort();
    info.SocketConnected = ctx->conn.Connected();
    info.Connected = link.Connected();
    info.DataTransfer =
        (link.flag.Bits() & (1 << static_cast<int>(TBit104Subj::bsb_STARTDT_Ok))) != 0;
    info.Flags = link.flag.ToStr();
    info.BytesReceived = ctx->bytes_received.load();
    for (const TArmClient& c : clients)
      if (c.IP == info.PeerIp) info.Client = c.Name + ": " + c.IP;
    out.push_back(std::move(info));
  }
  std::sort(out.begin(), out.end(),
            [](const LinkInfo& a, const LinkInfo& b) { return a.Link < b.Link; });
  return out;
}

std::vector<ClientInfo> Clients() {
  std::vector<ClientInfo> out;
  const Station* st = g_station.load();
  if (st == nullptr) return out;
  for (const TArmClient& c : st->Server->Clients.Snapshot())
    out.push_back({c.Name, c.IP, c.Active});
  return out;
}

bool StationExists() {
  return g_station.load() != nullptr;
}

std::vector<std::string> LinkFlags() {
  std::vector<std::string> out;
  const Station* st = g_station.load();
  if (st == nullptr) return out;
  for (int32_t i = 0; i < TIecPUServ::kLinkCount; ++i)
    out.push_back(st->Server->Link(i).flag.ToStr());
  return out;
}

std::vector<PeerInfo> LiveConnections() {
  std::vector<PeerInfo> out;
  const Station* st = g_station.load();
  if (st == nullptr || !st->Listener) return out;
  // Every connection the listener holds, including those without a link.
  st->Listener->ForEachConnection([&](platform::TcpConnection& c) {
    out.push_back(PeerInfo{c.PeerIp(), c.PeerPort(), c.Connected()});
  });
  return out;
}

}  // namespace iec104
