#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "opcua/stack/ua_codec.h"

// The client side of the service messages: request bodies to send and the
// responses to take apart. Pure functions over bytes; every decoder throws
// DecodeError on malformed input, so a server's reply never reads past its
// end.
namespace opcua::cli {

inline constexpr uint32_t kAttributeValue = 13;
inline constexpr uint32_t kAttributeDataType = 14;
inline constexpr uint32_t kTimestampsBoth = 2;
inline constexpr uint32_t kMonitoringReporting = 2;
inline constexpr uint32_t kRequestIssue = 0;
inline constexpr uint32_t kRequestRenew = 1;
inline constexpr uint32_t kSecurityModeNone = 1;
inline constexpr uint32_t kStatusChangeNotification = 820;

struct Header {
  NodeId token;
  uint32_t handle = 0;
  uint32_t timeout_hint = 0;
  // UTC as an OPC UA time stamp: servers refuse a request without one.
  int64_t timestamp = 0;
};

struct Identity {
  bool anonymous = true;
  std::string policy_id;
  std::string user;
  std::string password;
};

struct MonitorItem {
  NodeId node;
  uint32_t client_handle = 0;
  double sampling_ms = 0;
};

// ---- Requests: the type id followed by the body.
std::string OpenSecureChannelRequest(const Header& h, uint32_t request_type, uint32_t lifetime_ms);
std::string CloseSecureChannelRequest(const Header& h);
std::string CreateSessionRequest(const Header& h, std::string_view endpoint_url,
                                 std::string_view session_name, double timeout_ms);
std::string ActivateSessionRequest(const Header& h, const Identity& identity);
std::string CloseSessionRequest(const Header& h);
std::string CreateSubscriptionRequest(const Header& h, double interval_ms, uint32_t lifetime_count,
                                      uint32_t keep_alive_count);
std::string CreateMonitoredItemsRequest(const Header& h, uint32_t subscription_id,
                                        const std::vector<MonitorItem>& items);
std::string ReadRequest(const Header& h, const std::vector<NodeId>& nodes, uint32_t attribute);
std::string PublishRequest(const Header& h, const std::vector<std::pair<uint32_t, uint32_t>>& acks);
std::string WriteRequest(const Header& h, const NodeId& node, const Variant& value);
std::string DeleteSubscriptionsRequest(const Header& h, uint32_t subscription_id);

// ---- Responses. Response opens one: its type id must be the expected one
// (a ServiceFault gives its status as the service result).
struct Response {
  uint32_t type = 0;
  uint32_t handle = 0;
  uint32_t service_result = 0;
};
Response OpenResponse(Reader& r, uint32_t expected_type);

struct ChannelToken {
  uint32_t channel_id = 0;
  uint32_t token_id = 0;
  uint32_t lifetime_ms = 0;
};
ChannelToken ReadOpenSecureChannelResponse(Reader& r);

struct SessionCreated {
  NodeId session_id;
  NodeId token;
  // The user token policies of the endpoints with SecurityMode None, empty
  // when the server offers none of that kind.
  std::string anonymous_policy;
  std::string user_name_policy;
};
SessionCreated ReadCreateSessionResponse(Reader& r);

struct SubscriptionCreated {
  uint32_t id = 0;
  double interval_ms = 0;
  uint32_t keep_alive_count = 0;
};
SubscriptionCreated ReadCreateSubscriptionResponse(Reader& r);

// One status per item.
std::vector<uint32_t> ReadCreateMonitoredItemsResponse(Reader& r);
std::vector<DataValue> ReadReadResponse(Reader& r);
std::vector<uint32_t> ReadStatusResults(Reader& r);

struct Published {
  uint32_t subscription_id = 0;
  uint32_t sequence = 0;
  bool has_data = false;                                // a notification message, not a keep-alive
  std::vector<std::pair<uint32_t, DataValue>> changes;  // client handle, value
  uint32_t subscription_status = 0;                     // from a status change, Good when none
};
Published ReadPublishResponse(Reader& r);

}  // namespace opcua::cli
