#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "opcua/ua_codec.h"

// The state a session keeps on its channel: browse continuation points,
// subscriptions with their monitored items, waiting Publish requests.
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
  bool activated = false;
  uint64_t next_continuation = 1;
  std::map<std::string, BrowseRequest> continuations;
  std::map<uint32_t, Subscription> subscriptions;
  std::deque<PendingPublish> publishes;
  size_t next_subscription_turn = 0;
};

}  // namespace opcua
