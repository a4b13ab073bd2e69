/*
 * Names the numeric binary encoding ids of the service requests and responses, the data-change and
 * event filters and the identity tokens, together with the identity-token kinds, policy ids and
 * session time-out bounds. ServiceError carries a status code out of a service handler when a
 * request fails as a whole, so the caller can answer with a ServiceFault in place of the normal
 * response. The declared helpers read the common request header and write a response header or a
 * ServiceFault from the request's handle, a status and the current time. ReadOperationCount bounds
 * the array lengths the services then loop over.
 */
#pragma once

#include <cstdint>
#include <stdexcept>

#include "opcua/stack/ua_codec.h"
#include "opcua/stack/ua_limits.h"

// Binary encoding ids of the service messages and the common headers.
namespace opcua {

namespace msg {
// Each id is written as a numeric NodeId in namespace 0 ahead of a message body, as Header in the
// subscription services does. Where both a request and its response are listed, the response id is
// the request id plus three, e.g. 826 and 829 for Publish.
inline constexpr uint32_t kServiceFault = 397;
inline constexpr uint32_t kFindServersRequest = 422;
inline constexpr uint32_t kFindServersResponse = 425;
inline constexpr uint32_t kGetEndpointsRequest = 428;
inline constexpr uint32_t kGetEndpointsResponse = 431;
inline constexpr uint32_t kOpenSecureChannelRequest = 446;
inline constexpr uint32_t kOpenSecureChannelResponse = 449;
inline constexpr uint32_t kCloseSecureChannelRequest = 452;
inline constexpr uint32_t kCreateSessionRequest = 461;
inline constexpr uint32_t kCreateSessionResponse = 464;
inline constexpr uint32_t kActivateSessionRequest = 467;
inline constexpr uint32_t kActivateSessionResponse = 470;
inline constexpr uint32_t kCloseSessionRequest = 473;
inline constexpr uint32_t kCloseSessionResponse = 476;
inline constexpr uint32_t kBrowseRequest = 527;
inline constexpr uint32_t kBrowseResponse = 530;
inline constexpr uint32_t kBrowseNextRequest = 533;
inline constexpr uint32_t kBrowseNextResponse = 536;
inline constexpr uint32_t kTranslateBrowsePathsRequest = 554;
inline constexpr uint32_t kTranslateBrowsePathsResponse = 557;
inline constexpr uint32_t kRegisterNodesRequest = 560;
inline constexpr uint32_t kRegisterNodesResponse = 563;
inline constexpr uint32_t kUnregisterNodesRequest = 566;
inline constexpr uint32_t kUnregisterNodesResponse = 569;
inline constexpr uint32_t kReadRequest = 631;
inline constexpr uint32_t kReadResponse = 634;
inline constexpr uint32_t kWriteRequest = 673;
inline constexpr uint32_t kWriteResponse = 676;
inline constexpr uint32_t kCreateMonitoredItemsRequest = 751;
inline constexpr uint32_t kCreateMonitoredItemsResponse = 754;
inline constexpr uint32_t kModifyMonitoredItemsRequest = 763;
inline constexpr uint32_t kModifyMonitoredItemsResponse = 766;
inline constexpr uint32_t kSetMonitoringModeRequest = 769;
inline constexpr uint32_t kSetMonitoringModeResponse = 772;
inline constexpr uint32_t kDeleteMonitoredItemsRequest = 781;
inline constexpr uint32_t kDeleteMonitoredItemsResponse = 784;
inline constexpr uint32_t kCreateSubscriptionRequest = 787;
inline constexpr uint32_t kCreateSubscriptionResponse = 790;
inline constexpr uint32_t kModifySubscriptionRequest = 793;
inline constexpr uint32_t kModifySubscriptionResponse = 796;
inline constexpr uint32_t kSetPublishingModeRequest = 799;
inline constexpr uint32_t kSetPublishingModeResponse = 802;
inline constexpr uint32_t kDataChangeNotification = 811;
inline constexpr uint32_t kPublishRequest = 826;
inline constexpr uint32_t kPublishResponse = 829;
inline constexpr uint32_t kRepublishRequest = 832;
inline constexpr uint32_t kRepublishResponse = 835;
inline constexpr uint32_t kTransferSubscriptionsRequest = 841;
inline constexpr uint32_t kTransferSubscriptionsResponse = 844;
inline constexpr uint32_t kDeleteSubscriptionsRequest = 847;
inline constexpr uint32_t kDeleteSubscriptionsResponse = 850;
// FilterStatus compares a monitored item's filter ExtensionObject type against these two; a filter
// of any other type is not accepted.
inline constexpr uint32_t kDataChangeFilter = 724;
inline constexpr uint32_t kEventFilter = 727;
inline constexpr uint32_t kAnonymousIdentityToken = 321;
inline constexpr uint32_t kUserNameIdentityToken = 324;

inline constexpr int32_t kTokenAnonymous = 0;
inline constexpr int32_t kTokenUserName = 1;
inline constexpr const char* kAnonymousPolicyId = "anonymous";
inline constexpr const char* kUserNamePolicyId = "username";
// Session time-out bounds in milliseconds: ten seconds to one hour.
inline constexpr double kMinSessionTimeoutMs = 10000;
inline constexpr double kMaxSessionTimeoutMs = 3600000;
}  // namespace msg

// A service that fails as a whole: the client gets a ServiceFault.
class ServiceError : public std::runtime_error {
 public:
  // The message text is the same for every fault; Status is what the ServiceFault is filled from.
  explicit ServiceError(uint32_t status) : std::runtime_error("service fault"), status_(status) {}
  uint32_t Status() const { return status_; }

 private:
  uint32_t status_;
};

// The fields common to every request; the services pass handle on to the response header
// unchanged, so the client can match a response to its request.
struct RequestHeader {
  // The session's authentication token; SessionRegistry::Find looks sessions up by it.
  NodeId token;
  int64_t timestamp = 0;
  uint32_t handle = 0;
  uint32_t timeout_hint = 0;
};

RequestHeader ReadRequestHeader(Reader& r);
// now is OPC UA time, as UaNow gives it; the subscription services pass Now::ua_time here.
void WriteResponseHeader(Writer& w, uint32_t handle, uint32_t status, int64_t now);
// Written in place of the normal response when a ServiceError escapes a service; handle ties the
// fault to the request that failed.
void WriteServiceFault(Writer& w, uint32_t handle, uint32_t status, int64_t now);
void SkipApplicationDescription(Reader& r);
// Reads an array count and refuses more than the server takes in one request.
size_t ReadOperationCount(Reader& r, size_t min_element_size);

}  // namespace opcua
