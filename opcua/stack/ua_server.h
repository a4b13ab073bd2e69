#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "opcua/stack/address_space.h"
#include "opcua/stack/ua_channel.h"

// The OPC UA server on a TCP port: one thread per client connection, each
// driving its Channel. Run blocks until Stop.
namespace opcua {

class Server {
 public:
  explicit Server(std::shared_ptr<AddressSpace> space) : space_(std::move(space)) {}

  // Serves on port (0: the kernel picks one) until Stop; false when the port
  // cannot be opened. Run returns once its connection threads have ended, or
  // after a bounded wait for them; those still running keep the space and
  // the config alive for as long as they need them.
  bool Run(int port, std::shared_ptr<const ServerConfig> config);
  // Also before Run: a stop that comes first makes Run return at once. Waits,
  // bounded, until a running Run has returned, so that after it no
  // connection thread is left to call out to the caller's values.
  void Stop();
  bool Running() const { return running_.load(); }
  // The port being served, once Run listens; 0 before.
  int Port() const { return port_.load(); }

 private:
  std::shared_ptr<AddressSpace> space_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> in_run_{false};
  std::atomic<int> port_{0};
};

// OPC UA time of the system clock.
int64_t UaNow();

}  // namespace opcua
