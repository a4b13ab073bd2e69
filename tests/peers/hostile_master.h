#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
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

// Frames of a master that does not keep to the framing, for unit 1.
// An MBAP read of one holding register at `address` whose length field says
// `length` (6 is the truth).
std::string MbapRead(uint16_t trans_id, uint16_t address, uint16_t length = 6);
// The same frame as the slave answers it when register `address` holds `value`.
std::string MbapReadAnswer(uint16_t trans_id, uint16_t value);
// An RTU read of one holding register, with its CRC, or with the CRC broken.
std::string RtuRead(uint16_t address);
std::string RtuReadWithBadCrc(uint16_t address);
// The RTU answer to RtuRead when the register holds `value`.
std::string RtuReadAnswer(uint16_t value);

}  // namespace test_peers
