/*
 * Runs the controlled station's links. Each link is bound to one connection and one client-table
 * slot, and its received APDUs are unpacked under the link's ReceiveLock and acted on. Commands
 * are checked and answered by a mirrored ASDU in the link's send queue, and an executed command is
 * stored in ServerTU together with its confirmation, for the main loop to take. Outgoing data
 * rests on ChangedMask and OprosMask, one word per signal with one bit per link, and on pending_,
 * which marks the links that are owed data. SendNewTsTitClient_pvv walks the points in three
 * passes and packs what a link is owed into ASDUs.
 */
#include "iec104/pu_server.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <random>

#include "core/values.h"
#include "iec104/cp56_time.h"
#include "iec104/mess_buff.h"
#include "platform/clock.h"
#include "platform/cp1251.h"
#include "platform/number_text.h"

namespace iec104 {

namespace {

// The cause octet: the cause in its low six bits, then the negative and the
// test bit.
constexpr uint32_t kCauseField = 0x3F;
constexpr uint32_t kNegativeBit = 0x40;
constexpr uint32_t kTestBit = 0x80;
constexpr uint32_t kCauseActivation = 6;
constexpr uint32_t kCauseActivationCon = 7;
constexpr uint32_t kCauseDeactivation = 8;
constexpr uint32_t kCauseDeactivationCon = 9;
constexpr uint32_t kCauseUnknownCause = 45;
constexpr uint32_t kCauseUnknownObject = 47;
// A double command with an undefined state (0 or 3) is mirrored with cause
// 45, without the negative bit.
constexpr uint32_t kCauseUndefinedDoubleState = kCauseUnknownCause;
constexpr int32_t kCauseInterrogated = 20;
constexpr int32_t kCauseSpontaneous = 3;
constexpr uint8_t kSelectBit = 0x80;
constexpr uint8_t kSingleStateBit = 0x01;
// Double command states; 0 and 3 are undefined and never act.
constexpr uint8_t kDcsOff = 1, kDcsOn = 2;
// The quality masks clear the state bits so the value can be ORed in: quality 0x80 with single
// state 1 gives 0x81, and with double state 2 (mask 0xFC) gives 0x82.
constexpr uint8_t kSingleQualityMask = 0xFE;
constexpr uint8_t kDoubleQualityMask = 0xFC;
constexpr size_t kObjectAddressBytes = 3;
constexpr size_t kSetPointValueBytes = 4;
constexpr size_t kCp56Bytes = 7;
constexpr int32_t kGroupDiscrete = 15;
constexpr int32_t kGroupMeasured = 7;

constexpr int32_t kCommandState = 0;     // TServerTUEntry::Kind: the state applies
constexpr int32_t kCommandSetPoint = 1;  // the set-point applies

// One bit per link in the mask words: link 3 gives 8.
uint32_t Bit(int32_t link) {
  return uint32_t{1} << link;
}

// Three octets, low first: 0x010203 gives 03 02 01.
void AppendAddress(std::vector<uint8_t>& out, int32_t ioa) {
  for (size_t i = 0; i < kObjectAddressBytes; ++i)
    out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(ioa) >> (8 * i)));
}

// The value is narrowed to float, and its bits go out low octet first whatever the host byte
// order.
void AppendFloat(std::vector<uint8_t>& out, double value) {
  const float f = static_cast<float>(value);
  uint32_t bits = 0;
  std::memcpy(&bits, &f, sizeof bits);
  for (size_t i = 0; i < kSetPointValueBytes; ++i)
    out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

// Every connection shares the generator, hence the lock. Names run from Name0 to Name1499 and can
// repeat.
std::string RandomClientName() {
  static std::mutex mutex;
  static std::minstd_rand generator{std::random_device{}()};
  constexpr int kNameNumbers = 1500;
  std::lock_guard lock(mutex);
  return "Name" + std::to_string(generator() % kNameNumbers);
}

// max is the most objects one ASDU of the pass holds.
struct PassTypes {
  int32_t max;
  NameTypeIdent with_time;
  NameTypeIdent without_time;
};

// Single points, then double points, then measured values: each pass sends
// one kind of point.
constexpr int kPassSingle = 0;
constexpr int kPassDouble = 1;
constexpr int kPassMeasured = 2;
constexpr int kPassCount = 3;
constexpr PassTypes kPasses[kPassCount] = {
    {kGroupDiscrete, NameTypeIdent::M_SP_TB, NameTypeIdent::M_SP_NA},
    {kGroupDiscrete, NameTypeIdent::M_DP_TB, NameTypeIdent::M_DP_NA},
    {kGroupMeasured, NameTypeIdent::M_ME_TF, NameTypeIdent::M_ME_NC},
};

// A TS point of IEC type 0 or 1 goes into the single pass, and type 2 and up into the double pass.
// Only TIT records go into the measured pass; any other kind goes into none.
bool InPass(int pass, const TArmRec& rec, int32_t iec_type) {
  switch (pass) {
    case kPassSingle:
      return rec.Kind == stTS && iec_type <= 1;
    case kPassDouble:
      return rec.Kind == stTS && iec_type >= 2;
    default:
      return rec.Kind == stTIT;
  }
}

}  // namespace

// ---- Command buffer

std::string CommandValueText(int32_t kind, int32_t state, double set_point) {
  // The value as the service would write it: a set-point as number text, a state as an integer.
  return kind == kCommandSetPoint ? platform::FormatNumber(set_point) : std::to_string(state);
}

bool TServerTU::Add(const TArmRec* signal, int32_t state, int32_t kind, double set_point) {
  std::lock_guard lock(mutex_);
  // A full buffer refuses the entry, and Mirror then queues no confirmation.
  if (entries_.size() >= kCapacity) return false;
  entries_.push_back({signal, state, set_point, kind});
  return true;
}

std::vector<TServerTUEntry> TServerTU::TakeAll() {
  std::lock_guard lock(mutex_);
  std::vector<TServerTUEntry> out;
  // Swapping under the lock hands over every entry in arrival order and leaves the buffer empty,
  // so the caller works without the lock.
  out.swap(entries_);
  return out;
}

int32_t TServerTU::Count() const {
  std::lock_guard lock(mutex_);
  return static_cast<int32_t>(entries_.size());
}

// ---- Client table

int32_t TArmClients::Acquire(const std::string& ip, const std::string& name, bool active) {
  // Connections from one IP share a slot, counted in connections. Otherwise the first slot with no
  // connection is filled anew, with a random name when none is given. Returns -1 when every slot
  // is in use.
  std::lock_guard lock(mutex_);
  int32_t free = -1;
  for (int32_t i = 0; i < kCapacity; ++i) {
    Slot& s = slots_[static_cast<size_t>(i)];
    if (s.connections > 0 && s.client.IP == ip) {
      ++s.connections;
      return i;
    }
    if (s.connections == 0 && free < 0) free = i;
  }
  if (free < 0) return -1;
  Slot& s = slots_[static_cast<size_t>(free)];
  s.client = {platform::ToOleDate(platform::LocalNow()), name.empty() ? RandomClientName() : name,
              ip, active, false};
  s.connections = 1;
  return free;
}

void TArmClients::Release(int32_t index) {
  // A slot is free again once its count reaches 0; its record stays until Acquire reuses it.
  if (index < 0 || index >= kCapacity) return;
  std::lock_guard lock(mutex_);
  Slot& s = slots_[static_cast<size_t>(index)];
  if (s.connections > 0) --s.connections;
}

int32_t TArmClients::FindByIP(const std::string& ip) const {
  std::lock_guard lock(mutex_);
  for (int32_t i = 0; i < kCapacity; ++i) {
    const Slot& s = slots_[static_cast<size_t>(i)];
    if (s.connections > 0 && s.client.IP == ip) return i;
  }
  return -1;
}

void TArmClients::SetActive(int32_t index) {
  if (index < 0 || index >= kCapacity) return;
  std::lock_guard lock(mutex_);
  slots_[static_cast<size_t>(index)].client.Active = true;
}

int32_t TArmClients::Count() const {
  std::lock_guard lock(mutex_);
  // Counts the slots in use, not the connections.
  int32_t n = 0;
  for (const Slot& s : slots_) n += s.connections > 0 ? 1 : 0;
  return n;
}

std::vector<TArmClient> TArmClients::Snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<TArmClient> out;
  for (const Slot& s : slots_)
    if (s.connections > 0) out.push_back(s.client);
  return out;
}

// ---- Server

TIecPUServ::TIecPUServ(const TPrmn& prm, const TArmSignals& signals, const TTagSignalList& points,
                       ServerOptions options)
    : ChangedMask(static_cast<size_t>(signals.Count())),
      OprosMask(static_cast<size_t>(signals.Count())),
      signals_(signals),
      points_(points),
      options_(options) {
  // Every link gets its own T104Server built from prm.
  for (auto& link : links_) link = std::make_unique<T104Server>(prm);
  // -1 means the link has no client slot.
  for (auto& c : link_client_) c.store(-1);
}

int32_t TIecPUServ::ConnectSocket(int32_t client, LinkTransport* conn, const std::string& peer_ip,
                                  int peer_port) {
  if (conn == nullptr) return -1;
  // The lock keeps two connections from taking the same free link.
  std::lock_guard lock(attach_mutex_);
  for (int32_t i = 0; i < kLinkCount; ++i) {
    T104Server& link = Link(i);
    if (link.socketRemote() != nullptr) continue;
    link.AttachSocket(conn, peer_ip, peer_port);
    link.DoOnConnect();
    link.MarkAttached();
    // The client is stored last; Receive drops bytes while a link has no client.
    link_client_[static_cast<size_t>(i)].store(client);
    // A link that missed changes while it was free sends them to its new
    // client once data transfer starts.
    pending_.fetch_or(Bit(i));
    return i;
  }
  return -1;
}

int32_t TIecPUServ::DisconnectSocket(LinkTransport* conn) {
  std::lock_guard lock(attach_mutex_);
  for (int32_t i = 0; i < kLinkCount; ++i) {
    T104Server& link = Link(i);
    // A null connection matches no link.
    if (conn == nullptr || link.socketRemote() != conn) continue;
    link.DetachSocket();
    // The link's own processing acts on this flag; the socket is already detached.
    link.flag.Set(TBit104Subj::bsb_CallDoDisconnect);
    // exchange hands the slot index back once, for the caller to release, and marks the link as
    // having no client.
    return link_client_[static_cast<size_t>(i)].exchange(-1);
  }
  return -1;
}

int32_t TIecPUServ::LinkOf(const LinkTransport* conn) const {
  for (int32_t i = 0; i < kLinkCount; ++i)
    if (conn != nullptr && Link(i).socketRemote() == conn) return i;
  return -1;
}

bool TIecPUServ::Receive(LinkTransport* conn, std::span<const uint8_t> bytes) {
  const int32_t i = LinkOf(conn);
  if (i < 0) return false;
  const int32_t client = LinkClient(i);
  if (client < 0) return false;  // no client record: the bytes are dropped
  // Any received bytes mark the client active.
  Clients.SetActive(client);
  T104Server& link = Link(i);
  // ReceiveLock lets one thread at a time receive and unpack for this link.
  std::lock_guard lock(link.ReceiveLock);
  bool taken = true;
  try {
    link.ReceiveData(bytes);
    RaspakAPDU(i);
  } catch (const std::exception&) {
    // On an exception the taken APDUs are dropped and false is returned; CloseIfMalformed runs in
    // either case.
    link.r_APDUBuf.Shift(false);
    taken = false;
  }
  link.CloseIfMalformed();
  return taken;
}

void TIecPUServ::RaspakAPDU(int32_t i) {
  T104Server& link = Link(i);
  // Next gives each waiting APDU once, and Shift then drops them all, so none is acted on again.
  while (const T104APDU* apdu = link.r_APDUBuf.Next()) {
    if (std::optional<TIEC_ASDUt> asdu = link.RaspakAPDU(*apdu)) ActOnAsdu(i, *asdu);
  }
  link.r_APDUBuf.Shift(false);
}

void TIecPUServ::ActOnAsdu(int32_t link, const TIEC_ASDUt& asdu) {
  if (asdu.TypeIdent == nullptr) return;  // not in the type table
  // Only the first object is read, since a command acts on one object.
  const std::span<const uint8_t> e = asdu.Element(0);
  switch (asdu.TypeIdent->Name) {
    case NameTypeIdent::C_SC_NA: {
      if (e.empty()) return;
      Command(link, asdu,
              {stTS, e[0] & kSingleStateBit, kCommandState, 0, (e[0] & kSelectBit) != 0});
      break;
    }
    case NameTypeIdent::C_DC_NA: {
      if (e.empty()) return;
      // Only 1 (off) and 2 (on) are defined; the state is 1 for on and 0 for off.
      const uint8_t dcs = e[0] & kDoubleStateMask;
      Command(link, asdu,
              {stTS, dcs == kDcsOn ? 1 : 0, kCommandState, 0, (e[0] & kSelectBit) != 0,
               dcs == kDcsOff || dcs == kDcsOn});
      break;
    }
    case NameTypeIdent::C_SE_NC: {
      // The four value octets and the qualifier octet are needed.
      if (e.size() < kSetPointValueBytes + 1) return;
      uint32_t bits = 0;
      // A little-endian float: 00 00 80 3F gives 1.0.
      for (size_t k = 0; k < kSetPointValueBytes; ++k) bits |= uint32_t{e[k]} << (8 * k);
      float value = 0;
      std::memcpy(&value, &bits, sizeof value);
      Command(link, asdu,
              {stTIT, 0, kCommandSetPoint, static_cast<double>(value),
               (e[kSetPointValueBytes] & kSelectBit) != 0, true, std::isfinite(value)});
      break;
    }
    case NameTypeIdent::C_IC_NA:
      // The answer is the points with cause 20; the command itself gets
      // neither a confirmation nor a termination.
      PrepareOpros(link);
      break;
    default:
      AddMessage(0, "нет обработки кадра "_w + asdu.TypeIdent->Text);
      break;
  }
}

// A command acts only when it says so: an activation, not a test, on a
// signal of its own kind. Every other command is mirrored and changes
// nothing; a mirror keeps the test bit of what it answers.
void TIecPUServ::Command(int32_t link, const TIEC_ASDUt& asdu, const CommandRequest& request) {
  // Example: COT 0x86 is a test activation, with test 0x80 and cause 6.
  const uint32_t test = asdu.COT & kTestBit;
  // The negative bit stays in the cause, so a negative activation such as 0x46 fails the check and
  // is answered with 45 and the negative bit.
  const uint32_t cause = asdu.COT & (kCauseField | kNegativeBit);
  if (cause != kCauseActivation && cause != kCauseDeactivation) {
    Mirror(link, asdu, kCauseUnknownCause | kNegativeBit | test, nullptr);
    return;
  }
  if (!request.defined_state) {
    Mirror(link, asdu, kCauseUndefinedDoubleState | test, nullptr);
    return;
  }
  const TArmRec* signal =
      signals_.FindByTU(static_cast<int32_t>(asdu.CommonAddress), static_cast<int32_t>(asdu.IOA));
  // An unknown object, one without TU or one of the other kind gets cause 47 with the negative
  // bit.
  if (signal == nullptr || !signal->HasTU() || signal->Kind != request.signal_kind) {
    Mirror(link, asdu, kCauseUnknownObject | kNegativeBit | test, nullptr);
    return;
  }
  if (cause == kCauseDeactivation) {
    // Nothing is waiting to be broken off: a selection is not kept.
    Mirror(link, asdu, kCauseDeactivationCon | test, nullptr);
    return;
  }
  // A command whose value the service would not apply (a set-point that is
  // no number, one the variable's device register, formula or outputs
  // cannot take) cannot be carried out: refused like any command the
  // station will not execute, selected or executed, and nothing is stored.
  // The check comes before the confirmation because the main loop applies
  // the command only after it.
  if (!request.finite_value ||
      core::WriteWouldBeRefused(signal->Name,
                                CommandValueText(request.kind, request.state, request.set_point))) {
    Mirror(link, asdu, kCauseActivationCon | kNegativeBit | test, nullptr);
    return;
  }
  // A selection or a test gets a positive confirmation and stores nothing.
  if (request.select || test != 0) {
    Mirror(link, asdu, kCauseActivationCon | test, nullptr);
    return;
  }
  const TServerTUEntry entry{signal, request.state, request.set_point, request.kind};
  // test is 0 here, so the confirmation is plain cause 7.
  Mirror(link, asdu, kCauseActivationCon, &entry);
}

// An executed command is stored only together with its confirmation: a
// master that gets no confirmation repeats the command, and the equipment
// must not then be operated twice.
void TIecPUServ::Mirror(int32_t i, const TIEC_ASDUt& asdu, uint32_t cot,
                        const TServerTUEntry* to_store) {
  T104Server& link = Link(i);
  TIEC_ASDUt mirror = asdu;
  // Decoded Data starts with the first object address, which the built ASDU carries in IOA;
  // without this drop the address would be written twice.
  mirror.DropFirstAddress();
  mirror.COT = cot;
  T104APDU apdu;
  try {
    apdu = T104APDU::CreateFromASDU(mirror);
  } catch (const AsduError&) {
    // If framing throws AsduError, nothing is answered.
    return;
  }
  // With a full send queue nothing is answered and nothing is stored.
  if (link.s_APDUBuf.IsFull()) return;
  // The command is stored before its confirmation is queued; when ServerTU is full, neither
  // happens.
  if (to_store != nullptr &&
      !ServerTU.Add(to_store->Signal, to_store->State, to_store->Kind, to_store->SetPoint))
    return;
  link.s_APDUBuf.Add(apdu);
}

void TIecPUServ::PrepareOpros(int32_t link) {
  // Every signal becomes owed to this link as an interrogation answer.
  for (auto& entry : OprosMask) entry.fetch_or(Bit(link));
  pending_.fetch_or(Bit(link));
}

void TIecPUServ::SetChanged(int32_t signal_index) {
  if (signal_index < 0 || signal_index >= nSignal()) return;
  // A store, not an OR: every link's bit is set, whatever was owed before.
  ChangedMask[static_cast<size_t>(signal_index)].store(kAllLinks);
  pending_.fetch_or(kAllLinks);
}

bool TIecPUServ::Owes(int32_t link) const {
  return (pending_.load() & Bit(link)) != 0;
}

std::optional<TIEC_ASDUt> TIecPUServ::IecFormMasterCommand1(std::span<const TGroup_IEC> group,
                                                            NameTypeIdent type_id,
                                                            const TPrmn& prm) const {
  const TTypeIdent* t = TypeIdentList().FindByName(type_id);
  if (t == nullptr || group.empty()) return std::nullopt;
  std::vector<uint8_t> data;
  for (const TGroup_IEC& g : group) {
    // Each object gets its 3-octet address, then its element, then its time tag.
    AppendAddress(data, g.Signal->Ioa);
    switch (type_id) {
      case NameTypeIdent::M_SP_NA:
      case NameTypeIdent::M_SP_TB:
        data.push_back(static_cast<uint8_t>((g.Quality & kSingleQualityMask) |
                                            (g.IntValue & kSingleStateBit)));
        break;
      case NameTypeIdent::M_DP_NA:
      case NameTypeIdent::M_DP_TB:
        data.push_back(static_cast<uint8_t>((g.Quality & kDoubleQualityMask) |
                                            (g.IntValue & kDoubleStateMask)));
        break;
      case NameTypeIdent::M_ME_NC:
      case NameTypeIdent::M_ME_TF:
        AppendFloat(data, g.RealValue);
        data.push_back(static_cast<uint8_t>(g.Quality));
        break;
      default:
        AddMessage(0, "IecFormMasterCommand1() "_w + "Нет упаковки команды:"_w + t->Text);
        return std::nullopt;
    }
    // Time tags go only on types whose time is 7 octets, taken from the value's OLE date.
    if (t->TimeLen == static_cast<int32_t>(kCp56Bytes)) {
      Cp56Time cp{};
      DateTimeToCP56(cp, platform::FromOleDate(g.Time));
      data.insert(data.end(), cp.begin(), cp.end());
    }
  }
  const TArmRec& first = *group.front().Signal;
  // A group whose first signal has common address 0 or object address 0 is not sent.
  if (first.CommonAddress == 0 || first.Ioa == 0) return std::nullopt;
  // The first address travels in IOA, so it is cut from the data. VSQ is the object count without
  // the sequence bit, so every later object keeps its own address.
  data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(kObjectAddressBytes));
  return TIEC_ASDUt::CreateNew(t->Code, static_cast<uint32_t>(group.size()),
                               static_cast<uint32_t>(group.front().Cause),
                               static_cast<uint32_t>(first.CommonAddress),
                               static_cast<uint32_t>(first.Ioa), data.size(), data, prm);
}

// What one run over the points has done for its link so far.
struct TIecPUServ::SendRun {
  T104Server& link;
  uint32_t bit;
  std::vector<TGroup_IEC> group;
  bool buff_ok = true;
  bool sent = false;
  bool changed_left = false;  // sent for the interrogation, still owed as a change
};

bool TIecPUServ::SendNewTsTitClient_pvv(int32_t s, int32_t /*cause*/) {
  SendRun run{Link(s), Bit(s), {}};
  // The pending bit is cleared before the run, so a change made during the run sets it again and
  // is still owed.
  pending_.fetch_and(~run.bit);
  try {
    run.group.reserve(kGroupDiscrete);
    for (int pass = 0; pass < kPassCount; ++pass) SendPass(run, pass);
  } catch (const std::exception&) {
    // Any exception ends the run as a failed one.
    run.buff_ok = false;
  }
  // A failed run, or one that left changes owed, keeps the link marked as owed.
  if (!run.buff_ok || run.changed_left) pending_.fetch_or(run.bit);
  // ConnectService is called only when something was sent.
  if (run.sent) run.link.ConnectService();
  return run.sent;
}

void TIecPUServ::SendPass(SendRun& run, int pass) {
  // Each pass starts its own group, because each pass uses other type ids.
  run.group.clear();
  for (int32_t p = 0; p < points_.Count() && run.buff_ok; ++p) {
    const TTagSignal* point = points_.Items(p);
    const TArmRec* rec = signals_.Item(point->SignalIndex);
    if (rec == nullptr || !InPass(pass, *rec, point->IecType.load())) continue;
    if (!CollectPoint(run, *point, *rec, pass)) break;
  }
  // The rest of the pass goes out only while the link is connected and data transfer has started;
  // otherwise the rest is dropped.
  if (run.link.Connected() && run.link.StartDT()) {
    FlushGroup(run);
  } else {
    run.group.clear();
  }
}

bool TIecPUServ::CollectPoint(SendRun& run, const TTagSignal& point, const TArmRec& rec, int pass) {
  auto& changed = ChangedMask[static_cast<size_t>(point.SignalIndex)];
  auto& opros = OprosMask[static_cast<size_t>(point.SignalIndex)];
  // Points that this link is owed nothing for are skipped.
  if (((changed.load() | opros.load()) & run.bit) == 0) return true;
  // When the link cannot send, the run stops here before any bit is cleared.
  if (!run.link.Connected() || !run.link.StartDT() || run.link.s_APDUBuf.IsFull()) {
    run.buff_ok = false;  // keeps every bit for when the link can send
    return false;
  }
  const PassTypes& types = kPasses[static_cast<size_t>(pass)];
  const TPointValue v = point.GetValue();
  TGroup_IEC g;
  // An interrogation comes first, with cause 20 and the type without time. A change that is also
  // owed stays set and makes the run mark the link as owed again.
  if ((opros.load() & run.bit) != 0) {
    g.Cause = kCauseInterrogated;
    g.TypeId = types.without_time;
    opros.fetch_and(~run.bit);
    if ((changed.load() & run.bit) != 0) run.changed_left = true;
  } else {
    // A change is spontaneous, cause 3, with or without a time tag as the options say.
    const bool no_time = pass == kPassMeasured ? options_.TitNoTime : options_.TsNoTime;
    g.Cause = kCauseSpontaneous;
    g.TypeId = no_time ? types.without_time : types.with_time;
    changed.fetch_and(~run.bit);
  }
  g.Quality = v.Quality;
  // A value without its own time is stamped with the current local time.
  g.Time = v.HasTime ? v.Time : platform::ToOleDate(platform::LocalNow());
  g.Signal = &rec;
  g.IntValue = v.IntValue;
  g.RealValue = v.RealValue;
  run.group.push_back(g);
  // A full group goes out at once: 15 discrete or 7 measured objects.
  if (static_cast<int32_t>(run.group.size()) >= types.max) FlushGroup(run);
  return true;
}

void TIecPUServ::FlushGroup(SendRun& run) const {
  if (run.group.empty()) return;
  std::optional<TIEC_ASDUt> asdu =
      IecFormMasterCommand1(run.group, run.group.front().TypeId, run.link.prm);
  // The group is cleared whether or not it could be sent.
  run.group.clear();
  // A group that cannot be built or queued marks the run failed, which stops the remaining points.
  if (asdu && run.link.AddASDU(*asdu)) {
    run.sent = true;
  } else {
    run.buff_ok = false;
  }
}

}  // namespace iec104
