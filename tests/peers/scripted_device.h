#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "tests/peers/endpoints.h"

namespace test_peers {

// What the device does with one request. Without a script step it answers
// at once and in one piece.
struct Reply {
  int delay_ms = 0;                         // before anything is sent
  std::vector<uint8_t> garbage_first;       // sent just before the answer
  size_t split_at = 0;                      // > 0: the answer in two parts...
  int split_pause_ms = 0;                   // ...with this pause between them
  bool silent = false;                      // no answer at all
  bool hang_up = false;                     // TCP: close the connection instead of answering
  std::optional<std::vector<uint8_t>> raw;  // these bytes instead of the computed answer
  std::function<void(std::vector<uint8_t>&)> edit;  // changes the answer before it is sent
};

enum class DeviceFraming { kRtu, kMbap };

// A Modbus device of our own for what a real one does not do on request:
// late, split, garbled or missing answers and dropped connections. It serves
// one line (the far end of a pseudo-terminal, or TCP connections accepted one
// at a time on a loopback port), answers functions 1 to 6 and 16 from its own
// register and coil images whatever the unit address, and records every
// request as it arrived.
class ScriptedDevice {
 public:
  // On the far end of a pseudo-terminal; the code under test opens pty_path().
  ScriptedDevice();
  // On a loopback port with the given framing (RTU over TCP or Modbus TCP).
  explicit ScriptedDevice(DeviceFraming framing);
  ~ScriptedDevice();
  ScriptedDevice(const ScriptedDevice&) = delete;
  ScriptedDevice& operator=(const ScriptedDevice&) = delete;

  const std::string& pty_path() const { return pty_->slave_path(); }
  int port() const { return listener_->port(); }

  void Push(Reply reply);
  // Sends bytes on the line now, outside any exchange.
  void SendNow(std::span<const uint8_t> bytes);
  void SetRegister(uint16_t wire_address, uint16_t value);
  uint16_t Register(uint16_t wire_address);
  void SetCoil(uint16_t wire_address, bool on);
  bool Coil(uint16_t wire_address);

  std::vector<std::vector<uint8_t>> Requests();
  // Waits until at least n requests arrived (false after timeout_ms).
  bool WaitRequests(size_t n, int timeout_ms);
  int Connections() const { return connections_.load(); }
  // Answers sent whole (their last byte written), late ones included.
  int Answers() const { return answers_.load(); }
  // Waits until at least n connections were accepted (false after timeout_ms).
  bool WaitConnections(int n, int timeout_ms);
  // TCP: closes the current connection on the device's own thread; returns
  // once it is closed (false when that did not come within timeout_ms).
  bool DropConnection(int timeout_ms);

 private:
  void Run();
  void ServeBytes();
  bool TakeFrame(std::vector<uint8_t>& frame);
  void Handle(const std::vector<uint8_t>& request);
  std::vector<uint8_t> Answer(const std::vector<uint8_t>& request);
  void Send(std::span<const uint8_t> bytes);
  void HangUp();

  DeviceFraming framing_ = DeviceFraming::kRtu;
  std::unique_ptr<PtyPair> pty_;
  std::unique_ptr<TcpListener> listener_;
  std::atomic<int> line_fd_{-1};  // the far end of the pty or the current connection
  std::vector<uint8_t> pending_;

  std::mutex mutex_;
  std::deque<Reply> script_;
  std::vector<std::vector<uint8_t>> requests_;
  std::vector<uint16_t> registers_;
  std::vector<bool> coils_;

  std::atomic<int> connections_{0};
  std::atomic<int> answers_{0};
  std::atomic<bool> drop_requested_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace test_peers
