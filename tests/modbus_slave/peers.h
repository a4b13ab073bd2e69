#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace slave_test {

// A plain blocking TCP client on loopback, optionally from a given local
// address of the loopback range.
class RawClient {
 public:
  explicit RawClient(int port, const char* from_ip = nullptr);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void Send(const std::string& bytes);
  // Reads until n bytes came, the peer closed, or the time-out passed.
  std::string Receive(size_t n, int timeout_ms = 5000);
  // True once the peer has closed the connection (within the time-out).
  bool ClosedByPeer(int timeout_ms = 5000);
  void Close();

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

// A pseudo-terminal whose both ends are raw; a master opens path().
class Pty {
 public:
  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  int far_end() const { return master_; }
  const std::string& path() const { return path_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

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

// Polls the predicate every 10 ms for up to 10 s.
template <typename Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 1000 && !pred(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return pred();
}

}  // namespace slave_test
