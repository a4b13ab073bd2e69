#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "opcua/address_space.h"
#include "opcua/ua_channel.h"

// The OPC UA server on a TCP port: one thread per client connection, each
// driving its Channel. Run blocks until Stop.
namespace opcua {

class Server {
 public:
  explicit Server(std::shared_ptr<AddressSpace> space) : space_(std::move(space)) {}

  // Serves on port (0: the kernel picks one) until Stop; false when the port
  // cannot be opened. Connection threads keep the space and the config alive
  // for as long as they run, past the return of Run.
  bool Run(int port, std::shared_ptr<const ServerConfig> config);
  // Also before Run: a stop that comes first makes Run return at once.
  void Stop() {
    stop_requested_.store(true);
    running_.store(false);
  }
  bool Running() const { return running_.load(); }
  // The port being served, once Run listens; 0 before.
  int Port() const { return port_.load(); }

 private:
  std::shared_ptr<AddressSpace> space_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_requested_{false};
  std::atomic<int> port_{0};
};

// OPC UA time of the system clock.
int64_t UaNow();

}  // namespace opcua
