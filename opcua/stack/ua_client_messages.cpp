/*
 * Encodes the request bodies the client sends and decodes the parts of responses it uses, in the
 * OPC UA binary encoding. Every request starts with Begin, which writes the type id and request
 * header; every response is read first by OpenResponse, which consumes the response header and
 * checks the type. The Read functions then continue from the same Reader position, so they must
 * follow OpenResponse on that Reader. ReadEndpoint picks the user token policies that
 * CreateSessionResponse offers for unsecured endpoints.
 */
#include "opcua/stack/ua_client_messages.h"

#include "opcua/stack/ua_messages.h"
#include "opcua/stack/ua_status.h"

namespace opcua::cli {
namespace {

constexpr uint32_t kApplicationTypeClient = 1;
constexpr uint32_t kTokenTypeAnonymous = 0;
constexpr uint32_t kTokenTypeUserName = 1;
// 0 sets no response-size limit, as the existing comment says.
constexpr uint32_t kMaxResponseSize = 0;  // no limit
// In OPC UA, 0 means no limit on notifications per Publish.
constexpr uint32_t kMaxNotificationsPerPublish = 0;
// With discard-oldest set per item, only the newest sample waits for the next Publish.
constexpr uint32_t kQueueSize = 1;
// These minimum element sizes are passed to ArrayLength along with each array read.
constexpr size_t kMinStatusSize = 4;
constexpr size_t kMinDataValueSize = 1;
// The smallest encodings: an empty extension object is a two-byte node id
// and its encoding byte; a data change item a handle and an empty data value.
constexpr size_t kMinExtensionObjectSize = 3;
constexpr size_t kMinItemChangeSize = 5;
// Reused as the smallest size of a UserTokenPolicy: four length-prefixed strings of 4 bytes each
// plus the 4-byte token type.
constexpr size_t kMinEndpointSize = 30;
constexpr size_t kMinTokenPolicySize = 20;
// Status 4, item id 4, revised sampling 8 and revised queue 4 give 20, plus an empty filter
// result.
constexpr size_t kMinMonitorResultSize = 20 + kMinExtensionObjectSize;
constexpr uint8_t kPriority = 0;
constexpr char kApplicationUri[] = "urn:brovane:gateway:client";
constexpr char kApplicationName[] = "brovane OPC UA client";

// Request header order: authentication token, timestamp, request handle, diagnostics mask, audit
// entry id, timeout hint, empty additional header.
Writer Begin(uint32_t type, const Header& h) {
  Writer w;
  w.WriteNodeId(NodeId::Numeric(0, type));
  w.WriteNodeId(h.token);
  w.DateTime(h.timestamp);
  w.UInt32(h.handle);
  w.UInt32(0);  // no diagnostics
  w.NullString();
  w.UInt32(h.timeout_hint);
  w.WriteExtensionObject({});
  return w;
}

// An absent signature: null algorithm and null signature bytes.
void NullSignature(Writer& w) {
  w.NullString();
  w.NullString();
}

void ReadValueId(Writer& w, const NodeId& node, uint32_t attribute) {
  w.WriteNodeId(node);
  w.UInt32(attribute);
  w.NullString();  // index range
  w.WriteQualifiedName({});
}

// Takes the user token policies a None endpoint offers without their own
// security policy (a password in clear needs the endpoint's None policy).
void ReadEndpoint(Reader& r, SessionCreated& out) {
  r.String();  // endpoint url
  SkipApplicationDescription(r);
  r.ByteString();  // certificate
  const uint32_t mode = r.UInt32();
  r.String();  // security policy
  const size_t policies = r.ArrayLength(kMinTokenPolicySize);
  for (size_t i = 0; i < policies; ++i) {
    std::string id = r.String();
    const uint32_t type = r.UInt32();
    r.String();  // issued token type
    r.String();  // issuer endpoint
    const std::string security = r.String();
    // The token fields are read before this test so the Reader stays aligned for policies that are
    // skipped.
    if (mode != kSecurityModeNone) continue;
    // A user-name policy with its own non-None security policy would require the password to be
    // encrypted, so only clear ones are taken.
    const bool clear = security.empty() || security.ends_with("#None");
    // The first matching policy of each kind wins across all endpoints.
    if (type == kTokenTypeAnonymous && out.anonymous_policy.empty()) out.anonymous_policy = id;
    if (type == kTokenTypeUserName && clear && out.user_name_policy.empty())
      out.user_name_policy = std::move(id);
  }
  r.String();  // transport profile
  r.Byte();    // security level
}

}  // namespace

std::string OpenSecureChannelRequest(const Header& h, uint32_t request_type, uint32_t lifetime_ms) {
  Writer w = Begin(msg::kOpenSecureChannelRequest, h);
  w.UInt32(0);  // protocol version
  w.UInt32(request_type);
  w.UInt32(kSecurityModeNone);
  w.NullString();  // nonce
  w.UInt32(lifetime_ms);
  return w.Take();
}

std::string CloseSecureChannelRequest(const Header& h) {
  return Begin(msg::kCloseSecureChannelRequest, h).Take();
}

std::string CreateSessionRequest(const Header& h, std::string_view endpoint_url,
                                 std::string_view session_name, double timeout_ms) {
  Writer w = Begin(msg::kCreateSessionRequest, h);
  w.String(kApplicationUri);
  w.NullString();  // product uri
  w.WriteLocalizedText({"", kApplicationName});
  // Then null gateway server and discovery profile URIs and an empty discovery URL list complete
  // the client description.
  w.UInt32(kApplicationTypeClient);
  w.NullString();
  w.NullString();
  w.Int32(0);      // discovery urls
  w.NullString();  // server uri
  w.String(endpoint_url);
  w.String(session_name);
  w.NullString();  // nonce
  w.NullString();  // certificate
  w.Double(timeout_ms);
  w.UInt32(kMaxResponseSize);
  return w.Take();
}

std::string ActivateSessionRequest(const Header& h, const Identity& identity) {
  Writer w = Begin(msg::kActivateSessionRequest, h);
  NullSignature(w);
  w.Int32(0);  // software certificates
  w.Int32(0);  // locales
  Writer token;
  // Every identity token body starts with the policy id; a user-name token adds user, password
  // bytes and a null encryption algorithm.
  token.String(identity.policy_id);
  ExtensionObject e;
  e.encoding = ExtensionObject::kBinaryBody;
  if (identity.anonymous) {
    e.type = NodeId::Numeric(0, msg::kAnonymousIdentityToken);
  } else {
    e.type = NodeId::Numeric(0, msg::kUserNameIdentityToken);
    token.String(identity.user);
    token.ByteString(identity.password);
    token.NullString();  // no encryption
  }
  e.body = token.Take();
  w.WriteExtensionObject(e);
  NullSignature(w);
  return w.Take();
}

std::string CloseSessionRequest(const Header& h) {
  Writer w = Begin(msg::kCloseSessionRequest, h);
  // true asks the server to delete the session's subscriptions as well.
  w.Boolean(true);
  return w.Take();
}

std::string CreateSubscriptionRequest(const Header& h, double interval_ms, uint32_t lifetime_count,
                                      uint32_t keep_alive_count) {
  Writer w = Begin(msg::kCreateSubscriptionRequest, h);
  w.Double(interval_ms);
  w.UInt32(lifetime_count);
  w.UInt32(keep_alive_count);
  w.UInt32(kMaxNotificationsPerPublish);
  // Publishing enabled from the start.
  w.Boolean(true);
  w.Byte(kPriority);
  return w.Take();
}

std::string CreateMonitoredItemsRequest(const Header& h, uint32_t subscription_id,
                                        const std::vector<MonitorItem>& items) {
  Writer w = Begin(msg::kCreateMonitoredItemsRequest, h);
  w.UInt32(subscription_id);
  w.UInt32(kTimestampsBoth);
  // Each item: what to read, reporting mode, client handle, sampling interval, no filter, queue
  // size and discard-oldest.
  w.Int32(static_cast<int32_t>(items.size()));
  for (const MonitorItem& item : items) {
    ReadValueId(w, item.node, kAttributeValue);
    w.UInt32(kMonitoringReporting);
    w.UInt32(item.client_handle);
    w.Double(item.sampling_ms);
    w.WriteExtensionObject({});  // no filter
    w.UInt32(kQueueSize);
    w.Boolean(true);  // discard oldest
  }
  return w.Take();
}

std::string ReadRequest(const Header& h, const std::vector<NodeId>& nodes, uint32_t attribute) {
  Writer w = Begin(msg::kReadRequest, h);
  // Max age 0 asks for a current value rather than a cached one.
  w.Double(0);  // max age
  w.UInt32(kTimestampsBoth);
  w.Int32(static_cast<int32_t>(nodes.size()));
  for (const NodeId& node : nodes) ReadValueId(w, node, attribute);
  return w.Take();
}

std::string PublishRequest(const Header& h,
                           const std::vector<std::pair<uint32_t, uint32_t>>& acks) {
  Writer w = Begin(msg::kPublishRequest, h);
  // Each pair acknowledges one notification message by subscription id and sequence number.
  w.Int32(static_cast<int32_t>(acks.size()));
  for (const auto& [subscription, sequence] : acks) {
    w.UInt32(subscription);
    w.UInt32(sequence);
  }
  return w.Take();
}

std::string WriteRequest(const Header& h, const NodeId& node, const Variant& value) {
  Writer w = Begin(msg::kWriteRequest, h);
  // A single WriteValue: node, Value attribute, no index range, then a DataValue with only a value
  // and no status or times.
  w.Int32(1);
  w.WriteNodeId(node);
  w.UInt32(kAttributeValue);
  w.NullString();
  DataValue v;
  v.has_value = true;
  v.value = value;
  w.WriteDataValue(v);
  return w.Take();
}

std::string DeleteSubscriptionsRequest(const Header& h, uint32_t subscription_id) {
  Writer w = Begin(msg::kDeleteSubscriptionsRequest, h);
  // An array holding one subscription id.
  w.Int32(1);
  w.UInt32(subscription_id);
  return w.Take();
}

Response OpenResponse(Reader& r, uint32_t expected_type) {
  Response out;
  const NodeId type = r.ReadNodeId();
  // A type that is not a namespace-0 numeric id becomes 0 and is then rejected as unexpected.
  out.type = type.ns == 0 && type.kind == NodeId::Kind::kNumeric ? type.numeric : 0;
  r.DateTime();
  out.handle = r.UInt32();
  out.service_result = r.StatusCode();
  r.SkipDiagnosticInfo();
  // The string table is skipped whole.
  const size_t strings = r.ArrayLength(4);
  for (size_t i = 0; i < strings; ++i) r.String();
  r.ReadExtensionObject();
  if (out.type == msg::kServiceFault) {
    // A ServiceFault keeps its status, forced Bad if the server sent a non-Bad one, so callers
    // return before reading a body that is not there.
    if (!IsBad(out.service_result)) out.service_result = kBadUnexpectedError;
  } else if (out.type != expected_type) {
    throw DecodeError("unexpected response type " + std::to_string(out.type) + " want " +
                      std::to_string(expected_type));
  }
  return out;
}

ChannelToken ReadOpenSecureChannelResponse(Reader& r) {
  r.UInt32();  // protocol version
  ChannelToken t;
  // The security token: channel id, token id, creation time, then the lifetime the server granted.
  t.channel_id = r.UInt32();
  t.token_id = r.UInt32();
  r.DateTime();
  t.lifetime_ms = r.UInt32();
  r.ByteString();  // nonce
  return t;
}

SessionCreated ReadCreateSessionResponse(Reader& r) {
  SessionCreated out;
  out.session_id = r.ReadNodeId();
  // The authentication token that every later request header carries.
  out.token = r.ReadNodeId();
  r.Double();      // revised timeout
  r.ByteString();  // nonce
  r.ByteString();  // certificate
  // Fields after the endpoints are left unread.
  const size_t endpoints = r.ArrayLength(kMinEndpointSize);
  for (size_t i = 0; i < endpoints; ++i) ReadEndpoint(r, out);
  return out;
}

SubscriptionCreated ReadCreateSubscriptionResponse(Reader& r) {
  SubscriptionCreated out;
  out.id = r.UInt32();
  out.interval_ms = r.Double();
  r.UInt32();  // lifetime count
  // The revised lifetime count is skipped; only interval and keep-alive count are kept.
  out.keep_alive_count = r.UInt32();
  return out;
}

std::vector<uint32_t> ReadCreateMonitoredItemsResponse(Reader& r) {
  const size_t n = r.ArrayLength(kMinMonitorResultSize);
  std::vector<uint32_t> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // One status per requested item, in request order; the rest of each result is skipped.
    out.push_back(r.StatusCode());
    r.UInt32();  // item id
    r.Double();  // revised sampling
    r.UInt32();  // revised queue
    r.ReadExtensionObject();
  }
  return out;
}

std::vector<DataValue> ReadReadResponse(Reader& r) {
  const size_t n = r.ArrayLength(kMinDataValueSize);
  std::vector<DataValue> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(r.ReadDataValue());
  return out;
}

std::vector<uint32_t> ReadStatusResults(Reader& r) {
  const size_t n = r.ArrayLength(kMinStatusSize);
  std::vector<uint32_t> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(r.StatusCode());
  return out;
}

Published ReadPublishResponse(Reader& r) {
  Published out;
  out.subscription_id = r.UInt32();
  // Available sequence numbers are skipped; only this message's sequence number is kept.
  const size_t available = r.ArrayLength(kMinStatusSize);
  for (size_t i = 0; i < available; ++i) r.UInt32();
  r.Boolean();  // more notifications
  out.sequence = r.UInt32();
  r.DateTime();
  const size_t notifications = r.ArrayLength(kMinExtensionObjectSize);
  // True for any notification at all, so a message that carries only a status change is
  // acknowledged too.
  out.has_data = notifications > 0;
  for (size_t i = 0; i < notifications; ++i) {
    const ExtensionObject e = r.ReadExtensionObject();
    // Bodies that are not binary or not namespace 0 are skipped without decoding.
    if (e.encoding != ExtensionObject::kBinaryBody || e.type.ns != 0) continue;
    Reader body(e.body);
    if (e.type.numeric == msg::kDataChangeNotification) {
      const size_t items = body.ArrayLength(kMinItemChangeSize);
      for (size_t k = 0; k < items; ++k) {
        // The handle is the tag index sent in CreateMonitoredItemsRequest.
        const uint32_t handle = body.UInt32();
        out.changes.emplace_back(handle, body.ReadDataValue());
      }
    } else if (e.type.numeric == kStatusChangeNotification) {
      // With several status changes in one message, the last one wins.
      out.subscription_status = body.StatusCode();
    }
  }
  return out;
}

}  // namespace opcua::cli
