/*
 * Runs node-opcua as a child process for the client tests. Spawn forks and execs node on the
 * server script with the port as its argument, keeping one pipe to the child's input and one from
 * its output. A reader thread splits that output into lines inside a shared Lines block. WaitReady
 * polls those lines for the "ready" line, which gives the actual port, or for the port-in-use
 * failure. On port-in-use it kills the child, replaces the lines and spawns again. Command writes
 * JSON lines to the child, and Kill, Freeze and Thaw act on it through signals.
 */
#include "tests/opcua/node_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace ua_test {

namespace {

// Prefix of the line announcing the port; the number follows the space.
constexpr const char* kReady = "ready ";
// What the script prints when its port is taken; WaitReady then retries.
constexpr const char* kPortInUse = R"({"failed":"EADDRINUSE"})";
// node-opcua takes about 4 s of CPU time to load and build its address space
// before it serves: on a busy machine that is many seconds more.
constexpr std::chrono::seconds kStartLimit{60};
// Before another try of a port in use: whoever holds it is a test of the
// parallel run, gone within seconds.
constexpr std::chrono::milliseconds kPortRetryPause{500};

}  // namespace

// Starts the child at once; callers then call WaitReady before using Port.
NodeServer::NodeServer(int port) : port_(port) {
  Spawn();
}

void NodeServer::Spawn() {
  int in[2];
  int out[2];
  // If a pipe cannot be made, nothing is spawned and pid_ stays -1, so WaitReady runs out its time
  // and returns false.
  if (pipe(in) != 0 || pipe(out) != 0) return;
  pid_ = fork();
  // In the child, the pipe ends become stdin and stdout, and the parent's ends are closed.
  if (pid_ == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    close(in[1]);
    close(out[0]);
    const std::string script = testing_support::InTree(BROVANE_NODE_DIR, "/server.js");
    const std::string port_text = std::to_string(port_);
    execl(BROVANE_NODE, "node", script.c_str(), port_text.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl failed; _exit leaves the parent's copied state and gtest's exit
    // handlers alone.
    _exit(127);
  }
  // The parent closes the child's ends. Once the child dies no writer of out is left, so the
  // reader's read returns 0 and the thread ends.
  close(in[0]);
  close(out[1]);
  input_ = in[1];
  const int fd = out[0];
  // The thread holds its own copy of the shared_ptr, so the Lines it fills stay alive even after
  // WaitReady gives lines_ a new block.
  reader_ = std::thread([fd, lines = lines_] {
    std::string pending;
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      // End of file or an error ends the thread.
      if (n <= 0) break;
      pending.append(buffer, static_cast<size_t>(n));
      size_t end;
      // Only complete lines are stored; a partial line stays in pending until its newline arrives.
      while ((end = pending.find('\n')) != std::string::npos) {
        std::lock_guard lock(lines->lock);
        lines->lines.push_back(pending.substr(0, end));
        pending.erase(0, end + 1);
      }
    }
    close(fd);
  });
}

NodeServer::~NodeServer() {
  // Kill first: with the child gone the pipe reaches end of file, and the reader can then be
  // joined without blocking.
  Kill();
  if (reader_.joinable()) reader_.join();
}

bool NodeServer::WaitReady() {
  const auto end = std::chrono::steady_clock::now() + kStartLimit;
  for (;;) {
    bool in_use = false;
    // The lambda records in in_use whether it stopped on the failure line. WaitUntil gets only the
    // time left before the overall 60-second end.
    const bool ready =
        testing_support::WaitUntil([&] { return ReadyPort() != 0 || (in_use = Saw(kPortInUse)); },
                                   std::chrono::duration_cast<std::chrono::milliseconds>(
                                       end - std::chrono::steady_clock::now()));
    if (ready && !in_use) {
      port_ = ReadyPort();
      return true;
    }
    // false on a timeout without port-in-use, or once the deadline has passed.
    if (!in_use || std::chrono::steady_clock::now() >= end) return false;
    Kill();
    // The old reader is joined before lines_ is replaced, so the old failure line cannot be seen
    // again after the respawn.
    if (reader_.joinable()) reader_.join();
    lines_ = std::make_shared<Lines>();
    std::this_thread::sleep_for(kPortRetryPause);
    Spawn();
  }
}

int NodeServer::ReadyPort() const {
  std::lock_guard lock(lines_->lock);
  for (const std::string& line : lines_->lines)
    if (line.rfind(kReady, 0) == 0) return std::atoi(line.c_str() + std::strlen(kReady));
  return 0;
}

void NodeServer::Command(const std::string& json) {
  const std::string line = json + "\n";
  // One line per command, with no check that it was all written. After Kill, input_ is -1 and
  // commands are dropped.
  if (input_ >= 0) (void)!write(input_, line.data(), line.size());
}

void NodeServer::Kill() {
  // Kill can be called again: pid_ and input_ become -1, so a second call does nothing. waitpid
  // reaps the child.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (input_ >= 0) {
    close(input_);
    input_ = -1;
  }
}

void NodeServer::Freeze() {
  // SIGSTOP cannot be caught, so the child stops with its sockets still open until Thaw sends
  // SIGCONT.
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void NodeServer::Thaw() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

bool NodeServer::Saw(const std::string& text) const {
  std::lock_guard lock(lines_->lock);
  for (const std::string& line : lines_->lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

std::string NodeServer::Output() const {
  std::lock_guard lock(lines_->lock);
  std::string all;
  for (const std::string& line : lines_->lines) all += line + "\n";
  return all;
}

}  // namespace ua_test
