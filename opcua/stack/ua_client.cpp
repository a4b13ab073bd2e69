/*
 * Runs one OPC UA client connection over TCP with no security: Connect walks Hello, channel,
 * session, subscription and monitored items in order, after which the owner calls Publish
 * repeatedly to copy data changes into tags_ and renew the channel token. Call sends a request
 * under send_lock_ and reads frames from input_ until the answer with its request id is complete,
 * so a Call must not run on two threads at once. Writes take another path: QueueWrite snapshots
 * node and token into queue_, and the writer thread sends them under send_lock_ without waiting;
 * their answers are picked up and discarded inside the owner's next Call. Guarded turns thrown
 * transport and decoding failures into status codes.
 */
#include "opcua/stack/ua_client.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <type_traits>
#include <utility>
#include <variant>

#include "opcua/stack/ua_messages.h"
#include "opcua/stack/ua_status.h"
#include "platform/clock.h"
#include "platform/tcp_client.h"

namespace opcua::cli {
namespace {

constexpr uint32_t kBufferSize = 65536;
constexpr uint32_t kMaxMessage = 16 * 1024 * 1024;
constexpr uint32_t kMaxChunks = 4096;
constexpr uint32_t kChannelLifetimeMs = 600000;
constexpr double kSessionTimeoutMs = 60000;
constexpr uint32_t kLifetimeCount = 60;
constexpr uint32_t kKeepAliveCount = 4;
constexpr int kConnectTimeoutMs = 3000;
constexpr int kCallTimeoutMs = 5000;
constexpr int32_t kDefaultPort = 4840;
constexpr uint32_t kRenewPercent = 75;
constexpr uint32_t kPercent = 100;
constexpr std::string_view kScheme = "opc.tcp://";
constexpr char kSessionName[] = "brovane";
constexpr int64_t kTicksPerMicrosecond = 10;
constexpr int64_t kUaTimeAt1970 = 116444736000000000;

// UA DateTime counts 100 ns ticks from 1601; the constant is that count at the Unix epoch, so 1 µs
// past 1970 gives kUaTimeAt1970 + 10.
int64_t UaNow() {
  return platform::SystemUtcMicroseconds() * kTicksPerMicrosecond + kUaTimeAt1970;
}

// Builds the Hello frame by hand; it goes out before any channel exists, so it is not chunked.
std::string Hello(std::string_view url) {
  Writer w;
  // Message type "HEL" followed by the final-chunk marker.
  w.Raw("HELF");
  // Placeholder for the frame size, patched below once the URL is written.
  w.UInt32(0);
  w.UInt32(0);  // version
  w.UInt32(kBufferSize);
  w.UInt32(kBufferSize);
  w.UInt32(kMaxMessage);
  w.UInt32(kMaxChunks);
  w.String(url);
  // Offset 4 is the size field after the four type bytes; the size counts the whole frame.
  w.PatchUInt32(4, static_cast<uint32_t>(w.Size()));
  return w.Take();
}

// Built-in type id less one, so Boolean (1) gives kTypeBoolean (0).
int32_t TypeOf(const Variant& v) {
  if (v.is_array || v.values.empty()) return kTypeUnknown;
  return static_cast<int32_t>(v.type) - 1;
}

// A Float is taken as the shortest decimal that reads back as the same
// float, so that 0.1f is 0.1 and not 0.100000001490116.
double FloatAsDecimal(float f) {
  // to_chars without a format gives the shortest text that round-trips; if it fails, d keeps the
  // plain widening of f.
  std::array<char, 32> text{};
  const auto [end, ec] = std::to_chars(text.data(), text.data() + text.size(), f);
  double d = f;
  if (ec == std::errc()) std::from_chars(text.data(), end, d);
  return d;
}

// Booleans fill only bool_value; other numbers fill double_value, and integers also fill
// int32_value when they fit. An UInt32 of 3000000000 sets double_value only and leaves int32_value
// as it was. Non-numeric alternatives such as strings store nothing.
template <typename T>
void StoreNumber(Tag& tag, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    tag.bool_value = v;
  } else if constexpr (std::is_same_v<T, float>) {
    tag.double_value = FloatAsDecimal(v);
  } else if constexpr (std::is_arithmetic_v<T>) {
    tag.double_value = static_cast<double>(v);
    if constexpr (std::is_integral_v<T>)
      if (std::in_range<int32_t>(v)) tag.int32_value = static_cast<int32_t>(v);
  }
}

// changed and the status and times are set even for a Bad value without data, so the owner still
// sees the new status; the value and type are kept from before in that case.
void Store(Tag& tag, const DataValue& dv) {
  tag.changed = true;
  tag.status = dv.status;
  tag.source_time = dv.source_time;
  tag.server_time = dv.server_time;
  if (!dv.has_value || dv.value.is_array || dv.value.values.empty()) return;
  tag.type = TypeOf(dv.value);
  std::visit([&](const auto& v) { StoreNumber(tag, v); }, dv.value.values.front());
}

}  // namespace

bool SplitUrl(std::string_view url, std::string& host, int32_t& port) {
  if (!url.starts_with(kScheme)) return false;
  url.remove_prefix(kScheme.size());
  url = url.substr(0, url.find('/'));
  port = kDefaultPort;
  const size_t colon = url.rfind(':');
  if (colon != std::string_view::npos && url.find(']', colon) == std::string_view::npos) {
    const std::string_view digits = url.substr(colon + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size() || port <= 0 || port > 65535)
      return false;
    url = url.substr(0, colon);
  }
  if (url.size() > 2 && url.front() == '[' && url.back() == ']')
    url = url.substr(1, url.size() - 2);
  host = std::string(url);
  return !host.empty();
}

Client::Client() = default;

// stopping_ is set under queue_lock_ so the writer's wait predicate cannot miss it between
// checking and sleeping.
Client::~Client() {
  {
    std::lock_guard q(queue_lock_);
    stopping_ = true;
  }
  queue_wake_.notify_all();
  if (writer_.joinable()) writer_.join();
}

Header Client::NextHeader() {
  return HeaderFor(auth_token_);
}

Header Client::HeaderFor(const NodeId& token) {
  // handle_ is atomic because the writer thread builds headers while the owner does too.
  return {token, ++handle_, kCallTimeoutMs, UaNow()};
}

// Each chunk is written in order; the first failing write throws, and a missing connection throws
// before anything is built.
void Client::SendLocked(std::string_view type, uint32_t request_id, const std::string& message) {
  if (!tcp_) throw TransportError(kBadNotConnected, "not connected");
  std::string error;
  for (const std::string& chunk :
       BuildChunks(type, channel_id_, token_id_, sequence_, request_id, message, peer_)) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(chunk.data());
    if (!tcp_->Write({bytes, chunk.size()}, error))
      throw TransportError(kBadConnectionClosed, error);
  }
}

std::string Client::Call(std::string_view type, const std::string& message) {
  uint32_t id = 0;
  {
    // Taking the id and sending under one lock keeps ids unique and the writer's chunks from
    // interleaving with this request's.
    std::lock_guard s(send_lock_);
    id = ++request_id_;
    SendLocked(type, id, message);
  }
  // CloseSecureChannel has no response, so nothing is read.
  if (type == "CLO") return {};
  Limits own{kBufferSize, kBufferSize, kMaxMessage, kMaxChunks};
  MessageAssembler assembler(own);
  std::array<uint8_t, kBufferSize> buffer{};
  std::string error;
  for (;;) {
    // input_ outlives this call, so bytes of a frame read past the answer wait there for the next
    // Call.
    while (std::optional<Frame> frame = TakeFrame(input_, kBufferSize)) {
      if (frame->type == "ERR") throw TransportError(kBadConnectionClosed, "server sent an error");
      std::string_view rest;
      const ChunkHeader h = ParseChunkHeader(*frame, rest);
      if (h.request_id != id) {
        // A write's answer, or one to a request given up on.
        if (frame->chunk != kMoreChunks) Answered(h.request_id);
        continue;
      }
      if (std::optional<std::string> whole = assembler.Add(h.request_id, frame->chunk, rest))
        return std::move(*whole);
    }
    // Blocks for one byte within the read time-out, then takes whatever else has already arrived
    // without waiting.
    uint8_t first = 0;
    if (tcp_->ReadByte(first, error) != platform::TcpClient::ReadResult::kOk)
      throw TransportError(kBadConnectionClosed, "no answer");
    input_.push_back(static_cast<char>(first));
    const size_t n = tcp_->ReadAvailable(buffer);
    input_.append(reinterpret_cast<const char*>(buffer.data()), n);
  }
}

template <typename Exchange>
uint32_t Client::Guarded(OnDecodeError on_decode_error, Exchange&& exchange) {
  try {
    return exchange();
  } catch (const TransportError& e) {
    // The connection is not reset here; the next Connect's Disconnect releases tcp_.
    DropConnection();
    return e.Status();
  } catch (const DecodeError&) {
    if (on_decode_error == OnDecodeError::kDropConnection) DropConnection();
    return kBadDecodingError;
  }
}

// A connection not up yet (while connecting) has nothing to drop.
void Client::DropConnection() {
  if (!connected_) return;
  connected_ = false;
  CloseWrites();
}

uint32_t Client::Connect(const Login& login, double interval_ms) {
  // Any earlier session is closed first. A step that fails leaves tcp_ open and connected_ false;
  // Publish then refuses until Connect succeeds.
  Disconnect();
  // While connecting, connected_ is false, so dropping would do nothing anyway.
  return Guarded(OnDecodeError::kKeepConnection, [&] {
    SessionCreated session;
    uint32_t status = ConnectTcp(login.url);
    if (status == kGood) status = ExchangeHello(login.url);
    if (status == kGood) status = OpenChannel();
    if (status == kGood) status = CreateSession(login.url, session);
    if (status == kGood) status = ActivateSession(login, session);
    if (status == kGood) status = Subscribe(interval_ms);
    if (status == kGood) status = MonitorTags(interval_ms);
    if (status != kGood) return status;
    // Waiting Publish answers would outlive the read time-out otherwise.
    tcp_->set_read_timeout_ms(static_cast<int>(keep_alive_ms_) + kCallTimeoutMs);
    // Set before OpenWrites so a failure earlier never opens the write queue.
    connected_ = true;
    OpenWrites();
    return kGood;
  });
}

uint32_t Client::ConnectTcp(const std::string& url) {
  std::string host;
  int32_t port = 0;
  if (!SplitUrl(url, host, port)) return kBadTcpEndpointUrlInvalid;
  auto tcp = std::make_unique<platform::TcpClient>(host, port);
  tcp->set_connect_timeout_ms(kConnectTimeoutMs);
  tcp->set_read_timeout_ms(kCallTimeoutMs);
  std::string error;
  if (!tcp->Connect(error)) return kBadNotConnected;
  // The writer thread reads tcp_ under send_lock_, so the swap happens under it.
  std::lock_guard s(send_lock_);
  tcp_ = std::move(tcp);
  return kGood;
}

uint32_t Client::ExchangeHello(std::string_view url) {
  const std::string hello = Hello(url);
  std::string error;
  // Written raw: Hello is not a secure-channel message.
  if (!tcp_->Write({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()}, error))
    return kBadConnectionClosed;
  std::array<uint8_t, kBufferSize> buffer{};
  std::optional<Frame> ack;
  // Waits for one whole frame; an ERR frame or anything but ACK ends the connection attempt.
  while (!(ack = TakeFrame(input_, kBufferSize))) {
    uint8_t first = 0;
    if (tcp_->ReadByte(first, error) != platform::TcpClient::ReadResult::kOk)
      return kBadConnectionClosed;
    input_.push_back(static_cast<char>(first));
    input_.append(reinterpret_cast<const char*>(buffer.data()), tcp_->ReadAvailable(buffer));
  }
  if (ack->type != "ACK") return kBadConnectionClosed;
  Reader ar(ack->body);
  ar.UInt32();  // version
  peer_.receive_buffer = ar.UInt32();
  peer_.send_buffer = ar.UInt32();
  peer_.max_message = ar.UInt32();
  peer_.max_chunks = ar.UInt32();
  // Chunks we send are cut to what the server receives.
  peer_.send_buffer = std::clamp<uint32_t>(peer_.receive_buffer, kMinBufferSize, kBufferSize);
  return kGood;
}

uint32_t Client::OpenChannel() {
  const std::string open_bytes =
      Call("OPN", OpenSecureChannelRequest(NextHeader(), kRequestIssue, kChannelLifetimeMs));
  Reader open(open_bytes);
  if (const Response r = OpenResponse(open, msg::kOpenSecureChannelResponse);
      IsBad(r.service_result))
    return r.service_result;
  const ChannelToken token = ReadOpenSecureChannelResponse(open);
  {
    // SendLocked puts these in every chunk, the writer's included, so they change under
    // send_lock_.
    std::lock_guard s(send_lock_);
    channel_id_ = token.channel_id;
    token_id_ = token.token_id;
  }
  // The server's revised lifetime; RenewIfDue measures from channel_opened_ms_.
  lifetime_ms_ = token.lifetime_ms;
  channel_opened_ms_ = platform::MonotonicMs();
  return kGood;
}

uint32_t Client::CreateSession(const std::string& url, SessionCreated& session) {
  const std::string created_bytes =
      Call("MSG", CreateSessionRequest(NextHeader(), url, kSessionName, kSessionTimeoutMs));
  Reader created(created_bytes);
  if (const Response r = OpenResponse(created, msg::kCreateSessionResponse);
      IsBad(r.service_result))
    return r.service_result;
  session = ReadCreateSessionResponse(created);
  // Every later NextHeader carries this token.
  auth_token_ = session.token;
  return kGood;
}

uint32_t Client::ActivateSession(const Login& login, const SessionCreated& session) {
  Identity identity;
  identity.anonymous = login.anonymous;
  // An anonymous login falls back to the standard policy id when the server lists none; a user
  // login fails without contacting the server when no clear user-name policy was offered.
  if (login.anonymous) {
    identity.policy_id = session.anonymous_policy.empty() ? std::string(msg::kAnonymousPolicyId)
                                                          : session.anonymous_policy;
  } else {
    if (session.user_name_policy.empty()) return kBadIdentityTokenInvalid;
    identity.policy_id = session.user_name_policy;
    identity.user = login.user;
    identity.password = login.password;
  }
  const std::string activated_bytes = Call("MSG", ActivateSessionRequest(NextHeader(), identity));
  Reader activated(activated_bytes);
  if (const Response r = OpenResponse(activated, msg::kActivateSessionResponse);
      IsBad(r.service_result))
    return r.service_result;
  return kGood;
}

uint32_t Client::Subscribe(double interval_ms) {
  const std::string sub_bytes = Call(
      "MSG", CreateSubscriptionRequest(NextHeader(), interval_ms, kLifetimeCount, kKeepAliveCount));
  Reader sub(sub_bytes);
  if (const Response r = OpenResponse(sub, msg::kCreateSubscriptionResponse);
      IsBad(r.service_result))
    return r.service_result;
  const SubscriptionCreated created_sub = ReadCreateSubscriptionResponse(sub);
  subscription_id_ = created_sub.id;
  // Revised interval times revised count: 250 ms × 4 gives 1000 ms, used for the read time-out in
  // Connect.
  keep_alive_ms_ = static_cast<uint32_t>(created_sub.interval_ms * created_sub.keep_alive_count);
  return kGood;
}

// Every tag starts over unchanged and of unknown type; the defined ones are
// monitored.
uint32_t Client::MonitorTags(double interval_ms) {
  std::vector<MonitorItem> items;
  for (size_t t = 0; t < tags_.size(); ++t) {
    tags_[t].changed = false;
    tags_[t].type = kTypeUnknown;
    // The client handle is the tag index, which Apply uses to find the tag again.
    if (tags_[t].defined) items.push_back({tags_[t].node, static_cast<uint32_t>(t), interval_ms});
  }
  if (items.empty()) return kGood;
  const std::string mon_bytes =
      Call("MSG", CreateMonitoredItemsRequest(NextHeader(), subscription_id_, items));
  Reader mon(mon_bytes);
  if (const Response r = OpenResponse(mon, msg::kCreateMonitoredItemsResponse);
      IsBad(r.service_result))
    return r.service_result;
  // Only after the items were accepted; a failed Read leaves the types unknown without failing
  // Connect.
  ReadDataTypes();
  return kGood;
}

// A tag whose first notification carries no value (Bad) still needs its type.
void Client::ReadDataTypes() {
  std::vector<NodeId> nodes;
  // which[k] is the tag index of the k-th node read, since undefined tags are skipped.
  std::vector<size_t> which;
  for (size_t t = 0; t < tags_.size(); ++t) {
    if (!tags_[t].defined) continue;
    nodes.push_back(tags_[t].node);
    which.push_back(t);
  }
  const std::string r_bytes = Call("MSG", ReadRequest(NextHeader(), nodes, kAttributeDataType));
  Reader r(r_bytes);
  if (IsBad(OpenResponse(r, msg::kReadResponse).service_result)) return;
  const std::vector<DataValue> values = ReadReadResponse(r);
  for (size_t k = 0; k < values.size() && k < which.size(); ++k) {
    const DataValue& dv = values[k];
    if (IsBad(dv.status) || !dv.has_value || dv.value.values.empty()) continue;
    const NodeId* type = std::get_if<NodeId>(&dv.value.values.front());
    constexpr uint32_t kLastBuiltin = 25;
    // Only namespace-0 built-in ids 1..25 count: DataType i=11 gives 10, kTypeDouble. A type
    // already known is kept.
    if (type && type->ns == 0 && type->kind == NodeId::Kind::kNumeric && type->numeric >= 1 &&
        type->numeric <= kLastBuiltin && tags_[which[k]].type == kTypeUnknown)
      tags_[which[k]].type = static_cast<int32_t>(type->numeric) - 1;
  }
}

void Client::RenewIfDue() {
  if (lifetime_ms_ == 0) return;
  // Renews at 75% of the lifetime: 600000 ms renews after 450000 ms. A lifetime of 0 means no
  // channel is open yet.
  if (platform::MonotonicMs() - channel_opened_ms_ < lifetime_ms_ * kRenewPercent / kPercent)
    return;
  const std::string open_bytes =
      Call("OPN", OpenSecureChannelRequest(NextHeader(), kRequestRenew, kChannelLifetimeMs));
  Reader open(open_bytes);
  // A refusal throws, so Publish's Guarded drops the connection.
  if (IsBad(OpenResponse(open, msg::kOpenSecureChannelResponse).service_result))
    throw TransportError(kBadConnectionClosed, "renewal refused");
  const ChannelToken token = ReadOpenSecureChannelResponse(open);
  {
    std::lock_guard s(send_lock_);
    // A renewal keeps the channel id; only the token changes.
    token_id_ = token.token_id;
  }
  lifetime_ms_ = token.lifetime_ms;
  channel_opened_ms_ = platform::MonotonicMs();
}

void Client::Apply(const Published& p) {
  for (const auto& [handle, value] : p.changes)
    if (handle < tags_.size() && tags_[handle].defined) Store(tags_[handle], value);
}

uint32_t Client::Publish() {
  if (!connected_) return kBadNotConnected;
  // Here an answer that cannot be decoded drops the connection too.
  return Guarded(OnDecodeError::kDropConnection, [&] {
    RenewIfDue();
    const std::string r_bytes = Call("MSG", PublishRequest(NextHeader(), acks_));
    Reader r(r_bytes);
    // Cleared only after the Call returned, so if it throws the acks stay for the next Publish.
    acks_.clear();
    const Response head = OpenResponse(r, msg::kPublishResponse);
    if (IsBad(head.service_result)) return head.service_result;
    const Published p = ReadPublishResponse(r);
    // Only a message carrying notifications has a sequence number to acknowledge; keep-alives do
    // not.
    if (p.has_data) acks_.emplace_back(p.subscription_id, p.sequence);
    Apply(p);
    return p.subscription_status;
  });
}

// Both locks, in the declared order, so no write is mid-send while the session changes.
void Client::OpenWrites() {
  std::lock_guard s(send_lock_);
  std::lock_guard q(queue_lock_);
  // Writes queued under the previous session value are discarded by Send.
  ++session_;
  accepting_ = true;
  // Snapshots let QueueWrite and the writer avoid auth_token_ and tags_, which belong to the
  // holder of lock_.
  write_token_ = auth_token_;
  write_nodes_.assign(tags_.size(), std::nullopt);
  for (size_t t = 0; t < tags_.size(); ++t)
    if (tags_[t].defined) write_nodes_[t] = tags_[t].node;
}

// Writes of a session that ended are not sent on the next one: a command
// late by a reconnect is no longer the operator's command.
void Client::CloseWrites() {
  std::lock_guard s(send_lock_);
  std::lock_guard q(queue_lock_);
  ++session_;
  accepting_ = false;
  // Clearing unanswered_ restores the full kMaxPendingWrites for the next session.
  queue_.clear();
  unanswered_.clear();
}

void Client::Answered(uint32_t request_id) {
  std::lock_guard q(queue_lock_);
  unanswered_.erase(request_id);
}

uint32_t Client::QueueWrite(size_t tag, const Variant& value) {
  std::lock_guard q(queue_lock_);
  if (!accepting_) return kBadNotConnected;
  if (tag >= write_nodes_.size() || !write_nodes_[tag]) return kBadNodeIdUnknown;
  // Queued and sent-but-unanswered writes share the limit: 200 queued plus 56 unanswered refuses
  // the next.
  if (queue_.size() + unanswered_.size() >= kMaxPendingWrites) return kBadResourceUnavailable;
  // The writer is joined by the client's destructor; the library's clients
  // themselves live for the process.
  if (!writer_.joinable()) writer_ = std::thread([this] { WriterLoop(); });
  queue_.push_back({*write_nodes_[tag], value, write_token_, session_});
  queue_wake_.notify_one();
  return kGood;
}

void Client::WriterLoop() {
  for (;;) {
    QueuedWrite write;
    {
      std::unique_lock q(queue_lock_);
      queue_wake_.wait(q, [&] { return stopping_ || !queue_.empty(); });
      // Stopping wins even with writes still queued; those are not sent.
      if (stopping_) return;
      write = std::move(queue_.front());
      queue_.pop_front();
    }
    // Sent outside queue_lock_ so QueueWrite never waits on the network.
    Send(write);
  }
}

void Client::Send(const QueuedWrite& write) {
  // Built before locking; HeaderFor needs only the atomic handle_ and the write's own token.
  const std::string message = WriteRequest(HeaderFor(write.token), write.node, write.value);
  std::lock_guard s(send_lock_);
  uint32_t id = 0;
  {
    std::lock_guard q(queue_lock_);
    // Checked while send_lock_ is held, and CloseWrites needs send_lock_ too, so no write of an
    // ended session goes out after CloseWrites returns.
    if (write.session != session_) return;
    id = ++request_id_;
    // Before sending: the answer may come before this thread runs again.
    unanswered_.insert(id);
  }
  // After a failed send the id stays in unanswered_ until CloseWrites clears it.
  try {
    SendLocked("MSG", id, message);
  } catch (const TransportError&) {
    // The connection failed; the next Publish finds it out and reconnects.
  }
}

uint32_t Client::DeleteSubscription() {
  if (!connected_ || subscription_id_ == 0) return kBadNotConnected;
  return Guarded(OnDecodeError::kKeepConnection, [&] {
    const std::string r_bytes =
        Call("MSG", DeleteSubscriptionsRequest(NextHeader(), subscription_id_));
    Reader r(r_bytes);
    const Response head = OpenResponse(r, msg::kDeleteSubscriptionsResponse);
    // Cleared whatever the service result was, but not when the response header could not be
    // decoded.
    subscription_id_ = 0;
    return head.service_result;
  });
}

void Client::Disconnect() {
  if (tcp_ && connected_) {
    try {
      // The CloseSession answer is waited for but not inspected.
      const std::string r_bytes = Call("MSG", CloseSessionRequest(NextHeader()));
      Reader r(r_bytes);
      Call("CLO", CloseSecureChannelRequest(NextHeader()));
    } catch (const std::exception&) {
      // The server is gone already; nothing more to close.
    }
  }
  CloseWrites();
  {
    std::lock_guard s(send_lock_);
    tcp_.reset();
    channel_id_ = token_id_ = 0;
    // A new channel numbers its chunks from 1 again.
    sequence_ = 1;
  }
  input_.clear();
  connected_ = false;
  auth_token_ = {};
  subscription_id_ = 0;
  acks_.clear();
}

}  // namespace opcua::cli
