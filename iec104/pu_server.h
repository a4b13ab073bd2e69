#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "iec104/asdu.h"
#include "iec104/link_params.h"
#include "iec104/link_transport.h"
#include "iec104/server104.h"
#include "iec104/tag_signals.h"

namespace iec104 {

// A command received and confirmed, waiting for the main loop.
struct TServerTUEntry {
  const TArmRec* Signal = nullptr;
  int32_t State = 0;
  double SetPoint = 0;
  int32_t Kind = 0;  // 0 command (State applies), 1 set-point (SetPoint applies)
};

// The text a command writes to its variable: the set-point, or the state.
std::string CommandValueText(int32_t kind, int32_t state, double set_point);

// Connection threads add, the main loop takes; commands leave in the order
// they came.
class TServerTU {
 public:
  static constexpr size_t kCapacity = 3;
  bool Add(const TArmRec* signal, int32_t state, int32_t kind, double set_point);
  std::vector<TServerTUEntry> TakeAll();
  int32_t Count() const;

 private:
  mutable std::mutex mutex_;
  std::vector<TServerTUEntry> entries_;
};

struct TArmClient {
  double Created = 0;  // OLE date of the last assignment
  std::string Name;
  std::string IP;
  bool Active = false;
  bool AllowTU = false;
};

// The known clients by peer address. A record lives while a connection from
// its address does: the last one to end frees it, so the table never fills
// up with peers long gone.
class TArmClients {
 public:
  static constexpr int32_t kCapacity = 14;
  // The record of this address (one more connection on it), or a new one;
  // -1 when the table is full.
  int32_t Acquire(const std::string& ip, const std::string& name, bool active);
  void Release(int32_t index);
  int32_t FindByIP(const std::string& ip) const;
  void SetActive(int32_t index);
  int32_t Count() const;
  std::vector<TArmClient> Snapshot() const;

 private:
  struct Slot {
    TArmClient client;
    int32_t connections = 0;
  };
  mutable std::mutex mutex_;
  std::array<Slot, kCapacity> slots_;
};

// One entry of a monitoring ASDU being collected.
struct TGroup_IEC {
  int32_t Cause = 0;
  int32_t Quality = 0;
  NameTypeIdent TypeId = NameTypeIdent::M_EMPTY;
  double Time = 0;
  const TArmRec* Signal = nullptr;
  int32_t IntValue = 0;
  double RealValue = 0;
};

// What a received command asks for, as read from its element.
struct CommandRequest {
  uint8_t signal_kind = stTS;  // the kind of signal it may act on
  int32_t state = 0;
  int32_t kind = 0;  // as TServerTUEntry::Kind
  double set_point = 0;
  bool select = false;
  bool defined_state = true;  // false for a double command's state 0 or 3
  bool finite_value = true;   // false for a set-point that is no finite number
};

struct ServerOptions {
  bool TsNoTime = false;   // spontaneous single and double points without time
  bool TitNoTime = false;  // spontaneous measured values without time
};

// The controlled-station server: 14 links, the per-signal send masks, the
// command buffer and the client table.
class TIecPUServ {
 public:
  static constexpr int32_t kLinkCount = 14;
  static constexpr uint32_t kAllLinks = 0xFFFF;

  TIecPUServ(const TPrmn& prm, const TArmSignals& signals, const TTagSignalList& points,
             ServerOptions options);

  // Attaches the connection to the first free link; its index, or -1.
  int32_t ConnectSocket(int32_t client, LinkTransport* conn, const std::string& peer_ip,
                        int peer_port);
  // The client record of the link the connection had, or -1.
  int32_t DisconnectSocket(LinkTransport* conn);
  int32_t LinkOf(const LinkTransport* conn) const;
  // Passes received bytes through the connection's link and acts on them;
  // false when no link with a client took them.
  bool Receive(LinkTransport* conn, std::span<const uint8_t> bytes);
  void RaspakAPDU(int32_t link);
  void PrepareOpros(int32_t link);
  void SetChanged(int32_t signal_index);
  // Whether the link may owe points (a cheap test before the full pass).
  bool Owes(int32_t link) const;
  // Collects what the link owes and queues it; true when an ASDU was queued.
  bool SendNewTsTitClient_pvv(int32_t link, int32_t cause);
  std::optional<TIEC_ASDUt> IecFormMasterCommand1(std::span<const TGroup_IEC> group,
                                                  NameTypeIdent type_id, const TPrmn& prm) const;

  T104Server& Link(int32_t i) { return *links_[static_cast<size_t>(i)]; }
  const T104Server& Link(int32_t i) const { return *links_[static_cast<size_t>(i)]; }
  int32_t LinkClient(int32_t i) const { return link_client_[static_cast<size_t>(i)].load(); }
  int32_t nSignal() const { return static_cast<int32_t>(ChangedMask.size()); }

  TServerTU ServerTU;
  TArmClients Clients;
  std::vector<std::atomic<uint32_t>> ChangedMask;
  std::vector<std::atomic<uint32_t>> OprosMask;

 private:
  void ActOnAsdu(int32_t link, const TIEC_ASDUt& asdu);
  void Command(int32_t link, const TIEC_ASDUt& asdu, const CommandRequest& request);
  void Mirror(int32_t link, const TIEC_ASDUt& asdu, uint32_t cot, const TServerTUEntry* to_store);
  // The steps of SendNewTsTitClient_pvv: a pass over one kind of point, a
  // point owed to the link into the group, a full group out as one ASDU.
  struct SendRun;
  void SendPass(SendRun& run, int pass);
  bool CollectPoint(SendRun& run, const TTagSignal& point, const TArmRec& rec, int pass);
  void FlushGroup(SendRun& run) const;

  const TArmSignals& signals_;
  const TTagSignalList& points_;
  const ServerOptions options_;
  std::array<std::unique_ptr<T104Server>, kLinkCount> links_;
  std::array<std::atomic<int32_t>, kLinkCount> link_client_;
  // Attaching and detaching, among the connection threads.
  mutable std::mutex attach_mutex_;
  // One bit per link: the link may owe points (set before a mask bit is
  // looked at, cleared by the link before its pass).
  std::atomic<uint32_t> pending_{0};
};

}  // namespace iec104
