#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace test_peers {

// A pseudo-terminal whose far end (the master) is raw before anybody opens
// the near end; the code under test opens slave_path() like a serial port.
// The pair keeps its own slave handle open so the far end never sees a hang-up.
class PtyPair {
 public:
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  int far_end() const { return master_; }
  const std::string& slave_path() const { return path_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// A TCP listener on 127.0.0.1 with a port the kernel chose.
class TcpListener {
 public:
  TcpListener();
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  int port() const { return port_; }
  // An accepted connection, or -1 when none came within timeout_ms.
  int Accept(int timeout_ms);
  void Close();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A plain blocking TCP client of a server on 127.0.0.1, optionally from a
// given local address of the loopback range (for the tests of address filters).
class LoopbackClient {
 public:
  explicit LoopbackClient(int port, const char* from_ip = nullptr);
  ~LoopbackClient();
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  // Throws when not every byte went out.
  void Send(std::string_view bytes);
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

}  // namespace test_peers
