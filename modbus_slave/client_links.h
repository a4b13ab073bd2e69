#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/tcp_client.h"
#include "platform/thread.h"

// The three outgoing TCP links: the service dials a remote master and serves
// it like a connection of its own Modbus TCP servers. Links 1 and 2 carry
// requests into slot 1 of server 1 and 2; link 3 only keeps its connection.

namespace modbus_slave {

inline constexpr int32_t kClientLinkCount = 3;
// The link that only keeps its connection.
inline constexpr int32_t kIecClientLink = 3;

// The link's timing; tests shorten the long waits.
struct LinkTimings {
  int64_t start_delay_ms = 1200;     // after the start has completed
  int64_t retry_after_ms = 30000;    // after a failed or last attempt
  int64_t silence_limit_ms = 50000;  // without activity the link is dropped
  int read_timeout_ms = 111;
  int first_connect_timeout_ms = 10000;
  int connect_timeout_ms = 15000;  // every reconnection
  int64_t step_pause_ms = 50;
  int64_t iec_step_pause_ms = 160;  // link 3
};

// A send buffer beyond this is dropped unsent.
inline constexpr size_t kLinkOutBufLimit = 62000;

class Toprosdevice final : public platform::Thread {
 public:
  Toprosdevice(int32_t thread_no, std::string host, int32_t port, const LinkTimings& timings);

  const std::string Host;
  const int32_t Port;
  const int32_t ThreadNo;
  std::string ClientName;  // set before the thread starts

  // Replaces the send buffer with an answer; any thread.
  void PutAnswer(std::string answer);
  bool IsConnected() const { return connected_.load(); }
  // Starts the thread (an enabled link).
  void Run() {
    started_ = true;
    Start(false);
  }
  bool Started() const { return started_.load(); }
  // Leaves the link's loop (tests; the service never stops a link).
  void Stop() { Terminate(); }

 protected:
  void Execute() override;

 private:
  void FirstConnect();
  void LinkStep();
  std::string ReadBytes();
  void WriteBytes(const std::string& bytes);
  void HandleReceived();
  void ClientDisconnected() { connected_ = false; }
  void DisconnectClient();
  bool ClientUp();
  void Pause(int64_t ms);

  const LinkTimings timings_;
  std::unique_ptr<platform::TcpClient> Client;
  std::mutex OutBufLock;
  std::string OutBuf;  // guarded by OutBufLock
  std::string InBuf;
  std::optional<int64_t> LastConnectTry;  // monotonic ms
  int64_t LastActivity = 0;
  bool ReconnectRequest = false;
  bool DisconnectRequest = false;
  std::atomic<bool> connected_{false};
  std::atomic<bool> started_{false};
};

// Makes the three links from the settings and starts the enabled ones with
// these timings; the slave's answers for slot 1 go to links 1 and 2.
void CreateClientLinks(const LinkTimings& timings);
// Link 1..3 once created; nullptr otherwise.
Toprosdevice* ClientLink(int32_t k);
// Tells every link to stop and waits until they have (false after timeout_ms).
bool StopClientLinks(int timeout_ms);

}  // namespace modbus_slave
