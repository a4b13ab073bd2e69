/*
 * Runs one client connection of the OPC UA server as a state machine fed with bytes and times.
 * Receive splits input into frames. A Hello sets the limits, an Open issues or renews the security
 * token, and chunked MSG frames are reassembled and dispatched to the services, whose replies are
 * appended to out. Tick applies the time rules: token expiry, session time-outs, subscription
 * expiry, publishing and the deadline for activating a session. Sessions live in a registry the
 * channels can share; each session's lock guards it, and its channel pointer says which channel
 * currently serves it. A Hello must come before anything else, and the first Receive or Tick
 * starts the clock.
 */
#include "opcua/stack/ua_channel.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <limits>
#include <mutex>
#include <random>

#include "opcua/stack/ua_messages.h"
#include "opcua/stack/ua_session.h"
#include "opcua/stack/ua_status.h"

namespace opcua {
namespace {

// Our receive side: a chunk of at most 64 KiB, a message of at most 16 MiB
// in at most 1024 chunks.
constexpr uint32_t kReceiveBufferSize = 65536;
constexpr uint32_t kSendBufferSize = 65536;
constexpr uint32_t kMaxMessageSize = 16 * 1024 * 1024;
constexpr uint32_t kMaxChunkCount = 1024;
// Used when a client asks for a lifetime of 0; any other request is clamped between the minimum
// and maximum below.
constexpr uint32_t kDefaultTokenLifetimeMs = 600000;
constexpr uint32_t kMinTokenLifetimeMs = 10000;
// Renewed at least this often: a channel is never granted for longer.
constexpr uint32_t kMaxTokenLifetimeMs = 600000;
constexpr int32_t kSecurityModeNone = 1;
// The request type of an Open that issues a new token; any other value is treated as a renewal.
constexpr int32_t kOpenIssue = 0;
constexpr uint32_t kBadSecurityModeRejected = 0x80540000;
// Counts every entry of sessions_, including moved or closed sessions not yet dropped by
// ServeSessions.
constexpr size_t kMaxSessionsPerChannel = 10;
// A security token not renewed in its lifetime is still taken for a quarter
// of it more, for a client that renews late.
constexpr int64_t kTokenGraceNumerator = 5;
constexpr int64_t kTokenGraceDenominator = 4;
constexpr size_t kNonceSize = 32;
// A deadline value that never comes: it marks the sessionless deadline as off while a session is
// active.
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

// Session numbers are drawn by all channels of the process, starting at 1, so session ids do not
// repeat across channels.
std::atomic<uint32_t> g_next_session{1};

// Returns kNonceSize bytes, each the low 8 bits of one draw from a per-thread generator seeded
// once from std::random_device.
std::string Nonce() {
  static thread_local std::mt19937 random{std::random_device{}()};
  std::string bytes(kNonceSize, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xff);
  return bytes;
}

}  // namespace

// Fields are in Limits order: receive buffer, send buffer, maximum message size, maximum chunk
// count.
Limits Channel::OwnLimits() {
  return {kReceiveBufferSize, kSendBufferSize, kMaxMessageSize, kMaxChunkCount};
}

// With no registry passed, the channel makes its own, so its sessions cannot be taken over by
// another channel.
Channel::Channel(AddressSpace& space, const ServerConfig& config, uint32_t channel_id,
                 std::shared_ptr<SessionRegistry> registry)
    : space_(space),
      config_(config),
      channel_id_(channel_id),
      registry_(registry ? std::move(registry) : std::make_shared<SessionRegistry>()) {}

// Sessions already taken over by another channel are left alone. For the rest, the back pointer is
// cleared so nothing reaches this channel after destruction.
Channel::~Channel() {
  for (const auto& s : sessions_) {
    bool gone = false;
    {
      std::lock_guard guard(s->lock);
      if (s->channel != this) continue;
      s->channel = nullptr;
      s->publishes.clear();  // their answers had only this channel to go to
      // A never-activated session cannot be resumed elsewhere, so it is closed here; activated
      // ones stay in the registry for ActivateSession on another channel.
      if (!s->activated) {
        CloseLocked(*s);
        gone = true;
      }
    }
    // Removal happens after the session's lock is released.
    if (gone) registry_->Remove(*s);
  }
}

void Channel::Start(const Now& now) {
  if (started_) return;
  started_ = true;
  // A connection gets kSessionlessLimitMs from its first input or tick to open a channel and
  // activate a session.
  sessionless_deadline_ms_ = now.mono_ms + kSessionlessLimitMs;
}

// Returns 0 before Start and after close. Otherwise it returns the earliest of the sessionless
// deadline, the token expiry, and each live session's time-out moment (last request plus timeout).
// For each subscription it adds either its next publish time, when a Publish is waiting, or its
// expiry moment. Example: interval 1000 ms and lifetime count 3 give unserved_since_ms + 3000.
int64_t Channel::NextDueMs() const {
  if (closed_ || !started_) return 0;
  // Before the Open there is no token, so only the sessionless deadline counts.
  if (!open_) return sessionless_deadline_ms_;
  int64_t due = std::min(sessionless_deadline_ms_, token_expiry_ms_);
  for (const auto& s : sessions_) {
    std::lock_guard guard(s->lock);
    if (s->channel != this || s->closed) continue;
    due = std::min(due, s->last_request_ms + s->timeout_ms);
    for (const auto& [id, sub] : s->subscriptions) {
      if (!s->publishes.empty()) {
        due = std::min(due, sub.next_ms);
      } else {
        const auto lifetime = static_cast<int64_t>(sub.interval_ms * sub.lifetime);
        due = std::min(due, sub.unserved_since_ms + lifetime);
      }
    }
  }
  return due;
}

// Bytes are buffered in input_, so a frame split over several calls is handled once it is
// complete. A transport or decode failure appends an Error message and closes the channel for
// good.
void Channel::Receive(std::string_view bytes, const Now& now, std::string& out) {
  Start(now);
  if (closed_) return;
  input_.append(bytes);
  try {
    // Until the Hello has been handled, frames are bounded by our own receive buffer; after it, by
    // the negotiated one. The bound is chosen once per call.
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
  // Refreshes has_session_ and the sessionless deadline, because the requests just handled may
  // have activated or closed sessions.
  if (!closed_) NoteSession(now);
}

void Channel::HandleFrame(const Frame& frame, const Now& now, std::string& out) {
  if (frame.type == "HEL") return HandleHello(frame, out);
  // Every frame other than a Hello before the Hello is a protocol error that closes the
  // connection.
  if (!hello_done_) throw TransportError(kBadTcpMessageTypeInvalid, "hello expected first");
  std::string_view rest;
  const ChunkHeader h = ParseChunkHeader(frame, rest);
  if (frame.type == "OPN") {
    // Open requests must fit in a single chunk; they are handled without the assembler.
    if (frame.chunk != kFinalChunk)
      throw TransportError(kBadTcpMessageTypeInvalid, "chunked open request");
    // Once the channel is open, a renewal must name this channel's id. An initial Open is accepted
    // whatever id it carries.
    if (open_ && h.channel_id != channel_id_)
      throw TransportError(kBadTcpSecureChannelUnknown, "unknown secure channel");
    return HandleOpen(h.request_id, rest, now, out);
  }
  if (frame.type != "MSG" && frame.type != "CLO")
    throw TransportError(kBadTcpMessageTypeInvalid, "unexpected message type");
  if (!open_ || h.channel_id != channel_id_)
    throw TransportError(kBadTcpSecureChannelUnknown, "unknown secure channel");
  // The current token is accepted until its expiry. The previous token is accepted only until its
  // own, earlier-recorded expiry and only while the client has not yet used the current one.
  if (h.token_id == token_id_) {
    if (now.mono_ms >= token_expiry_ms_)
      throw TransportError(kBadSecureChannelTokenUnknown, "security token expired");
    previous_token_id_ = 0;  // the client has moved on to the renewed token
  } else if (h.token_id == 0 || h.token_id != previous_token_id_) {
    throw TransportError(kBadSecureChannelIdInvalid, "unknown security token");
  } else if (now.mono_ms >= previous_token_expiry_ms_) {
    throw TransportError(kBadSecureChannelTokenUnknown, "security token expired");
  }
  // A CLO closes the channel without a reply and without looking at its body.
  if (frame.type == "CLO") {
    closed_ = true;
    return;
  }
  // Returns a message only when the final chunk of a request completes; intermediate chunks
  // produce nothing.
  std::optional<std::string> message = assembler_->Add(h.request_id, frame.chunk, rest);
  if (!message) return;
  HandleMessage(h.request_id, *message, now, out);
  assembler_->Served();
}

void Channel::HandleHello(const Frame& frame, std::string& out) {
  if (hello_done_) throw TransportError(kBadTcpMessageTypeInvalid, "second hello");
  const Hello hello = ParseHello(frame.body);
  // limits_ holds our receive side and the peer's send side, as returned by Negotiate.
  limits_ = Negotiate(hello.limits, OwnLimits());
  // Replies are bounded by the negotiated send buffer and by the client's own message size and
  // chunk count from its Hello; the receive-buffer field is unused here and set to 0.
  peer_limits_ = {0, limits_.send_buffer, hello.limits.max_message, hello.limits.max_chunks};
  // The assembler charges buffered bytes to the registry's shared budget; registry_ is declared
  // before assembler_ so it is destroyed after it.
  assembler_ = std::make_unique<MessageAssembler>(limits_, &registry_->PendingMessageBytes());
  endpoint_url_ = hello.endpoint_url;
  hello_done_ = true;
  out += BuildAcknowledge(limits_);
}

// Chunks the reply for the client's limits and advances send_sequence_ through BuildChunks.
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
    r.ReadNodeId();
    r.DateTime();
    const uint32_t handle = r.UInt32();
    Writer w;
    WriteServiceFault(w, handle, e.Status(), 0);
    chunks = BuildChunks(type, channel_id_, token_id_, send_sequence_, request_id, w.Take(),
                         peer_limits_);
  }
  for (const std::string& c : chunks) out += c;
}

// Only SecurityMode None is served. The client nonce is read and ignored, and the server nonce is
// sent empty.
void Channel::HandleOpen(uint32_t request_id, std::string_view message, const Now& now,
                         std::string& out) {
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
  // A refused mode is answered with a service fault and leaves the channel state unchanged.
  if (mode != kSecurityModeNone) {
    Writer w;
    WriteServiceFault(w, header.handle, kBadSecurityModeRejected, now.ua_time);
    Send("OPN", request_id, w.Take(), out);
    return;
  }
  // An Issue on an open channel and a Renew on an unopened one both close the connection.
  if (request_type == kOpenIssue) {
    if (open_) throw TransportError(kBadTcpMessageTypeInvalid, "channel already open");
    open_ = true;
  } else if (!open_) {
    throw TransportError(kBadTcpSecureChannelUnknown, "renew before issue");
  }
  // The old token stays usable until its old expiry, so messages already sent under it are still
  // taken after a renewal.
  previous_token_id_ = token_id_;
  previous_token_expiry_ms_ = token_expiry_ms_;
  ++token_id_;
  // Example: 0 becomes 600000; 5000 is clamped to 10000, expiring at now + 12500; 60000 expires at
  // now + 75000.
  if (lifetime == 0) lifetime = kDefaultTokenLifetimeMs;
  lifetime = std::clamp(lifetime, kMinTokenLifetimeMs, kMaxTokenLifetimeMs);
  token_expiry_ms_ =
      now.mono_ms + int64_t{lifetime} * kTokenGraceNumerator / kTokenGraceDenominator;
  Writer w;
  w.WriteNodeId(NodeId::Numeric(0, msg::kOpenSecureChannelResponse));
  WriteResponseHeader(w, header.handle, kGood, now.ua_time);
  w.UInt32(0);  // server protocol version
  w.UInt32(channel_id_);
  w.UInt32(token_id_);
  w.DateTime(now.ua_time);
  // The client is told the clamped lifetime, without the grace quarter.
  w.UInt32(lifetime);
  w.ByteString("");  // server nonce
  Send("OPN", request_id, w.Take(), out);
}

// Only sessions listed on this channel are searched, not the registry.
std::shared_ptr<Session> Channel::OwnSession(const NodeId& token) const {
  for (const auto& s : sessions_)
    if (s->token == token) return s;
  return nullptr;
}

void Channel::HandleMessage(uint32_t request_id, std::string_view message, const Now& now,
                            std::string& out) {
  Reader r(message);
  // Stays 0 if decoding fails before the handle is read, so such faults carry handle 0.
  uint32_t handle = 0;
  std::string reply;
  bool deferred = false;
  try {
    const NodeId type = r.ReadNodeId();
    if (type.ns != 0 || type.kind != NodeId::Kind::kNumeric)
      throw ServiceError(kBadServiceUnsupported);
    if (type.numeric == msg::kCloseSecureChannelRequest) {
      closed_ = true;
      return;
    }
    // Peek the request handle for a fault reply.
    Reader peek(message.substr(r.Position()));
    peek.ReadNodeId();
    peek.DateTime();
    handle = peek.UInt32();
    // deferred is set when a Publish is held for later; its answer then goes out from PublishDue
    // instead of here.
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
  if (!deferred) Send("MSG", request_id, reply, out);
  // A Publish may be answerable at once.
  ServeSessions(now, out);
}

// Expects the session's lock to be held. Pending Publish requests are moved to refused_publishes_,
// and the faults for them are sent by SendRefusedPublishes.
void Channel::CloseLocked(Session& s) {
  s.closed = true;
  for (PendingPublish& p : s.publishes) refused_publishes_.push_back(std::move(p));
  s.publishes.clear();
  s.continuations.clear();
  registry_->ReleaseSubscriptions(s);
}

void Channel::SendRefusedPublishes(const Now& now, std::string& out) {
  for (const PendingPublish& p : refused_publishes_) {
    Writer w;
    WriteServiceFault(w, p.handle, kBadNoSubscription, now.ua_time);
    Send("MSG", p.request_id, w.Take(), out);
  }
  refused_publishes_.clear();
}

// Runs under each session's lock. Sessions now served by another channel are dropped without
// closing; timed-out ones are closed, and closed ones are dropped and removed from the registry
// after the lock is released. Refused Publishes go out last, after any closes in this pass have
// queued them.
void Channel::ServeSessions(const Now& now, std::string& out) {
  std::vector<std::shared_ptr<Session>> gone;
  std::erase_if(sessions_, [&](const std::shared_ptr<Session>& s) {
    std::lock_guard guard(s->lock);
    if (s->channel != this) return true;
    if (!s->closed && s->TimedOut(now.mono_ms)) CloseLocked(*s);
    if (s->closed) {
      gone.push_back(s);
      return true;
    }
    ExpireSubscriptions(*s, now);
    PublishDue(*s, now, out);
    return false;
  });
  for (const auto& s : gone) registry_->Remove(*s);
  SendRefusedPublishes(now, out);
}

// Discovery and CreateSession need no session. ActivateSession finds its session through the
// registry, so it may come from another channel. Every other service needs an activated session
// listed here.
std::string Channel::Dispatch(uint32_t type_id, Reader& r, const Now& now, uint32_t request_id,
                              bool& deferred) {
  const RequestHeader h = ReadRequestHeader(r);
  // A request without its time stamp is refused, as the common stacks do by
  // default, so that a client that would fail against them fails here too.
  if (h.timestamp == 0) throw ServiceError(kBadInvalidTimestamp);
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
  if (type_id == msg::kActivateSessionRequest) return ActivateSession(r, now, h.handle, h.token);
  const std::shared_ptr<Session> s = OwnSession(h.token);
  if (!s) throw ServiceError(kBadSessionIdInvalid);
  std::unique_lock guard(s->lock);
  if (s->closed || s->channel != this) throw ServiceError(kBadSessionIdInvalid);
  // Set before the activation check, so even a refused request keeps an unactivated session from
  // timing out.
  s->last_request_ms = now.mono_ms;
  // Runs with the session's lock still held, as CloseLocked requires; the session is dropped by
  // the ServeSessions that follows in HandleMessage.
  if (type_id == msg::kCloseSessionRequest) return CloseSession(r, now, h.handle, *s);
  if (!s->activated) throw ServiceError(kBadSessionNotActivated);
  // Services that need nothing of the session run without its lock: a write
  // calls out to the service.
  switch (type_id) {
    case msg::kTranslateBrowsePathsRequest:
      guard.unlock();
      return Translate(r, now, h.handle);
    case msg::kReadRequest:
      guard.unlock();
      return Read(r, now, h.handle);
    case msg::kWriteRequest:
      guard.unlock();
      return Write(r, now, h.handle);
    case msg::kTransferSubscriptionsRequest:
      guard.unlock();
      return TransferSubscriptions(r, now, h.handle, *s);
    default:
      break;
  }
  // These services run with the session's lock held until they return.
  switch (type_id) {
    case msg::kBrowseRequest:
      return Browse(r, now, h.handle, *s);
    case msg::kBrowseNextRequest:
      return BrowseNext(r, now, h.handle, *s);
    case msg::kRegisterNodesRequest:
      return RegisterNodes(r, now, h.handle);
    case msg::kUnregisterNodesRequest:
      return UnregisterNodes(r, now, h.handle);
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
    case msg::kModifyMonitoredItemsRequest:
      return ModifyMonitoredItems(r, now, h.handle, *s);
    case msg::kPublishRequest:
      return Publish(r, now, h.handle, request_id, *s, deferred);
    case msg::kRepublishRequest:
      return Republish(r, now, h.handle, *s);
    default:
      throw ServiceError(kBadServiceUnsupported);
  }
}

// ---- Discovery and sessions

namespace {

constexpr std::string_view kTcpScheme = "opc.tcp://";

// A URL a client can connect to over this transport.
bool IsTcpUrl(std::string_view url) {
  if (url.size() <= kTcpScheme.size() || url.size() > kMaxEndpointUrl) return false;
  return std::equal(kTcpScheme.begin(), kTcpScheme.end(), url.begin(), [](char scheme, char c) {
    return scheme == std::tolower(static_cast<unsigned char>(c));
  });
}

// The server as discovery describes it; discovery_url is where a client
// finds it (none when empty).
void WriteApplication(Writer& w, const std::string& discovery_url) {
  w.String(kApplicationUri);
  w.String("urn:brovane");
  w.WriteLocalizedText({"", "brovane"});
  w.Int32(0);  // server
  w.NullString();
  w.NullString();
  // The discovery URL array then holds 0 or 1 entries.
  if (discovery_url.empty()) {
    w.Int32(0);
    return;
  }
  w.Int32(1);
  w.String(discovery_url);
}

// Always one endpoint without a certificate, SecurityMode None, offering user-name login and,
// unless anonymous login is refused, anonymous login too.
void WriteEndpoints(Writer& w, const std::string& url, const std::string& discovery_url,
                    const ServerConfig& config) {
  w.Int32(1);
  w.String(url);
  WriteApplication(w, discovery_url);
  w.ByteString("");  // no certificate
  w.Int32(kSecurityModeNone);
  w.String(kPolicyNone);
  // The number of user token policies written below: 1 or 2.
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

// The server has no address of its own to give: the one the client used
// reaches it. A request's URL first (the client may have come through
// another name than its Hello's), else the Hello's.
std::string Channel::DiscoveryUrl(std::string_view requested) const {
  if (IsTcpUrl(requested)) return std::string(requested);
  if (IsTcpUrl(endpoint_url_)) return endpoint_url_;
  return {};
}

std::string Channel::GetEndpoints(Reader& r, const Now& now, uint32_t handle) {
  std::string url = r.String();
  // An empty or overlong requested URL is replaced by the Hello's URL, so the endpoint echoes what
  // the client used.
  if (url.empty() || url.size() > kMaxEndpointUrl) url = endpoint_url_;
  Writer w;
  w.WriteNodeId(NodeId::Numeric(0, msg::kGetEndpointsResponse));
  WriteResponseHeader(w, handle, kGood, now.ua_time);
  WriteEndpoints(w, url, DiscoveryUrl(url), config_);
  return w.Take();
}

std::string Channel::FindServers(Reader& r, const Now& now, uint32_t handle) {
  const std::string url = r.String();
  Writer w;
  w.WriteNodeId(NodeId::Numeric(0, msg::kFindServersResponse));
  WriteResponseHeader(w, handle, kGood, now.ua_time);
  w.Int32(1);
  WriteApplication(w, DiscoveryUrl(url));
  return w.Take();
}

// The client's description, URIs, nonce and certificate are read only to move past them. The
// session is listed here only after the reply has been built and the registry has accepted it, so
// a refusal leaves nothing behind.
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
  auto s = std::make_shared<Session>();
  // The session id is numeric and sequential, while the authentication token is a random opaque
  // value in our namespace.
  const uint32_t number = g_next_session.fetch_add(1);
  s->id = NodeId::Numeric(kOwnNamespace, number);
  s->token = NodeId{kOwnNamespace, NodeId::Kind::kOpaque, 0, Nonce()};
  // Written as a negated >= so that NaN also falls back to the minimum.
  if (!(timeout >= msg::kMinSessionTimeoutMs)) timeout = msg::kMinSessionTimeoutMs;
  timeout = std::min(timeout, msg::kMaxSessionTimeoutMs);
  Writer w;
  w.WriteNodeId(NodeId::Numeric(0, msg::kCreateSessionResponse));
  WriteResponseHeader(w, handle, kGood, now.ua_time);
  w.WriteNodeId(s->id);
  w.WriteNodeId(s->token);
  w.Double(timeout);
  w.ByteString(Nonce());
  w.ByteString("");  // certificate
  WriteEndpoints(w, endpoint_url_, DiscoveryUrl(endpoint_url_), config_);
  w.Int32(0);  // software certificates
  w.NullString();
  w.ByteString("");  // signature
  w.UInt32(kMaxMessageSize);
  s->channel = this;
  s->timeout_ms = static_cast<int64_t>(timeout);
  // The registry may refuse even when this channel is under its own cap.
  if (!registry_->Add(s, now.mono_ms)) throw ServiceError(kBadTooManySessions);
  sessions_.push_back(std::move(s));
  return w.Take();
}

// Credentials are checked before the session's lock is taken; a bad identity is refused with
// nothing changed on the session.
std::string Channel::ActivateSession(Reader& r, const Now& now, uint32_t handle,
                                     const NodeId& session_token) {
  const std::shared_ptr<Session> s = registry_->Find(session_token);
  if (!s) throw ServiceError(kBadSessionIdInvalid);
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
  std::string user;
  // A token with no body counts as anonymous whatever its type id.
  const bool anonymous = token.type == NodeId::Numeric(0, msg::kAnonymousIdentityToken) ||
                         token.encoding == ExtensionObject::kNoBody;
  if (anonymous) {
    if (config_.refuse_anonymous) status = kBadIdentityTokenRejected;
  } else if (token.type == NodeId::Numeric(0, msg::kUserNameIdentityToken)) {
    Reader body(token.body);
    body.String();  // policy id
    user = body.String();
    const std::string password = body.ByteString();
    const std::string algorithm = body.String();
    // Only a clear-text password is taken; any encryption algorithm makes the token invalid.
    if (!algorithm.empty()) {
      status = kBadIdentityTokenInvalid;
    } else if (config_.user.empty() || config_.password.empty()) {
      // Without both configured there is no account to log in to.
      status = kBadUserAccessDenied;
    } else if (user != config_.user || password != config_.password) {
      status = kBadUserAccessDenied;
    }
  } else {
    status = kBadIdentityTokenInvalid;
  }
  // From here the session is activated, or reattached to this channel if it was activated
  // elsewhere.
  if (IsBad(status)) throw ServiceError(status);
  {
    std::lock_guard guard(s->lock);
    if (s->closed) throw ServiceError(kBadSessionIdInvalid);
    if (s->channel != this) {
      // A client back on a new channel takes its session along, as the same
      // user; a session never activated belongs to the channel that made it.
      if (!s->activated) throw ServiceError(kBadSessionIdInvalid);
      if (anonymous != s->anonymous || user != s->identity)
        throw ServiceError(kBadIdentityChangeNotSupported);
      s->channel = this;
      s->publishes.clear();  // sent on the old channel, answered nowhere now
      // Appends the session only when this channel does not already list it, for example a session
      // that went away and came back.
      if (!OwnSession(session_token)) sessions_.push_back(s);
    }
    s->activated = true;
    s->anonymous = anonymous;
    s->identity = user;
    s->last_request_ms = now.mono_ms;
  }
  Writer w;
  w.WriteNodeId(NodeId::Numeric(0, msg::kActivateSessionResponse));
  WriteResponseHeader(w, handle, kGood, now.ua_time);
  w.ByteString(Nonce());
  w.Int32(0);  // results
  w.Int32(0);  // diagnostic infos
  return w.Take();
}

// The session stays in sessions_ until the next ServeSessions; it is closed but not yet dropped.
std::string Channel::CloseSession(Reader&, const Now& now, uint32_t handle, Session& s) {
  CloseLocked(s);
  Writer w;
  w.WriteNodeId(NodeId::Numeric(0, msg::kCloseSessionResponse));
  WriteResponseHeader(w, handle, kGood, now.ua_time);
  return w.Take();
}

// An expired token closes the connection before any publishing. Otherwise sessions are served and
// then the sessionless deadline is checked.
void Channel::Tick(const Now& now, std::string& out) {
  Start(now);
  if (closed_) return;
  if (open_ && now.mono_ms >= token_expiry_ms_) {
    out += BuildError(kBadSecureChannelClosed, "security token not renewed in time");
    closed_ = true;
    return;
  }
  ServeSessions(now, out);
  NoteSession(now);
  // The Error's text says whether the channel or the session step was missing.
  if (has_session_ || now.mono_ms < sessionless_deadline_ms_) return;
  out += BuildError(kBadTimeout,
                    open_ ? "no session activated in time" : "no secure channel opened in time");
  closed_ = true;
}

// Only sessions activated here, still open and not moved away count.
void Channel::NoteSession(const Now& now) {
  has_session_ = std::any_of(sessions_.begin(), sessions_.end(), [this](const auto& s) {
    std::lock_guard guard(s->lock);
    return s->channel == this && s->activated && !s->closed;
  });
  if (has_session_) {
    sessionless_deadline_ms_ = kNever;
  } else if (sessionless_deadline_ms_ == kNever) {
    sessionless_deadline_ms_ = now.mono_ms + kSessionlessLimitMs;
  }
}

}  // namespace opcua
