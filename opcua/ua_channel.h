#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "opcua/address_space.h"
#include "opcua/ua_codec.h"
#include "opcua/ua_transport.h"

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
  // server is held meanwhile.
  std::function<void(int32_t)> on_write;
};

struct Now {
  int64_t mono_ms = 0;  // monotonic milliseconds, for intervals
  int64_t ua_time = 0;  // UTC as OPC UA time stamps
};

struct Session;

class Channel {
 public:
  Channel(AddressSpace& space, const ServerConfig& config, uint32_t channel_id);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Takes received bytes; appends what to send to out. After a failure of
  // the connection protocol out ends with an Error message and Closed() is
  // true.
  void Receive(std::string_view bytes, const Now& now, std::string& out);
  // Publishing: notifications and keep-alives that are due.
  void Tick(const Now& now, std::string& out);
  bool Closed() const { return closed_; }
  // The longest the owner may wait before the next Tick.
  static constexpr int kTickMs = 20;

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
  std::string GetEndpoints(Reader& r, const Now& now, uint32_t handle);
  std::string FindServers(Reader& r, const Now& now, uint32_t handle);
  std::string CreateSession(Reader& r, const Now& now, uint32_t handle);
  std::string ActivateSession(Reader& r, const Now& now, uint32_t handle, Session& s);
  std::string CloseSession(Reader& r, const Now& now, uint32_t handle, const NodeId& token);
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
  std::string Publish(Reader& r, const Now& now, uint32_t handle, uint32_t request_id, Session& s,
                      bool& deferred);
  std::string Republish(Reader& r, const Now& now, uint32_t handle, Session& s);
  void PublishDue(Session& s, const Now& now, std::string& out);

  Session* FindSession(const NodeId& token);

  AddressSpace& space_;
  const ServerConfig& config_;
  const uint32_t channel_id_;
  bool hello_done_ = false;
  bool closed_ = false;
  bool open_ = false;
  Limits limits_;       // negotiated: receive side ours, send side the peer's
  Limits peer_limits_;  // what our replies must fit
  std::unique_ptr<MessageAssembler> assembler_;
  std::string input_;
  std::string endpoint_url_;
  uint32_t token_id_ = 0;
  uint32_t previous_token_id_ = 0;
  uint32_t send_sequence_ = 1;
  std::vector<std::unique_ptr<Session>> sessions_;
};

}  // namespace opcua
