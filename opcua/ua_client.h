#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "opcua/ua_client_messages.h"
#include "opcua/ua_codec.h"
#include "opcua/ua_transport.h"

namespace platform {
class TcpClient;
}

// One connection to an OPC UA server with SecurityPolicy None: a secure
// channel, a session, one subscription with a monitored item per tag whose
// Publish requests the owner sends one at a time, and writes. Not thread
// safe by itself: the library's entry points hold the client's lock.
namespace opcua::cli {

// Value type numbers as the library reports them (the built-in type id less
// one); -1 while unknown.
inline constexpr int32_t kTypeUnknown = -1;
inline constexpr int32_t kTypeBoolean = 0;
inline constexpr int32_t kTypeInt32 = 5;
inline constexpr int32_t kTypeDouble = 10;

inline constexpr uint32_t kBadConnectionClosed = 0x80AE0000;
inline constexpr uint32_t kBadNotConnected = 0x808A0000;

struct Tag {
  bool defined = false;
  NodeId node;
  int32_t type = kTypeUnknown;  // from the last value, else from DataType
  bool changed = false;
  uint32_t status = 0;
  bool bool_value = false;
  int32_t int32_value = 0;
  double double_value = 0;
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
  uint32_t Write(size_t tag, const Variant& value);
  uint32_t DeleteSubscription();
  // Closes the session and the channel as far as the server still listens.
  void Disconnect();
  bool Connected() const { return connected_; }

 private:
  // Sends a request and returns the response message of the same request id.
  std::string Call(std::string_view type, const std::string& message);
  Header NextHeader();
  void Apply(const Published& p);
  void ReadDataTypes();
  void RenewIfDue();

  std::mutex lock_;
  std::vector<Tag> tags_;
  std::unique_ptr<platform::TcpClient> tcp_;
  std::string input_;
  Limits peer_;
  uint32_t channel_id_ = 0;
  uint32_t token_id_ = 0;
  uint32_t sequence_ = 1;
  uint32_t request_id_ = 0;
  uint32_t handle_ = 0;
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
