#pragma once

#include <atomic>
#include <chrono>
#include <thread>

namespace slave_test {

// Copies bytes both ways between two descriptors until destroyed: a serial
// master on a pseudo-terminal talks RTU frames over a TCP connection, or to
// another pseudo-terminal.
class Bridge {
 public:
  Bridge(int a, int b);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace slave_test
