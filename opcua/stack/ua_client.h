#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "opcua/stack/ua_client_messages.h"
#include "opcua/stack/ua_codec.h"
#include "opcua/stack/ua_transport.h"

namespace platform {
class TcpClient;
}

// One connection to an OPC UA server with SecurityPolicy None: a secure
// channel, a session, one subscription with a monitored item per tag whose
// Publish requests the owner sends one at a time, and writes. Connecting,
// publishing and closing are not thread safe by themselves: the library's
// entry points hold the client's lock for them. Writes are queued from any
// thread without that lock and sent by the client's own writer thread, so a
// writer never waits for a Publish that the server holds back.
namespace opcua::cli {

// Value type numbers as the library reports them (the built-in type id less
// one); -1 while unknown.
inline constexpr int32_t kTypeUnknown = -1;
inline constexpr int32_t kTypeBoolean = 0;
inline constexpr int32_t kTypeSByte = 1;
inline constexpr int32_t kTypeByte = 2;
inline constexpr int32_t kTypeInt16 = 3;
inline constexpr int32_t kTypeUInt16 = 4;
inline constexpr int32_t kTypeInt32 = 5;
inline constexpr int32_t kTypeUInt32 = 6;
inline constexpr int32_t kTypeInt64 = 7;
inline constexpr int32_t kTypeUInt64 = 8;
inline constexpr int32_t kTypeFloat = 9;
inline constexpr int32_t kTypeDouble = 10;

inline constexpr uint32_t kBadConnectionClosed = 0x80AE0000;
inline constexpr uint32_t kBadNotConnected = 0x808A0000;
inline constexpr uint32_t kBadResourceUnavailable = 0x80040000;

// Writes queued or sent and not answered yet, per connection: beyond it a
// server that stopped answering costs no more memory, the writes are refused.
inline constexpr size_t kMaxPendingWrites = 256;

struct Tag {
  bool defined = false;
  NodeId node;
  int32_t type = kTypeUnknown;  // from the last value, else from DataType
  bool changed = false;
  uint32_t status = 0;
  bool bool_value = false;
  int32_t int32_value = 0;  // an integer that fits
  double double_value = 0;  // any number but a Boolean
  int64_t source_time = 0;
  int64_t server_time = 0;
};

struct Login {
  bool anonymous = true;
  std::string user;
  std::string password;
  std::string url;
};

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::mutex& Lock() { return lock_; }
  std::vector<Tag>& Tags() { return tags_; }

  // Opens the channel and session, subscribes every defined tag and reads
  // their DataType. Good (0) or the failing status.
  uint32_t Connect(const Login& login, double interval_ms);
  // Sends one Publish and takes its answer apart into the tags. Good, or a
  // Bad status when the service or the connection failed.
  uint32_t Publish();
  // Queues a write of the tag's node and returns at once: Good when queued,
  // BadNotConnected while there is no session, BadNodeIdUnknown for a tag
  // that is not subscribed, BadResourceUnavailable when kMaxPendingWrites
  // are waiting. A queued write is dropped when its session ends unsent.
  uint32_t QueueWrite(size_t tag, const Variant& value);
  uint32_t DeleteSubscription();
  // Closes the session and the channel as far as the server still listens.
  void Disconnect();
  bool Connected() const { return connected_; }

 private:
  struct QueuedWrite {
    NodeId node;
    Variant value;
    NodeId token;
    uint64_t session = 0;
  };

  // Sends a request and returns the response message of the same request id.
  std::string Call(std::string_view type, const std::string& message);
  // Sends one request; the caller holds send_lock_.
  void SendLocked(std::string_view type, uint32_t request_id, const std::string& message);
  Header NextHeader();
  Header HeaderFor(const NodeId& token);
  void OpenWrites();
  void CloseWrites();
  void Answered(uint32_t request_id);
  void WriterLoop();
  void Send(const QueuedWrite& write);
  void Apply(const Published& p);
  void ReadDataTypes();
  void RenewIfDue();

  // The steps of Connect; each gives Good or the status Connect fails with.
  uint32_t ConnectTcp(const std::string& url);
  uint32_t ExchangeHello(std::string_view url);
  uint32_t OpenChannel();
  uint32_t CreateSession(const std::string& url, SessionCreated& session);
  uint32_t ActivateSession(const Login& login, const SessionCreated& session);
  uint32_t Subscribe(double interval_ms);
  uint32_t MonitorTags(double interval_ms);

  enum class OnDecodeError { kKeepConnection, kDropConnection };
  // Runs one exchange with the server: a broken connection is dropped and
  // gives its status; an answer that cannot be decoded gives
  // BadDecodingError.
  template <typename Exchange>
  uint32_t Guarded(OnDecodeError on_decode_error, Exchange&& exchange);
  void DropConnection();

  // Lock order: lock_, send_lock_, queue_lock_.
  std::mutex lock_;
  std::vector<Tag> tags_;
  std::string input_;
  Limits peer_;
  std::atomic<uint32_t> handle_{0};

  // The sending half of the connection, shared with the writer thread. The
  // holder of lock_ reads from tcp_ without it: only that holder replaces it.
  std::mutex send_lock_;
  std::unique_ptr<platform::TcpClient> tcp_;
  uint32_t channel_id_ = 0;
  uint32_t token_id_ = 0;
  uint32_t sequence_ = 1;
  uint32_t request_id_ = 0;

  std::mutex queue_lock_;
  std::condition_variable queue_wake_;
  bool accepting_ = false;
  uint64_t session_ = 0;  // changes with each session, under both locks above
  NodeId write_token_;
  std::vector<std::optional<NodeId>> write_nodes_;
  std::deque<QueuedWrite> queue_;
  std::set<uint32_t> unanswered_;
  bool stopping_ = false;
  // Started with the first write; joined by the destructor.
  std::thread writer_;

  int64_t channel_opened_ms_ = 0;
  uint32_t lifetime_ms_ = 0;
  NodeId auth_token_;
  uint32_t subscription_id_ = 0;
  uint32_t keep_alive_ms_ = 0;
  std::vector<std::pair<uint32_t, uint32_t>> acks_;
  bool connected_ = false;
};

// Host and port of an "opc.tcp://host:port/path" address (port 4840 when
// not given); false when it is no such address.
bool SplitUrl(std::string_view url, std::string& host, int32_t& port);

}  // namespace opcua::cli
