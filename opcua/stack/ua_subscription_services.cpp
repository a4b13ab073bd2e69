// Subscriptions, monitored items, Publish and Republish.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "opcua/stack/ua_channel.h"
#include "opcua/stack/ua_messages.h"
#include "opcua/stack/ua_session.h"
#include "opcua/stack/ua_status.h"

namespace opcua {
namespace {

// The range a requested publishing interval is brought into: 50 ms to one hour.
constexpr double kMinPublishingIntervalMs = 50;
constexpr double kMaxPublishingIntervalMs = 3600000;
// The range a requested keep-alive count is clamped into.
constexpr uint32_t kMinKeepAliveCount = 1;
constexpr uint32_t kMaxKeepAliveCount = 10000;
// The per-session cap on subscriptions, checked in CreateSubscription before the server-wide
// budget is taken.
constexpr size_t kMaxSubscriptionsPerSession = 50;
constexpr size_t kMaxItemsPerSubscription = 100000;
// How many Publish requests a session may have waiting; one more fails with
// BadTooManyPublishRequests, after its acknowledgements were applied.
constexpr size_t kMaxPendingPublishes = 20;
// How many sent notification messages each subscription keeps for Republish; beyond this the
// lowest sequence number is dropped.
constexpr size_t kMaxRetransmitMessages = 20;
// Used both when the client asks for 0 and as the cap on any larger request.
constexpr uint32_t kDefaultMaxNotifications = 20000;
constexpr int32_t kModeDisabled = 0;
constexpr int32_t kModeReporting = 2;
// Passed to ReadOperationCount as min_element_size for one item to create.
constexpr size_t kMinItemCreate = 2 + 4 + 4 + 6 + 4 + 4 + 8 + 3 + 4 + 1;
constexpr size_t kMinItemModify = 4 + 4 + 8 + 3 + 4 + 1;

// One counter serves every session and channel, so a subscription id is unique across the server
// until it wraps; TransferSubscriptions relies on this when it searches all sessions for an id.
std::atomic<uint32_t> g_next_subscription{1};

// The negated test also catches NaN, which a plain less-than test would let through. NaN or 10
// gives 50, 7200000 gives 3600000, and 250 stays 250.
double RevisedInterval(double requested) {
  if (!(requested >= kMinPublishingIntervalMs)) return kMinPublishingIntervalMs;
  return std::min(requested, kMaxPublishingIntervalMs);
}

void Revise(Subscription& sub, double interval, uint32_t lifetime, uint32_t keep_alive,
            uint32_t max_notifications) {
  sub.interval_ms = RevisedInterval(interval);
  // A keep-alive count of 0 becomes 1; the lifetime is then raised to three times it. For example,
  // lifetime 2 with keep-alive 5 gives lifetime 15, and the interval is revised the same way (0
  // gives 50).
  sub.max_keep_alive = std::clamp(keep_alive, kMinKeepAliveCount, kMaxKeepAliveCount);
  // The lifetime is at least three keep-alive periods.
  sub.lifetime = std::max(lifetime, sub.max_keep_alive * 3);
  // 0 and 50000 both give 20000, and 100 stays 100.
  sub.max_notifications = max_notifications == 0
                              ? kDefaultMaxNotifications
                              : std::min(max_notifications, kDefaultMaxNotifications);
}

// Trigger values outside 0 to 2 make a data-change filter invalid.
constexpr int32_t kLastTrigger = 2;  // StatusValueTimestamp
constexpr uint32_t kDeadbandNone = 0;
// Deadband types above 2 make a data-change filter invalid.
constexpr uint32_t kLastDeadbandType = 2;  // Percent
// The built-in number types (SByte to Double) and the abstract Number,
// Integer and UInteger.
constexpr uint32_t kFirstNumberType = 2;
constexpr uint32_t kLastNumberType = 11;
constexpr uint32_t kNumberType = 26;
constexpr uint32_t kUIntegerType = 28;

bool IsEventFilter(const ExtensionObject& filter) {
  return filter.type == NodeId::Numeric(0, msg::kEventFilter);
}

// Only numeric ids in namespace 0 count: 2 to 11 and 26 to 28 inclusive, so 27 is a number type
// while 12 and 25 are not.
bool IsNumberType(const NodeId& type) {
  if (type.ns != 0 || type.kind != NodeId::Kind::kNumeric) return false;
  return (type.numeric >= kFirstNumberType && type.numeric <= kLastNumberType) ||
         (type.numeric >= kNumberType && type.numeric <= kUIntegerType);
}

// Good for no filter and for a data-change filter without a deadband: every
// change of a value or its status is reported, which each trigger asks for
// at least. A deadband is refused rather than accepted and ignored: where it
// could apply (a number's value) the server does not offer it; elsewhere it
// cannot apply. A filter of any other kind is not offered either.
uint32_t FilterStatus(const ExtensionObject& filter, const Node& node, uint32_t attribute) {
  // An empty ExtensionObject, with no body and a null type, means no filter.
  if (filter.encoding == ExtensionObject::kNoBody && filter.type.IsNull()) return kGood;
  // An event filter is refused outright, before any body is decoded.
  if (IsEventFilter(filter)) return kBadFilterNotAllowed;
  if (filter.type != NodeId::Numeric(0, msg::kDataChangeFilter))
    return kBadMonitoredItemFilterUnsupported;
  int32_t trigger = 0;
  uint32_t deadband_type = 0;
  // The three fields are decoded first, so a body too short for them is invalid whatever its
  // encoding says.
  try {
    Reader r(filter.body);
    trigger = r.Int32();
    deadband_type = r.UInt32();
    r.Double();  // deadband value
  } catch (const DecodeError&) {
    return kBadMonitoredItemFilterInvalid;
  }
  // A body that is not binary is invalid even when its bytes happened to decode.
  if (filter.encoding != ExtensionObject::kBinaryBody || trigger < 0 || trigger > kLastTrigger ||
      deadband_type > kLastDeadbandType)
    return kBadMonitoredItemFilterInvalid;
  // With no deadband, any valid trigger is accepted.
  if (deadband_type == kDeadbandNone) return kGood;
  // For example, an absolute deadband on a String Value gives BadFilterNotAllowed, and on a Double
  // Value BadMonitoredItemFilterUnsupported.
  if (attribute != attr::kValue || !IsNumberType(node.data_type)) return kBadFilterNotAllowed;
  return kBadMonitoredItemFilterUnsupported;
}

// Throws, so the whole service fails with a ServiceFault when the id is not one of this session's;
// another session's subscription is never found here.
Subscription& FindSubscription(Session& s, uint32_t id) {
  const auto it = s.subscriptions.find(id);
  if (it == s.subscriptions.end()) throw ServiceError(kBadSubscriptionIdInvalid);
  return it->second;
}

// The response type as a namespace-0 NodeId, then a Good response header; per-operation statuses
// follow it where a service has them.
std::string Header(uint32_t type, uint32_t handle, int64_t now) {
  Writer w;
  w.WriteNodeId(NodeId::Numeric(0, type));
  WriteResponseHeader(w, handle, kGood, now);
  return w.Take();
}

// The results array is followed by a zero-length array.
std::string StatusResults(uint32_t type, uint32_t handle, int64_t now,
                          const std::vector<uint32_t>& results) {
  Writer w;
  w.Raw(Header(type, handle, now));
  w.Int32(static_cast<int32_t>(results.size()));
  for (uint32_t r : results) w.StatusCode(r);
  w.Int32(0);
  return w.Take();
}

// Whether the subscription's publishing cycle has come; if so the next one
// is set. Late cycles are not caught up one by one.
bool StartCycle(Subscription& sub, const Now& now) {
  // For example, with a 100 ms interval and next_ms at 1000: at 1000 next_ms becomes 1100. If the
  // tick comes late at 1350 instead, next_ms becomes max(1100, 1350) = 1350, so the next tick runs
  // another cycle and sets 1450.
  if (now.mono_ms < sub.next_ms) return false;
  sub.next_ms = std::max(sub.next_ms + static_cast<int64_t>(sub.interval_ms), now.mono_ms);
  return true;
}

// The data changes of one publishing cycle.
struct Notifications {
  // Each entry is a client handle then a DataValue, in the order of the items' map, which is by
  // item id.
  Writer items;
  uint32_t count = 0;
  bool more = false;  // changes left over beyond the subscription's limit
};

// An item's value that reads differently from what the item last reported,
// with what to remember it by.
struct ItemChange {
  DataValue value;
  uint64_t serial = 0;              // a process variable's
  std::unique_ptr<DataValue> bare;  // any other attribute's, without time stamps
};

std::optional<ItemChange> ChangeOf(const AddressSpace& space, const MonitoredItem& item,
                                   const Now& now) {
  ItemChange change;
  // A process variable counts as changed when the serial from ValueOf differs from the last one
  // reported; an item never reported always counts.
  if (item.variable_index != 0) {
    change.value = space.ValueOf(item.variable_index, &change.serial);
    if (item.reported && change.serial == item.last_serial) return std::nullopt;
    return change;
  }
  // Any other attribute (the server's clock among them) is reported
  // whenever it reads differently.
  const Node* node = space.Find(item.node);
  // A node that is gone reports nothing, and the item stays as it is.
  if (!node) return std::nullopt;
  change.value = space.ReadAttribute(*node, item.attribute, now.ua_time);
  // Comparison uses a copy with time stamps and picoseconds zeroed, so a change in time stamps
  // alone is not reported.
  change.bare = std::make_unique<DataValue>(change.value);
  change.bare->source_time = change.bare->server_time = 0;
  change.bare->source_pico = change.bare->server_pico = 0;
  if (item.reported && item.last_value && *item.last_value == *change.bare) return std::nullopt;
  return change;
}

// What ChangeOf compares against next time is stored before the time stamps are stripped for the
// client.
void Report(MonitoredItem& item, ItemChange change, Notifications& changes) {
  if (item.variable_index != 0) {
    item.last_serial = change.serial;
  } else {
    item.last_value = std::move(change.bare);
  }
  item.reported = true;
  DataValue& d = change.value;
  // timestamps 0 keeps only the source time, 1 only the server time, 2 both, and 3 neither.
  if (item.timestamps == 1 || item.timestamps == 3) d.source_time = 0;
  if (item.timestamps == 0 || item.timestamps == 3) d.server_time = 0;
  changes.items.UInt32(item.client_handle);
  changes.items.WriteDataValue(d);
  ++changes.count;
}

Notifications Sample(const AddressSpace& space, Subscription& sub, const Now& now) {
  Notifications changes;
  // A disabled subscription samples nothing, so PublishDue falls back to a keep-alive.
  if (!sub.enabled) return changes;
  for (auto& [item_id, item] : sub.items) {
    // Items in sampling or disabled mode are not read at all.
    if (item.mode != kModeReporting) continue;
    std::optional<ItemChange> change = ChangeOf(space, item, now);
    if (!change) continue;
    // The limit is checked only once another change is found, so more is set only when a changed
    // item is really left out. That item's state is not updated, so it is found again on the next
    // cycle.
    if (changes.count == sub.max_notifications) {
      changes.more = true;
      break;
    }
    Report(item, std::move(*change), changes);
  }
  return changes;
}

// A notification message, kept for Republish.
std::string DataChangeMessage(Subscription& sub, Notifications& changes, const Now& now) {
  // A data message restarts the count of empty cycles before the next keep-alive.
  sub.keep_alive_counter = 0;
  Writer change;
  change.Int32(static_cast<int32_t>(changes.count));
  change.Raw(changes.items.Bytes());
  change.Int32(0);
  Writer message;
  message.UInt32(sub.sequence);
  message.DateTime(now.ua_time);
  // Each message carries one notification data ExtensionObject.
  message.Int32(1);
  message.WriteExtensionObject({NodeId::Numeric(0, msg::kDataChangeNotification),
                                ExtensionObject::kBinaryBody, change.Take()});
  // The stored copy is what Republish sends and what PublishResponse lists as available; the
  // sequence rises by one per data message only.
  sub.retransmit[sub.sequence] = message.Bytes();
  // After the 21st message is stored, the lowest sequence number goes, so the newest 20
  // unacknowledged messages remain.
  if (sub.retransmit.size() > kMaxRetransmitMessages) sub.retransmit.erase(sub.retransmit.begin());
  ++sub.sequence;
  return message.Take();
}

// A keep-alive once enough cycles went by without changes; none before.
std::optional<std::string> KeepAliveMessage(Subscription& sub, const Now& now) {
  // With max_keep_alive 3, the first two empty cycles return nothing and the third sends and
  // resets. CreateSubscription starts the counter at the maximum, so its first empty cycle sends
  // at once.
  if (++sub.keep_alive_counter < sub.max_keep_alive) return std::nullopt;
  sub.keep_alive_counter = 0;
  // A keep-alive carries the next sequence number without using it.
  Writer message;
  message.UInt32(sub.sequence);
  message.DateTime(now.ua_time);
  message.Int32(0);
  return message.Take();
}

// The oldest waiting Publish request; every subscription of the session has
// been served by it.
PendingPublish TakePublish(Session& s, const Now& now) {
  // Callers must make sure a request waits; PublishDue checks publishes before every call.
  PendingPublish p = std::move(s.publishes.front());
  s.publishes.pop_front();
  // Taking any request restarts the lifetime count of every subscription of the session, not only
  // the one answered.
  for (auto& [id, sub] : s.subscriptions) sub.unserved_since_ms = now.mono_ms;
  return p;
}

// The body holds the subscription id, every sequence number still kept (the one just stored among
// them), the more flag, the message, the acknowledgement results, then a zero-length array.
std::string PublishResponse(const PendingPublish& p, const Subscription& sub, bool more,
                            const std::string& message, const Now& now) {
  Writer w;
  w.Raw(Header(msg::kPublishResponse, p.handle, now.ua_time));
  w.UInt32(sub.id);
  w.Int32(static_cast<int32_t>(sub.retransmit.size()));
  for (const auto& [sequence, body] : sub.retransmit) w.UInt32(sequence);
  w.Boolean(more);
  w.Raw(message);
  w.Int32(static_cast<int32_t>(p.ack_results.size()));
  for (uint32_t result : p.ack_results) w.StatusCode(result);
  w.Int32(0);
  return w.Take();
}

}  // namespace

std::string Channel::CreateSubscription(Reader& r, const Now& now, uint32_t handle, Session& s) {
  const double interval = r.Double();
  const uint32_t lifetime = r.UInt32();
  const uint32_t keep_alive = r.UInt32();
  const uint32_t max_notifications = r.UInt32();
  const bool enabled = r.Boolean();
  r.Byte();  // priority
  // The per-session cap is checked first, so a session at its cap takes no server slot. Once
  // TakeSubscription succeeds, nothing further is read from the request and the slot stays with
  // the stored subscription.
  if (s.subscriptions.size() >= kMaxSubscriptionsPerSession || !registry_->TakeSubscription())
    throw ServiceError(kBadTooManySubscriptions);
  Subscription sub;
  sub.id = g_next_subscription.fetch_add(1);
  Revise(sub, interval, lifetime, keep_alive, max_notifications);
  sub.enabled = enabled;
  // The first cycle comes one revised interval after creation, and the lifetime counts from
  // creation.
  sub.next_ms = now.mono_ms + static_cast<int64_t>(sub.interval_ms);
  sub.unserved_since_ms = now.mono_ms;
  // The first cycle without notifications already sends a keep-alive.
  sub.keep_alive_counter = sub.max_keep_alive;
  Writer w;
  w.Raw(Header(msg::kCreateSubscriptionResponse, handle, now.ua_time));
  w.UInt32(sub.id);
  w.Double(sub.interval_ms);
  w.UInt32(sub.lifetime);
  w.UInt32(sub.max_keep_alive);
  // Stored last, because sub is moved into the map after its fields were written out.
  s.subscriptions[sub.id] = std::move(sub);
  return w.Take();
}

// An unknown id fails the whole request. Revise leaves next_ms, counters and enabled alone, so a
// new interval takes effect after the cycle already scheduled.
std::string Channel::ModifySubscription(Reader& r, const Now& now, uint32_t handle, Session& s) {
  Subscription& sub = FindSubscription(s, r.UInt32());
  const double interval = r.Double();
  const uint32_t lifetime = r.UInt32();
  const uint32_t keep_alive = r.UInt32();
  const uint32_t max_notifications = r.UInt32();
  r.Byte();
  Revise(sub, interval, lifetime, keep_alive, max_notifications);
  Writer w;
  w.Raw(Header(msg::kModifySubscriptionResponse, handle, now.ua_time));
  w.Double(sub.interval_ms);
  w.UInt32(sub.lifetime);
  w.UInt32(sub.max_keep_alive);
  return w.Take();
}

std::string Channel::DeleteSubscriptions(Reader& r, const Now& now, uint32_t handle, Session& s) {
  const size_t count = ReadOperationCount(r, 4);
  std::vector<uint32_t> results;
  for (size_t i = 0; i < count; ++i) {
    // A repeated id finds nothing the second time and gets BadSubscriptionIdInvalid.
    const auto it = s.subscriptions.find(r.UInt32());
    if (it == s.subscriptions.end()) {
      results.push_back(kBadSubscriptionIdInvalid);
      continue;
    }
    // The subscription's items and its own slot go back to the server budget.
    registry_->ReleaseMonitoredItems(it->second.items.size());
    registry_->ReleaseSubscription();
    s.subscriptions.erase(it);
    results.push_back(kGood);
  }
  return StatusResults(msg::kDeleteSubscriptionsResponse, handle, now.ua_time, results);
}

std::string Channel::SetPublishingMode(Reader& r, const Now& now, uint32_t handle, Session& s) {
  const bool enabled = r.Boolean();
  const size_t count = ReadOperationCount(r, 4);
  std::vector<uint32_t> results;
  for (size_t i = 0; i < count; ++i) {
    const auto it = s.subscriptions.find(r.UInt32());
    if (it == s.subscriptions.end()) {
      results.push_back(kBadSubscriptionIdInvalid);
    } else {
      // Disabling keeps the schedule: Sample then finds nothing, so keep-alives continue.
      it->second.enabled = enabled;
      results.push_back(kGood);
    }
  }
  return StatusResults(msg::kSetPublishingModeResponse, handle, now.ua_time, results);
}

std::string Channel::CreateMonitoredItems(Reader& r, const Now& now, uint32_t handle, Session& s) {
  Subscription& sub = FindSubscription(s, r.UInt32());
  const int32_t timestamps = r.Int32();
  // The timestamps choice is checked once for the whole request; each item then gets its own
  // status.
  if (timestamps < 0 || timestamps > 3) throw ServiceError(kBadTimestampsToReturnInvalid);
  const size_t count = ReadOperationCount(r, kMinItemCreate);
  // Counted once and raised per created item, so one request cannot pass the per-session limit by
  // adding many items at once.
  size_t session_items = s.MonitoredItems();
  Writer w;
  w.Raw(Header(msg::kCreateMonitoredItemsResponse, handle, now.ua_time));
  w.Int32(static_cast<int32_t>(count));
  for (size_t i = 0; i < count; ++i) {
    MonitoredItem item;
    item.node = r.ReadNodeId();
    item.attribute = r.UInt32();
    const std::string range = r.String();
    r.ReadQualifiedName();
    item.mode = r.Int32();
    item.client_handle = r.UInt32();
    const double sampling = r.Double();
    const ExtensionObject filter = r.ReadExtensionObject();
    r.UInt32();  // queue size
    r.Boolean();
    item.timestamps = timestamps;
    // The checks below run in order and the first failure decides, e.g. an unknown node with an
    // invalid mode reports BadNodeIdUnknown. A refused item takes nothing from either budget.
    const Node* node = space_.Find(item.node);
    uint32_t status = kGood;
    if (!node) {
      status = kBadNodeIdUnknown;
    } else if (item.attribute == attr::kEventNotifier) {
      status = kBadFilterNotAllowed;  // events are not offered
    } else if (const uint32_t refused = FilterStatus(filter, *node, item.attribute);
               IsBad(refused)) {
      status = refused;
    } else if (!range.empty()) {
      // Any non-empty index range is refused.
      status = kBadIndexRangeInvalid;
    } else if (IsBad(space_.ReadAttribute(*node, item.attribute, now.ua_time).status) &&
               item.attribute != attr::kValue) {
      // A Value attribute passes even when it reads Bad now; any other attribute must read without
      // a Bad status.
      status = kBadAttributeIdInvalid;
    } else if (sub.items.size() >= kMaxItemsPerSubscription) {
      status = kBadTooManyOperations;
    } else if (item.mode < kModeDisabled || item.mode > kModeReporting) {
      status = kBadMonitoringModeInvalid;
    } else if (session_items >= registry_->MonitoredItemsPerSession() ||
               !registry_->TakeMonitoredItem()) {
      // The per-session limit is checked before the server-wide take, and the take comes last, so
      // no later check can leave a server slot held by a refused item.
      status = kBadTooManyMonitoredItems;
    }
    w.StatusCode(status);
    if (IsBad(status)) {
      // A refused item reports a zero id, zero interval and zero queue size.
      w.UInt32(0);
      w.Double(0);
      w.UInt32(0);
    } else {
      // Item ids count from 1 within each subscription.
      item.id = sub.next_item_id++;
      // Only Value items follow a process variable by its index; the others keep 0 and are read
      // through ReadAttribute.
      if (item.attribute == attr::kValue) item.variable_index = node->variable_index;
      w.UInt32(item.id);
      // The requested sampling interval is not stored, and negative values come back as 0; items
      // are read only when their subscription's cycle runs.
      w.Double(std::max(sampling, 0.0));
      w.UInt32(1);  // the latest value only
      sub.items[item.id] = std::move(item);
      ++session_items;
    }
    w.WriteExtensionObject({});
  }
  w.Int32(0);
  return w.Take();
}

std::string Channel::DeleteMonitoredItems(Reader& r, const Now& now, uint32_t handle, Session& s) {
  Subscription& sub = FindSubscription(s, r.UInt32());
  const size_t count = ReadOperationCount(r, 4);
  std::vector<uint32_t> results;
  for (size_t i = 0; i < count; ++i) {
    // Each erased item gives one slot back; an unknown or repeated id gets
    // BadMonitoredItemIdInvalid.
    const bool erased = sub.items.erase(r.UInt32()) != 0;
    if (erased) registry_->ReleaseMonitoredItems(1);
    results.push_back(erased ? kGood : kBadMonitoredItemIdInvalid);
  }
  return StatusResults(msg::kDeleteMonitoredItemsResponse, handle, now.ua_time, results);
}

std::string Channel::ModifyMonitoredItems(Reader& r, const Now& now, uint32_t handle, Session& s) {
  Subscription& sub = FindSubscription(s, r.UInt32());
  const int32_t timestamps = r.Int32();
  if (timestamps < 0 || timestamps > 3) throw ServiceError(kBadTimestampsToReturnInvalid);
  const size_t count = ReadOperationCount(r, kMinItemModify);
  Writer w;
  w.Raw(Header(msg::kModifyMonitoredItemsResponse, handle, now.ua_time));
  w.Int32(static_cast<int32_t>(count));
  for (size_t i = 0; i < count; ++i) {
    const uint32_t id = r.UInt32();
    const uint32_t client_handle = r.UInt32();
    const double sampling = r.Double();
    const ExtensionObject filter = r.ReadExtensionObject();
    r.UInt32();  // queue size
    r.Boolean();
    const auto it = sub.items.find(id);
    // The node is looked up again, so an item whose node has gone is reported as BadNodeIdUnknown
    // and left unchanged.
    const Node* node = it == sub.items.end() ? nullptr : space_.Find(it->second.node);
    uint32_t status = kGood;
    if (it == sub.items.end()) {
      status = kBadMonitoredItemIdInvalid;
    } else if (!node) {
      status = kBadNodeIdUnknown;
    } else if (const uint32_t refused = FilterStatus(filter, *node, it->second.attribute);
               IsBad(refused)) {
      status = refused;
    } else {
      // Only the client handle and the time stamps change; the last reported state is kept, so a
      // different timestamps choice shows from the next change on.
      it->second.client_handle = client_handle;
      it->second.timestamps = timestamps;
    }
    w.StatusCode(status);
    w.Double(IsBad(status) ? 0 : std::max(sampling, 0.0));
    w.UInt32(IsBad(status) ? 0 : 1);  // the latest value only
    w.WriteExtensionObject({});
  }
  w.Int32(0);
  return w.Take();
}

std::string Channel::TransferSubscriptions(Reader& r, const Now& now, uint32_t handle, Session& s) {
  const size_t count = ReadOperationCount(r, 4);
  std::vector<uint32_t> ids(count);
  for (uint32_t& id : ids) id = r.UInt32();
  const bool send_initial_values = r.Boolean();
  // The identity is copied under this session's lock, which is released before any other session
  // is locked.
  bool anonymous = true;
  std::string identity;
  {
    std::lock_guard guard(s.lock);
    anonymous = s.anonymous;
    identity = s.identity;
  }
  // A snapshot: sessions registered after this call are not searched.
  const std::vector<std::shared_ptr<Session>> sessions = registry_->All();
  Writer w;
  w.Raw(Header(msg::kTransferSubscriptionsResponse, handle, now.ua_time));
  w.Int32(static_cast<int32_t>(count));
  for (const uint32_t id : ids) {
    // Taken out of the session that holds it before it joins this one: one
    // session's lock at a time.
    std::optional<Subscription> moved;
    uint32_t status = kBadSubscriptionIdInvalid;
    for (const auto& other : sessions) {
      if (other.get() == &s) continue;
      std::lock_guard guard(other->lock);
      const auto it = other->subscriptions.find(id);
      if (other->closed || it == other->subscriptions.end()) continue;
      // Both anonymity and user name must match. An anonymous session cannot take a named user's
      // subscription, while two anonymous sessions match because both identities are empty.
      if (other->anonymous != anonymous || other->identity != identity) {
        status = kBadUserAccessDenied;
        break;
      }
      // The budget counts stay as they are, because the subscription and its items move between
      // sessions of the same registry.
      moved = std::move(it->second);
      other->subscriptions.erase(it);
      break;
    }
    // This session's lock is taken only after the other session's lock has been released.
    std::lock_guard guard(s.lock);
    Subscription* sub = nullptr;
    if (moved) {
      sub = &(s.subscriptions[id] = std::move(*moved));
      sub->unserved_since_ms = now.mono_ms;
      // Clearing reported makes every item count as changed on the next cycle, so current values
      // are sent again.
      if (send_initial_values) {
        for (auto& [item_id, item] : sub->items) {
          item.reported = false;
          item.last_value.reset();
        }
      }
    } else if (const auto own = s.subscriptions.find(id); own != s.subscriptions.end()) {
      // An id that is already this session's own is reported Good and nothing moves.
      sub = &own->second;  // already here
    }
    w.StatusCode(sub ? kGood : status);
    w.Int32(sub ? static_cast<int32_t>(sub->retransmit.size()) : 0);
    // The sequence numbers still kept for Republish are listed, the same as in a Publish response.
    if (sub)
      for (const auto& [sequence, message] : sub->retransmit) w.UInt32(sequence);
  }
  w.Int32(0);
  return w.Take();
}

std::string Channel::SetMonitoringMode(Reader& r, const Now& now, uint32_t handle, Session& s) {
  Subscription& sub = FindSubscription(s, r.UInt32());
  const int32_t mode = r.Int32();
  // The mode is checked once and fails the whole request.
  if (mode < kModeDisabled || mode > kModeReporting) throw ServiceError(kBadMonitoringModeInvalid);
  const size_t count = ReadOperationCount(r, 4);
  std::vector<uint32_t> results;
  for (size_t i = 0; i < count; ++i) {
    const auto it = sub.items.find(r.UInt32());
    if (it == sub.items.end()) {
      results.push_back(kBadMonitoredItemIdInvalid);
    } else {
      // An item back in reporting mode keeps its last reported state, so it reports on the next
      // cycle only if its value changed meanwhile.
      it->second.mode = mode;
      results.push_back(kGood);
    }
  }
  return StatusResults(msg::kSetMonitoringModeResponse, handle, now.ua_time, results);
}

std::string Channel::Publish(Reader& r, const Now& now, uint32_t handle, uint32_t request_id,
                             Session& s, bool& deferred) {
  // 8 bytes per acknowledgement: a subscription id and a sequence number.
  const size_t acks = r.ArrayLength(8);
  PendingPublish p{request_id, handle, {}};
  // Acknowledgements are applied before the checks below, so acknowledged messages leave
  // retransmit even when the request is then refused.
  for (size_t i = 0; i < acks; ++i) {
    const uint32_t sub_id = r.UInt32();
    const uint32_t sequence = r.UInt32();
    const auto it = s.subscriptions.find(sub_id);
    if (it == s.subscriptions.end()) {
      p.ack_results.push_back(kBadSubscriptionIdInvalid);
    } else {
      p.ack_results.push_back(it->second.retransmit.erase(sequence) ? kGood
                                                                    : kBadSequenceNumberUnknown);
    }
  }
  // With no subscription, the request is refused rather than queued, since nothing could answer
  // it.
  if (s.subscriptions.empty()) throw ServiceError(kBadNoSubscription);
  if (s.publishes.size() >= kMaxPendingPublishes) throw ServiceError(kBadTooManyPublishRequests);
  s.publishes.push_back(std::move(p));
  // A waiting request keeps every subscription alive; the lifetime counts again only from when a
  // request is taken.
  for (auto& [id, sub] : s.subscriptions) sub.unserved_since_ms = now.mono_ms;
  // No response now: PublishDue answers from the queue later, or ExpireSubscriptions moves the
  // request to refused_publishes_ once no subscription is left.
  deferred = true;
  return {};
}

std::string Channel::Republish(Reader& r, const Now& now, uint32_t handle, Session& s) {
  Subscription& sub = FindSubscription(s, r.UInt32());
  const auto it = sub.retransmit.find(r.UInt32());
  // Only messages still in retransmit (unacknowledged and among the newest 20) can be sent again,
  // as the stored bytes with their original sequence number and time.
  if (it == sub.retransmit.end()) throw ServiceError(kBadMessageNotAvailable);
  Writer w;
  w.Raw(Header(msg::kRepublishResponse, handle, now.ua_time));
  w.Raw(it->second);
  return w.Take();
}

void Channel::ExpireSubscriptions(Session& s, const Now& now) {
  // Lifetimes only count while no Publish request waits. For example, with a 1000 ms interval and
  // a lifetime of 30, a subscription expires once 30000 ms pass since unserved_since_ms.
  if (s.publishes.empty()) {
    std::erase_if(s.subscriptions, [&](const auto& entry) {
      const Subscription& sub = entry.second;
      const auto lifetime = static_cast<int64_t>(sub.interval_ms * sub.lifetime);
      if (now.mono_ms - sub.unserved_since_ms < lifetime) return false;
      registry_->ReleaseMonitoredItems(sub.items.size());
      registry_->ReleaseSubscription();
      return true;
    });
  }
  if (!s.subscriptions.empty()) return;
  // With the last subscription gone, the waiting requests are moved to refused_publishes_ rather
  // than left waiting.
  for (PendingPublish& p : s.publishes) refused_publishes_.push_back(std::move(p));
  s.publishes.clear();
}

void Channel::PublishDue(Session& s, const Now& now, std::string& out) {
  for (auto& [id, sub] : s.subscriptions) {
    // Subscriptions are visited in id order and each takes at most one request. Once the requests
    // run out, the rest do not start their cycles, so they stay due for the next request.
    if (s.publishes.empty()) return;
    if (!StartCycle(sub, now)) continue;
    Notifications changes = Sample(space_, sub, now);
    // Setting next_ms to now starts another cycle on the next tick, so what the limit held back
    // goes out once another request waits.
    if (changes.more) sub.next_ms = now.mono_ms;  // the rest goes with the next Publish
    std::optional<std::string> message =
        changes.count > 0 ? DataChangeMessage(sub, changes, now) : KeepAliveMessage(sub, now);
    // An empty cycle before a keep-alive is due takes no request.
    if (!message) continue;
    const PendingPublish p = TakePublish(s, now);
    // Answered as a MSG under the request id stored with the waiting Publish, with the handle it
    // came with.
    Send("MSG", p.request_id, PublishResponse(p, sub, changes.more, *message, now), out);
  }
}

}  // namespace opcua
