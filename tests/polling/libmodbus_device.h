#pragma once

#include <modbus/modbus.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/endpoints.h"

namespace testing_support {

// libmodbus as the field device: a Modbus slave with unit address 17 on the
// far end of a pseudo-terminal (RTU), on a loopback port (Modbus TCP), or on a
// loopback port speaking RTU frames (RTU over TCP). Register a holds
// 0x2000 + a, input register a 0x3000 + a; coil a is on when a % 3 == 0, input
// a when a % 2 == 0.
class LibmodbusDevice {
 public:
  enum class Transport { kRtuPty, kModbusTcp, kRtuOverTcp };
  static constexpr int kUnit = 17;
  static constexpr int kImageSize = 1000;

  explicit LibmodbusDevice(Transport transport);
  ~LibmodbusDevice();
  LibmodbusDevice(const LibmodbusDevice&) = delete;
  LibmodbusDevice& operator=(const LibmodbusDevice&) = delete;

  const std::string& pty_path() const { return pty_->slave_path(); }
  int port() const { return listener_->port(); }

  uint16_t HoldingRegister(int wire_address);
  bool Coil(int wire_address);
  void SetHoldingRegister(int wire_address, uint16_t value);
  void SetInputRegister(int wire_address, uint16_t value);
  void SetCoil(int wire_address, bool on);
  void SetInput(int wire_address, bool on);
  // A silent device takes requests in and answers none.
  void SetSilent(bool silent) { silent_ = silent; }
  int Requests() const { return requests_.load(); }
  // Every write request taken, in order: "fc 6, address 30, values [7]" (a
  // coil write's value is its wire word, 65280 for on).
  std::vector<std::string> Writes();

 private:
  void Run();
  void Serve(int fd);

  std::unique_ptr<test_peers::PtyPair> pty_;
  std::unique_ptr<test_peers::TcpListener> listener_;
  modbus_t* ctx_ = nullptr;
  modbus_mapping_t* map_ = nullptr;
  std::mutex mutex_;  // guards map_ between the device thread and the test
  void RecordWrite(const uint8_t* query);

  std::vector<std::string> writes_;  // guarded by mutex_
  std::atomic<int> requests_{0};
  std::atomic<bool> silent_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace testing_support
