#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// node-opcua as the OPC UA server of the client's tests
// (tests/opcua/node/server.js): started on a port, driven by JSON lines on
// its input, its output lines collected.
namespace ua_test {

class NodeServer {
 public:
  explicit NodeServer(int port);
  ~NodeServer();
  NodeServer(const NodeServer&) = delete;
  NodeServer& operator=(const NodeServer&) = delete;

  // Waits until it serves; false when it never did.
  bool WaitReady();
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
  pid_t pid_ = -1;
  int input_ = -1;
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  std::thread reader_;
};

}  // namespace ua_test
