#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

// Tests of a process out of descriptors. Such a test runs in a process of its
// own, started under prlimit: lowering this program's own limit would take
// descriptors from its other tests and from the sanitizers, which share it.

namespace testing_support {

struct ChildRun {
  bool passed = false;
  std::string output;
};

// Runs one test of this program (its full name; a DISABLED_ one, so that
// it runs only here) alone in a process of its own, under prlimit's soft and
// hard limit of files_limit open files.
inline ChildRun RunTestUnderFilesLimit(const std::string& test, int files_limit) {
  char self[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {false, "this program's path is unknown"};
  // The child runs its one test whole: no shard of this run's, and no
  // report file of this run's, reaches it.
  const std::string limit = std::to_string(files_limit);
  const std::string command =
      "exec env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX -u GTEST_SHARD_STATUS_FILE "
      "-u GTEST_OUTPUT /usr/bin/prlimit --nofile=" +
      limit + ":" + limit + " '" + std::string(self, static_cast<size_t>(n)) +
      "' --gtest_also_run_disabled_tests --gtest_filter=" + test + " 2>&1";
  ChildRun run;
  const int status = platform::RunShell(command, run.output);
  run.passed = status == 0 && run.output.find("[  PASSED  ] 1 test.") != std::string::npos;
  return run;
}

// Takes every descriptor this process has left; gives all back when it goes.
class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp() {
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
  }
  ~DescriptorsUsedUp() {
    for (const int fd : taken_) close(fd);
  }
  DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
  DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

 private:
  std::vector<int> taken_;
};

// CPU time this process has used, in seconds.
inline double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Whether the peer closes the connection within the time.
inline bool ClosedWithin(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  char c;
  return recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

// What a server did for peers that connected while every descriptor of
// this process was taken.
struct OutOfDescriptorsRun {
  int connected = 0;
  int turned_away = 0;     // closed by the server within 5 s
  double cpu_spent_s = 0;  // this process's CPU in the second after
};

// Connects peer_count peers to addr with every descriptor used up (their
// sockets made before), sees each closed, then measures a second of CPU: a
// spinning listener would burn about all of it. Only plain values are kept
// meanwhile, and the checks come once descriptors are free: a failed check
// builds its message in objects that UndefinedBehaviorSanitizer would first
// probe through a pipe, which fails then and reads as a bad object.
inline OutOfDescriptorsRun ConnectWithDescriptorsUsedUp(const sockaddr_in& addr, int peer_count) {
  constexpr int kClosedWithinMs = 5000;
  std::vector<int> peers;
  for (int i = 0; i < peer_count; ++i)
    peers.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  OutOfDescriptorsRun run;
  DescriptorsUsedUp used_up;
  for (const int fd : peers)
    run.connected +=
        connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ? 1 : 0;
  for (const int fd : peers) run.turned_away += ClosedWithin(fd, kClosedWithinMs) ? 1 : 0;
  const double cpu_before = ProcessCpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  run.cpu_spent_s = ProcessCpuSeconds() - cpu_before;
  for (const int fd : peers) close(fd);
  return run;
}

}  // namespace testing_support
