#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "opcua/stack/address_space.h"
#include "opcua/stack/ua_codec.h"
#include "opcua/stack/ua_transport.h"

// One client connection of the server: the connection protocol, the secure
// channel with SecurityPolicy None, its sessions and their subscriptions.
// It never touches a socket or a clock: bytes and times go in, bytes come
// out, so tests and the fuzzer drive it directly.
namespace opcua {

struct ServerConfig {
  bool refuse_anonymous = false;
  std::string user;
  std::string password;
  // Called with the index of a variable a client wrote; no lock of the
  // server is held meanwhile. Its result is the write's answer: a value the
  // service did not apply is not answered Good.
  std::function<uint32_t(int32_t)> on_write;
};

struct Now {
  int64_t mono_ms = 0;  // monotonic milliseconds, for intervals
  int64_t ua_time = 0;  // UTC as OPC UA time stamps
};

struct Session;
struct PendingPublish;
class SessionRegistry;

class Channel {
 public:
  // Channels of one server share its registry, so that a session can move
  // from one to another; without one the channel keeps its own.
  Channel(AddressSpace& space, const ServerConfig& config, uint32_t channel_id,
          std::shared_ptr<SessionRegistry> registry = nullptr);
  // Sessions activated here stay for their client to come back on another
  // channel; those never activated go.
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Takes received bytes; appends what to send to out. After a failure of
  // the connection protocol out ends with an Error message and Closed() is
  // true.
  void Receive(std::string_view bytes, const Now& now, std::string& out);
  // Publishing and the time limits: notifications and keep-alives that are
  // due; a connection without an activated session for too long, a security
  // token or a session that has run out of time is closed. The first call
  // (or the first Receive) starts the connection's clock.
  void Tick(const Now& now, std::string& out);
  bool Closed() const { return closed_; }
  // The monotonic time of the next thing Tick has to do, unless input comes
  // first.
  int64_t NextDueMs() const;
  // Whether a session is activated here (as of the last Receive or Tick): a
  // connection without one holds nothing for its client yet.
  bool HasActiveSession() const { return has_session_; }

  // How long a connection may go without an activated session: a new one
  // has this long for its Hello, its secure channel and its session, and
  // one whose last session has gone has this long for the next. Sockets and
  // channels that never log in cannot hold the server for longer.
  static constexpr int64_t kSessionlessLimitMs = 10000;

  // The limits this side announces.
  static Limits OwnLimits();

 private:
  void HandleFrame(const Frame& frame, const Now& now, std::string& out);
  void HandleHello(const Frame& frame, std::string& out);
  void HandleOpen(uint32_t request_id, std::string_view message, const Now& now, std::string& out);
  void HandleMessage(uint32_t request_id, std::string_view message, const Now& now,
                     std::string& out);
  void Send(std::string_view type, uint32_t request_id, const std::string& message,
            std::string& out);

  // Services; each returns the whole reply message (type id and body).
  std::string Dispatch(uint32_t type_id, Reader& r, const Now& now, uint32_t request_id,
                       bool& deferred);
  // Where a client finds this server, given the URL a request names.
  std::string DiscoveryUrl(std::string_view requested) const;
  std::string GetEndpoints(Reader& r, const Now& now, uint32_t handle);
  std::string FindServers(Reader& r, const Now& now, uint32_t handle);
  std::string CreateSession(Reader& r, const Now& now, uint32_t handle);
  std::string ActivateSession(Reader& r, const Now& now, uint32_t handle, const NodeId& token);
  std::string CloseSession(Reader& r, const Now& now, uint32_t handle, Session& s);
  // The bytes a browse reply may take: what the client takes in one
  // message, less what the reply holds besides its references.
  size_t ReplyRoom() const;
  std::string Browse(Reader& r, const Now& now, uint32_t handle, Session& s);
  std::string BrowseNext(Reader& r, const Now& now, uint32_t handle, Session& s);
  std::string Translate(Reader& r, const Now& now, uint32_t handle);
  std::string RegisterNodes(Reader& r, const Now& now, uint32_t handle);
  std::string UnregisterNodes(Reader& r, const Now& now, uint32_t handle);
  std::string Read(Reader& r, const Now& now, uint32_t handle);
  std::string Write(Reader& r, const Now& now, uint32_t handle);
  std::string CreateSubscription(Reader& r, const Now& now, uint32_t handle, Session& s);
  std::string ModifySubscription(Reader& r, const Now& now, uint32_t handle, Session& s);
  std::string DeleteSubscriptions(Reader& r, const Now& now, uint32_t handle, Session& s);
  std::string SetPublishingMode(Reader& r, const Now& now, uint32_t handle, Session& s);
  std::string CreateMonitoredItems(Reader& r, const Now& now, uint32_t handle, Session& s);
  std::string DeleteMonitoredItems(Reader& r, const Now& now, uint32_t handle, Session& s);
  std::string SetMonitoringMode(Reader& r, const Now& now, uint32_t handle, Session& s);
  std::string ModifyMonitoredItems(Reader& r, const Now& now, uint32_t handle, Session& s);
  std::string TransferSubscriptions(Reader& r, const Now& now, uint32_t handle, Session& s);
  std::string Publish(Reader& r, const Now& now, uint32_t handle, uint32_t request_id, Session& s,
                      bool& deferred);
  std::string Republish(Reader& r, const Now& now, uint32_t handle, Session& s);
  void PublishDue(Session& s, const Now& now, std::string& out);
  // Subscriptions whose lifetime passed without a Publish request go; with
  // no subscription left the waiting Publish requests are refused.
  void ExpireSubscriptions(Session& s, const Now& now);
  // Every session of this channel: time-outs, expiries and publishing; lets
  // go of sessions closed or moved to another channel.
  void ServeSessions(const Now& now, std::string& out);
  void Start(const Now& now);
  // Notes whether a session is activated here, and from when the
  // connection goes without one.
  void NoteSession(const Now& now);
  // Ends a session of this channel (its lock held): its Publish requests are
  // refused and its subscriptions go.
  void CloseLocked(Session& s);
  void SendRefusedPublishes(const Now& now, std::string& out);

  std::shared_ptr<Session> OwnSession(const NodeId& token) const;

  AddressSpace& space_;
  const ServerConfig& config_;
  const uint32_t channel_id_;
  bool hello_done_ = false;
  bool closed_ = false;
  bool open_ = false;
  // Before the assembler, which gives its bytes back to the registry's budget.
  std::shared_ptr<SessionRegistry> registry_;
  Limits limits_;       // negotiated: receive side ours, send side the peer's
  Limits peer_limits_;  // what our replies must fit
  std::unique_ptr<MessageAssembler> assembler_;
  std::string input_;
  std::string endpoint_url_;
  uint32_t token_id_ = 0;
  uint32_t previous_token_id_ = 0;  // 0 once the client uses the current one
  uint32_t send_sequence_ = 1;
  bool started_ = false;
  bool has_session_ = false;
  // When the connection is closed unless a session has been activated by
  // then; kNever while one is.
  int64_t sessionless_deadline_ms_ = 0;
  int64_t token_expiry_ms_ = 0;
  int64_t previous_token_expiry_ms_ = 0;
  // Sessions created or activated here; those that moved on or closed are
  // dropped at the next Tick.
  std::vector<std::shared_ptr<Session>> sessions_;
  // Publish requests of sessions and subscriptions that went, to be refused.
  std::vector<PendingPublish> refused_publishes_;
};

}  // namespace opcua
