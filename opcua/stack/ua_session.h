#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "opcua/stack/ua_codec.h"
#include "opcua/stack/ua_transport.h"

// The state a session keeps: browse continuation points, subscriptions with
// their monitored items, waiting Publish requests. Sessions belong to the
// whole server, not to a channel: a client that loses its connection
// activates its session again on a new secure channel.
namespace opcua {

struct BrowseRequest {
  NodeId node;
  int32_t direction = 0;
  NodeId reference_type;
  bool include_subtypes = true;
  uint32_t node_class_mask = 0;
  uint32_t max_references = 0;
  size_t offset = 0;
  uint64_t point = 0;  // the number of its continuation point, in order of issue
};

struct MonitoredItem {
  uint32_t id = 0;
  uint32_t client_handle = 0;
  NodeId node;
  uint32_t attribute = 0;
  int32_t variable_index = 0;  // a process variable, else 0
  int32_t mode = 2;            // 0 disabled, 1 sampling, 2 reporting
  int32_t timestamps = 0;
  uint64_t last_serial = 0;
  bool reported = false;
  // Any other attribute: what was last reported, without its time stamps
  // (held apart: most items watch process variables).
  std::unique_ptr<DataValue> last_value;
};

struct Subscription {
  uint32_t id = 0;
  double interval_ms = 0;
  uint32_t lifetime = 0;
  uint32_t max_keep_alive = 0;
  uint32_t max_notifications = 0;
  bool enabled = true;
  int64_t next_ms = 0;
  uint32_t keep_alive_counter = 0;
  uint32_t sequence = 1;
  uint32_t next_item_id = 1;
  // Since when no Publish request has served the subscription: the lifetime
  // counts publishing intervals from here while none waits.
  int64_t unserved_since_ms = 0;
  std::map<uint32_t, MonitoredItem> items;
  // Sent notification messages not yet acknowledged, by sequence number.
  std::map<uint32_t, std::string> retransmit;
};

struct PendingPublish {
  uint32_t request_id = 0;
  uint32_t handle = 0;
  std::vector<uint32_t> ack_results;
};

struct Session {
  NodeId id;
  NodeId token;
  // Everything below is guarded by lock.
  std::mutex lock;
  bool activated = false;
  // The channel the session is activated on; nullptr while it has none.
  const void* channel = nullptr;
  // Gone: closed, timed out or replaced. Its channel lets go of it.
  bool closed = false;
  // Who logged in: empty for anonymous, else the user name.
  std::string identity;
  bool anonymous = true;
  int64_t timeout_ms = 0;
  int64_t last_request_ms = 0;
  uint64_t next_continuation = 1;
  std::map<std::string, BrowseRequest> continuations;
  std::map<uint32_t, Subscription> subscriptions;
  std::deque<PendingPublish> publishes;
  size_t next_subscription_turn = 0;

  size_t MonitoredItems() const {
    size_t count = 0;
    for (const auto& entry : subscriptions) count += entry.second.items.size();
    return count;
  }
  bool TimedOut(int64_t now_ms) const { return now_ms - last_request_ms >= timeout_ms; }
};

// What the clients of one server may hold together, over however many
// connections: the per-session limits then bound the rest (Publish requests,
// continuation points).
struct SessionBudget {
  size_t sessions = 100;
  size_t subscriptions = 1000;
  // Seven clients watching 15,000 variables each.
  size_t monitored_items = 100000;
  // A quarter of them for one session, so that one client cannot take them
  // all: still every variable once and more.
  size_t monitored_items_per_session = 25000;
  // Requests still arriving in chunks, on every connection together: two
  // of the largest a client may send.
  size_t pending_message_bytes = 32 * 1024 * 1024;
};

// Every session of one server, counted against the server's budget. Any
// thread. Lock order: the registry's lock before a session's lock; a channel
// never holds a session's lock while it calls in here.
class SessionRegistry {
 public:
  explicit SessionRegistry(const SessionBudget& budget = {})
      : budget_(budget), message_bytes_(budget.pending_message_bytes) {}

  // Counts the new session, making room by closing the longest idle session
  // that has no channel; false when the budget is spent all the same.
  bool Add(const std::shared_ptr<Session>& session, int64_t now_ms);
  std::shared_ptr<Session> Find(const NodeId& token) const;
  // Takes the session out of the registry; its budget is given back.
  void Remove(const Session& session);
  std::vector<std::shared_ptr<Session>> All() const;
  // Closes the sessions without a channel whose time-out has passed.
  void Sweep(int64_t now_ms);

  bool TakeSubscription();
  void ReleaseSubscription() { subscriptions_.fetch_sub(1); }
  bool TakeMonitoredItem();
  size_t MonitoredItemsPerSession() const { return budget_.monitored_items_per_session; }
  void ReleaseMonitoredItems(size_t count) { monitored_items_.fetch_sub(count); }
  // Gives back what a session's subscriptions hold (its lock held).
  void ReleaseSubscriptions(Session& session);
  size_t MonitoredItems() const { return monitored_items_.load(); }
  ByteBudget& PendingMessageBytes() { return message_bytes_; }
  size_t Sessions() const;

 private:
  // Marks the session closed and gives back its subscriptions (lock held).
  void CloseLocked(Session& session);

  const SessionBudget budget_;
  mutable std::mutex lock_;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;  // by token
  std::atomic<size_t> subscriptions_{0};
  std::atomic<size_t> monitored_items_{0};
  ByteBudget message_bytes_;
};

}  // namespace opcua
