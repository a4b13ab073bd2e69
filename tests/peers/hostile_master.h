#pragma once

#include <atomic>
#include <cstddef>
#include <thread>

namespace test_peers {

// A hostile master: one connection to a server on 127.0.0.1 on which a thread
// sends garbage as fast as the server takes it, until the object goes.
class Flooder {
 public:
  explicit Flooder(int port);
  ~Flooder();
  Flooder(const Flooder&) = delete;
  Flooder& operator=(const Flooder&) = delete;

  bool connected() const { return fd_ >= 0; }
  size_t bytes_sent() const { return sent_.load(); }

 private:
  void Run();

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> sent_{0};
  std::thread thread_;
};

}  // namespace test_peers
