#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// node-opcua as the OPC UA server of the client's tests
// (tests/opcua/node/server.js): it takes a port the kernel picks and says
// which (a port picked for it beforehand could be taken by another test
// during its slow start), is driven by JSON lines on its input, and its
// output lines are collected.
namespace ua_test {

class NodeServer {
 public:
  // port 0: one the kernel picks. A given port (a server started again where
  // its clients look for it) is tried until it is free.
  explicit NodeServer(int port = 0);
  ~NodeServer();
  NodeServer(const NodeServer&) = delete;
  NodeServer& operator=(const NodeServer&) = delete;

  // Waits until it serves; false when it never did.
  bool WaitReady();
  // The port it serves on, once ready.
  int Port() const { return port_; }
  void Command(const std::string& json);
  // Ends the process at once, as a crashed or switched-off server would.
  void Kill();
  // Stops and resumes the process: its connections stay open, unanswered.
  void Freeze();
  void Thaw();
  bool Saw(const std::string& text) const;
  std::string Output() const;

 private:
  struct Lines {
    std::mutex lock;
    std::vector<std::string> lines;
  };
  void Spawn();
  // The port of its "ready" line; 0 before it.
  int ReadyPort() const;

  int port_ = 0;
  pid_t pid_ = -1;
  int input_ = -1;
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  std::thread reader_;
};

}  // namespace ua_test
