/*
 * Runs the server side of one OPC UA TCP connection as a byte-in, byte-out state machine. Receive
 * buffers input and cuts it into frames, and HandleFrame routes each one: Hello sets the limits,
 * OPN issues or renews the security token, and MSG chunks are reassembled into a message for
 * HandleMessage, which passes it to Dispatch and the service methods. Every reply leaves through
 * Send, which chunks it to the client's limits. The frames must come in order: Hello first, then
 * an issuing OPN before any MSG, then CreateSession and ActivateSession before most services.
 * Transport and decoding failures end the channel with an Error message, while service failures
 * become ServiceFault replies and the channel stays open.
 */
#include "opcua/ua_channel.h"

#include <algorithm>
#include <atomic>
#include <random>

#include "opcua/ua_messages.h"
#include "opcua/ua_session.h"
#include "opcua/ua_status.h"

namespace opcua {
namespace {

// Our receive side: a chunk of at most 64 KiB, a message of at most 16 MiB
// in at most 1024 chunks.
constexpr uint32_t kReceiveBufferSize = 65536;
constexpr uint32_t kSendBufferSize = 65536;
constexpr uint32_t kMaxMessageSize = 16 * 1024 * 1024;
constexpr uint32_t kMaxChunkCount = 1024;
// Token lifetimes in milliseconds: HandleOpen uses the default for a requested 0 and clamps every
// request into the range from the minimum to the maximum.
constexpr uint32_t kDefaultTokenLifetimeMs = 600000;
constexpr uint32_t kMinTokenLifetimeMs = 10000;
constexpr uint32_t kMaxTokenLifetimeMs = 3600000;
constexpr int32_t kSecurityModeNone = 1;
// OpenSecureChannel request type 0 issues a token; HandleOpen treats any other value as a renewal.
constexpr int32_t kOpenIssue = 0;
constexpr uint32_t kBadSecurityModeRejected = 0x80540000;
// CreateSession refuses a new session once this many live on the channel.
constexpr size_t kMaxSessionsPerChannel = 10;
constexpr size_t kNonceSize = 32;

// Session numbers are shared by every channel in the process, and each connection runs on its own
// thread, hence the atomic counter; numbering starts at 1.
std::atomic<uint32_t> g_next_session{1};

// Each thread seeds its own generator once, and every byte is the low 8 bits of one draw. Used for
// session tokens and for the nonces in replies.
std::string Nonce() {
  static thread_local std::mt19937 random{std::random_device{}()};
  std::string bytes(kNonceSize, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xff);
  return bytes;
}

}  // namespace

// Field order is receive buffer, send buffer, largest message, largest chunk count.
Limits Channel::OwnLimits() {
  return {kReceiveBufferSize, kSendBufferSize, kMaxMessageSize, kMaxChunkCount};
}

Channel::Channel(AddressSpace& space, const ServerConfig& config, uint32_t channel_id)
    : space_(space), config_(config), channel_id_(channel_id) {}

Channel::~Channel() = default;

// Once closed, a channel ignores all further input. Bytes left in input_ after the loop wait there
// for the next call to complete a frame.
void Channel::Receive(std::string_view bytes, const Now& now, std::string& out) {
  if (closed_) return;
  input_.append(bytes);
  try {
    // Before Hello only our own buffer size bounds a frame; after it, the negotiated size does.
    // The bound is chosen once per call.
    const size_t max_frame = hello_done_ ? limits_.receive_buffer : kReceiveBufferSize;
    while (!closed_) {
      std::optional<Frame> frame = TakeFrame(input_, max_frame);
      if (!frame) break;
      HandleFrame(*frame, now, out);
    }
  } catch (const TransportError& e) {
    out += BuildError(e.Status(), e.what());
    closed_ = true;
  } catch (const DecodeError& e) {
    out += BuildError(kBadDecodingError, e.what());
    closed_ = true;
  }
}

void Channel::HandleFrame(const Frame& frame, const Now& now, std::string& out) {
  // Hello has no secure channel header, so it is handled before ParseChunkHeader.
  if (frame.type == "HEL") return HandleHello(frame, out);
  if (!hello_done_) throw TransportError(kBadTcpMessageTypeInvalid, "hello expected first");
  std::string_view rest;
  const ChunkHeader h = ParseChunkHeader(frame, rest);
  if (frame.type == "OPN") {
    if (frame.chunk != kFinalChunk)
      throw TransportError(kBadTcpMessageTypeInvalid, "chunked open request");
    // A first open may carry any channel id; a renewal on an open channel must name this one.
    if (open_ && h.channel_id != channel_id_)
      throw TransportError(kBadTcpSecureChannelUnknown, "unknown secure channel");
    return HandleOpen(h.request_id, rest, now, out);
  }
  if (frame.type != "MSG" && frame.type != "CLO")
    throw TransportError(kBadTcpMessageTypeInvalid, "unexpected message type");
  if (!open_ || h.channel_id != channel_id_)
    throw TransportError(kBadTcpSecureChannelUnknown, "unknown secure channel");
  // The previous token stays valid, so chunks sent just before a renewal still pass. For example,
  // after one renewal token_id_ is 2 and previous_token_id_ is 1, and a chunk with token 0 is
  // refused.
  if (h.token_id != token_id_ && h.token_id != previous_token_id_)
    throw TransportError(kBadSecureChannelIdInvalid, "unknown security token");
  // CloseSecureChannel ends the channel with no reply and skips reassembly.
  if (frame.type == "CLO") {
    closed_ = true;
    return;
  }
  // The assembler exists because Hello is required first. It returns a message only once the final
  // chunk of that request id has arrived.
  std::optional<std::string> message = assembler_->Add(h.request_id, frame.chunk, rest);
  if (message) HandleMessage(h.request_id, *message, now, out);
}

void Channel::HandleHello(const Frame& frame, std::string& out) {
  // A second Hello is a transport error and closes the channel.
  if (hello_done_) throw TransportError(kBadTcpMessageTypeInvalid, "second hello");
  const Hello hello = ParseHello(frame.body);
  limits_ = Negotiate(hello.limits, OwnLimits());
  // Replies must fit the negotiated send buffer and the client's own largest message and chunk
  // count. The receive field is not used on this side.
  peer_limits_ = {0, limits_.send_buffer, hello.limits.max_message, hello.limits.max_chunks};
  assembler_ = std::make_unique<MessageAssembler>(limits_);
  endpoint_url_ = hello.endpoint_url;
  hello_done_ = true;
  out += BuildAcknowledge(limits_);
}

// BuildChunks stamps the reply with the current token id and send sequence.
void Channel::Send(std::string_view type, uint32_t request_id, const std::string& message,
                   std::string& out) {
  std::string reply = message;
  std::vector<std::string> chunks;
  try {
    chunks =
        BuildChunks(type, channel_id_, token_id_, send_sequence_, request_id, reply, peer_limits_);
  } catch (const TransportError& e) {
    // Too large for the client: it gets a fault in place of the reply.
    Reader r(message);
    // A reply starts with its type id, then the response header's time stamp and request handle,
    // so the third field read is the handle.
    r.ReadNodeId();
    r.DateTime();
    const uint32_t handle = r.UInt32();
    Writer w;
    WriteServiceFault(w, handle, e.Status(), 0);
    // If the fault itself cannot be chunked, the TransportError reaches Receive and closes the
    // channel.
    chunks = BuildChunks(type, channel_id_, token_id_, send_sequence_, request_id, w.Take(),
                         peer_limits_);
  }
  for (const std::string& c : chunks) out += c;
}

void Channel::HandleOpen(uint32_t request_id, std::string_view message, const Now& now,
                         std::string& out) {
  // Fields are read in the order of the open request: type id, request header, protocol version,
  // request type, security mode, nonce, lifetime.
  Reader r(message);
  const NodeId type = r.ReadNodeId();
  if (type != NodeId::Numeric(0, msg::kOpenSecureChannelRequest))
    throw TransportError(kBadTcpMessageTypeInvalid, "open request expected");
  const RequestHeader header = ReadRequestHeader(r);
  r.UInt32();  // client protocol version
  const int32_t request_type = r.Int32();
  const int32_t mode = r.Int32();
  r.ByteString();  // client nonce
  uint32_t lifetime = r.UInt32();
  // Only security mode None is served. Any other mode gets a ServiceFault under OPN, and open_ and
  // the token ids are left unchanged.
  if (mode != kSecurityModeNone) {
    Writer w;
    WriteServiceFault(w, header.handle, kBadSecurityModeRejected, now.ua_time);
    Send("OPN", request_id, w.Take(), out);
    return;
  }
  if (request_type == kOpenIssue) {
    if (open_) throw TransportError(kBadTcpMessageTypeInvalid, "channel already open");
    open_ = true;
  } else if (!open_) {
    throw TransportError(kBadTcpSecureChannelUnknown, "renew before issue");
  }
  // Each issue or renewal takes the next token id, starting from 0, so the first issue yields
  // token 1 and the old id stays accepted.
  previous_token_id_ = token_id_;
  ++token_id_;
  // For example, a requested 0 becomes 600000, 5000 becomes 10000, and 7200000 becomes 3600000.
  if (lifetime == 0) lifetime = kDefaultTokenLifetimeMs;
  lifetime = std::clamp(lifetime, kMinTokenLifetimeMs, kMaxTokenLifetimeMs);
  Writer w;
  w.WriteNodeId(NodeId::Numeric(0, msg::kOpenSecureChannelResponse));
  WriteResponseHeader(w, header.handle, kGood, now.ua_time);
  w.UInt32(0);  // server protocol version
  w.UInt32(channel_id_);
  w.UInt32(token_id_);
  w.DateTime(now.ua_time);
  w.UInt32(lifetime);
  w.ByteString("");  // server nonce
  Send("OPN", request_id, w.Take(), out);
}

// Sessions are matched by their authentication token, not by their session id. Returns null when
// none matches.
Session* Channel::FindSession(const NodeId& token) {
  for (auto& s : sessions_)
    if (s->token == token) return s.get();
  return nullptr;
}

void Channel::HandleMessage(uint32_t request_id, std::string_view message, const Now& now,
                            std::string& out) {
  Reader r(message);
  // The handle stays 0 when decoding fails before the peek below, so such a fault carries handle
  // 0.
  uint32_t handle = 0;
  std::string reply;
  bool deferred = false;
  try {
    const NodeId type = r.ReadNodeId();
    if (type.ns != 0 || type.kind != NodeId::Kind::kNumeric)
      throw ServiceError(kBadServiceUnsupported);
    // A CloseSecureChannel sent as a message closes the channel with no reply.
    if (type.numeric == msg::kCloseSecureChannelRequest) {
      closed_ = true;
      return;
    }
    // Peek the request handle for a fault reply.
    Reader peek(message.substr(r.Position()));
    peek.ReadNodeId();
    peek.DateTime();
    handle = peek.UInt32();
    reply = Dispatch(type.numeric, r, now, request_id, deferred);
  } catch (const ServiceError& e) {
    Writer w;
    WriteServiceFault(w, handle, e.Status(), now.ua_time);
    reply = w.Take();
  } catch (const DecodeError&) {
    Writer w;
    WriteServiceFault(w, handle, kBadDecodingError, now.ua_time);
    reply = w.Take();
  }
  // A Publish that Dispatch marks deferred gets no reply now; PublishDue answers it later.
  if (!deferred) Send("MSG", request_id, reply, out);
  // A Publish may be answerable at once.
  for (auto& s : sessions_) PublishDue(*s, now, out);
}

std::string Channel::Dispatch(uint32_t type_id, Reader& r, const Now& now, uint32_t request_id,
                              bool& deferred) {
  const RequestHeader h = ReadRequestHeader(r);
  // A request without its time stamp is refused, as the common stacks do by
  // default, so that a client that would fail against them fails here too.
  if (h.timestamp == 0) throw ServiceError(kBadInvalidTimestamp);
  // Discovery services and CreateSession work without a session.
  switch (type_id) {
    case msg::kGetEndpointsRequest:
      return GetEndpoints(r, now, h.handle);
    case msg::kFindServersRequest:
      return FindServers(r, now, h.handle);
    case msg::kCreateSessionRequest:
      return CreateSession(r, now, h.handle);
    default:
      break;
  }
  // Every other service needs the session whose token the request header names.
  Session* s = FindSession(h.token);
  if (!s) throw ServiceError(kBadSessionIdInvalid);
  // ActivateSession and CloseSession are allowed on a session that is not yet activated.
  if (type_id == msg::kActivateSessionRequest) return ActivateSession(r, now, h.handle, *s);
  if (type_id == msg::kCloseSessionRequest) return CloseSession(r, now, h.handle, h.token);
  if (!s->activated) throw ServiceError(kBadSessionNotActivated);
  switch (type_id) {
    case msg::kBrowseRequest:
      return Browse(r, now, h.handle, *s);
    case msg::kBrowseNextRequest:
      return BrowseNext(r, now, h.handle, *s);
    case msg::kTranslateBrowsePathsRequest:
      return Translate(r, now, h.handle);
    case msg::kRegisterNodesRequest:
      return RegisterNodes(r, now, h.handle);
    case msg::kUnregisterNodesRequest:
      return UnregisterNodes(r, now, h.handle);
    case msg::kReadRequest:
      return Read(r, now, h.handle);
    case msg::kWriteRequest:
      return Write(r, now, h.handle);
    case msg::kCreateSubscriptionRequest:
      return CreateSubscription(r, now, h.handle, *s);
    case msg::kModifySubscriptionRequest:
      return ModifySubscription(r, now, h.handle, *s);
    case msg::kDeleteSubscriptionsRequest:
      return DeleteSubscriptions(r, now, h.handle, *s);
    case msg::kSetPublishingModeRequest:
      return SetPublishingMode(r, now, h.handle, *s);
    case msg::kCreateMonitoredItemsRequest:
      return CreateMonitoredItems(r, now, h.handle, *s);
    case msg::kDeleteMonitoredItemsRequest:
      return DeleteMonitoredItems(r, now, h.handle, *s);
    case msg::kSetMonitoringModeRequest:
      return SetMonitoringMode(r, now, h.handle, *s);
    case msg::kPublishRequest:
      return Publish(r, now, h.handle, request_id, *s, deferred);
    case msg::kRepublishRequest:
      return Republish(r, now, h.handle, *s);
    default:
      // Any request type not listed here is refused with BadServiceUnsupported.
      throw ServiceError(kBadServiceUnsupported);
  }
}

// ---- Discovery and sessions

namespace {

// Writes an ApplicationDescription: URI, product URI, localized name, application type 0 for a
// server, two null strings and an empty array of discovery URLs.
void WriteApplication(Writer& w) {
  w.String(kApplicationUri);
  w.String("urn:brovane");
  w.WriteLocalizedText({"", "brovane"});
  w.Int32(0);  // server
  w.NullString();
  w.NullString();
  w.Int32(0);  // discovery URLs
}

// Writes an array holding exactly one endpoint with security mode None and no certificate.
void WriteEndpoints(Writer& w, const std::string& url, const ServerConfig& config) {
  w.Int32(1);
  w.String(url);
  WriteApplication(w);
  w.ByteString("");  // no certificate
  w.Int32(kSecurityModeNone);
  w.String(kPolicyNone);
  // The count must match the policies written below. With refuse_anonymous false, it is 2:
  // anonymous, then user name. Otherwise it is 1, user name only.
  w.Int32(config.refuse_anonymous ? 1 : 2);
  if (!config.refuse_anonymous) {
    w.String(msg::kAnonymousPolicyId);
    w.Int32(msg::kTokenAnonymous);
    w.NullString();
    w.NullString();
    w.NullString();
  }
  w.String(msg::kUserNamePolicyId);
  w.Int32(msg::kTokenUserName);
  w.NullString();
  w.NullString();
  w.String(kPolicyNone);  // the password travels in clear
  w.String("http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary");
  w.Byte(0);  // security level
}

}  // namespace

// Only the endpoint URL is read from the request. An empty or overlong URL is replaced by the one
// the client sent in Hello.
std::string Channel::GetEndpoints(Reader& r, const Now& now, uint32_t handle) {
  std::string url = r.String();
  if (url.empty() || url.size() > kMaxEndpointUrl) url = endpoint_url_;
  Writer w;
  w.WriteNodeId(NodeId::Numeric(0, msg::kGetEndpointsResponse));
  WriteResponseHeader(w, handle, kGood, now.ua_time);
  WriteEndpoints(w, url, config_);
  return w.Take();
}

// The request body is not read; the reply lists this one application.
std::string Channel::FindServers(Reader&, const Now& now, uint32_t handle) {
  Writer w;
  w.WriteNodeId(NodeId::Numeric(0, msg::kFindServersResponse));
  WriteResponseHeader(w, handle, kGood, now.ua_time);
  w.Int32(1);
  WriteApplication(w);
  return w.Take();
}

// The request fields are decoded before the session limit is checked, so a truncated request fails
// as a decoding error first.
std::string Channel::CreateSession(Reader& r, const Now& now, uint32_t handle) {
  SkipApplicationDescription(r);
  r.String();      // server URI
  r.String();      // endpoint URL
  r.String();      // session name
  r.ByteString();  // client nonce
  r.ByteString();  // client certificate
  double timeout = r.Double();
  r.UInt32();  // max response size
  if (sessions_.size() >= kMaxSessionsPerChannel) throw ServiceError(kBadTooManySessions);
  auto s = std::make_unique<Session>();
  const uint32_t number = g_next_session.fetch_add(1);
  s->id = NodeId::Numeric(kOwnNamespace, number);
  // The authentication token is an opaque NodeId of 32 random bytes in the server's own namespace.
  s->token = NodeId{kOwnNamespace, NodeId::Kind::kOpaque, 0, Nonce()};
  // Written as a negation so that NaN also falls to the minimum. A request of 0 or NaN becomes the
  // minimum, then std::min caps the result at the maximum.
  if (!(timeout >= msg::kMinSessionTimeoutMs)) timeout = msg::kMinSessionTimeoutMs;
  timeout = std::min(timeout, msg::kMaxSessionTimeoutMs);
  Writer w;
  w.WriteNodeId(NodeId::Numeric(0, msg::kCreateSessionResponse));
  WriteResponseHeader(w, handle, kGood, now.ua_time);
  w.WriteNodeId(s->id);
  w.WriteNodeId(s->token);
  w.Double(timeout);
  // The server nonce is fresh for each reply and is not kept.
  w.ByteString(Nonce());
  w.ByteString("");  // certificate
  WriteEndpoints(w, endpoint_url_, config_);
  w.Int32(0);  // software certificates
  w.NullString();
  w.ByteString("");  // signature
  w.UInt32(kMaxMessageSize);
  // The session is stored only after its reply is complete. It stays unactivated until
  // ActivateSession succeeds.
  sessions_.push_back(std::move(s));
  return w.Take();
}

// Skips the client signature, software certificates and locale ids, and judges only the identity
// token.
std::string Channel::ActivateSession(Reader& r, const Now& now, uint32_t handle, Session& s) {
  r.String();  // client signature algorithm
  r.ByteString();
  const size_t certs = r.ArrayLength(8);
  for (size_t i = 0; i < certs; ++i) {
    r.ByteString();
    r.ByteString();
  }
  const size_t locales = r.ArrayLength(4);
  for (size_t i = 0; i < locales; ++i) r.String();
  const ExtensionObject token = r.ReadExtensionObject();
  uint32_t status = kGood;
  // A token without a body counts as anonymous, whatever type it names.
  const bool anonymous = token.type == NodeId::Numeric(0, msg::kAnonymousIdentityToken) ||
                         token.encoding == ExtensionObject::kNoBody;
  if (anonymous) {
    if (config_.refuse_anonymous) status = kBadIdentityTokenRejected;
  } else if (token.type == NodeId::Numeric(0, msg::kUserNameIdentityToken)) {
    Reader body(token.body);
    body.String();  // policy id
    const std::string user = body.String();
    const std::string password = body.ByteString();
    const std::string algorithm = body.String();
    if (!algorithm.empty()) {
      status = kBadIdentityTokenInvalid;
    } else if (user != config_.user || password != config_.password) {
      status = kBadUserAccessDenied;
    }
  } else {
    status = kBadIdentityTokenInvalid;
  }
  // A rejected identity becomes a ServiceFault, and the session's activated flag keeps its earlier
  // value.
  if (IsBad(status)) throw ServiceError(status);
  s.activated = true;
  Writer w;
  w.WriteNodeId(NodeId::Numeric(0, msg::kActivateSessionResponse));
  WriteResponseHeader(w, handle, kGood, now.ua_time);
  w.ByteString(Nonce());
  w.Int32(0);  // results
  w.Int32(0);  // diagnostic infos
  return w.Take();
}

// Dispatch calls this only when a session with the token exists. The request body is not read, and
// the session's subscriptions go with it.
std::string Channel::CloseSession(Reader&, const Now& now, uint32_t handle, const NodeId& token) {
  std::erase_if(sessions_, [&](const std::unique_ptr<Session>& s) { return s->token == token; });
  Writer w;
  w.WriteNodeId(NodeId::Numeric(0, msg::kCloseSessionResponse));
  WriteResponseHeader(w, handle, kGood, now.ua_time);
  return w.Take();
}

}  // namespace opcua
