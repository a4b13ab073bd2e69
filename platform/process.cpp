/*
 * Starts child processes through posix_spawn, with small wrappers that initialise and destroy the
 * spawn file actions and attributes around each call. RunShell wires a pipe to the shell's
 * standard output, reads it to end of file and only then waits for the child. SpawnDetached starts
 * a child in a new session without waiting. The file also splits text into lines and raises the
 * open-files limit.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/errors.h"

// The spawned child gets this process's environment.
extern char** environ;

namespace platform {

namespace {

constexpr size_t kReadStep = 2048;

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attr_); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
};

// argv[0] is the program path itself, followed by args and a terminating null. The strings must
// outlive the call. posix_spawn returns its error number rather than setting errno, so the code
// passes rc to strerror.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
            posix_spawn_file_actions_t* actions, const posix_spawnattr_t* attributes = nullptr) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), actions, attributes, argv.data(), environ);
  if (rc != 0) throw Error("Cannot start " + program + ": " + std::strerror(rc));
  return pid;
}

}  // namespace

int RunShell(const std::string& command, std::string& output) {
  output.clear();
  int fds[2];
  // Close-on-exec keeps the child from inheriting both pipe ends; it keeps only the copy that dup2
  // places on descriptor 1.
  if (pipe2(fds, O_CLOEXEC) != 0) throw Error(std::string("pipe: ") + std::strerror(errno));
  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), fds[1], 1);
  // Standard error is never read; a pipe left unread would stall a chatty child.
  posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  try {
    pid = Spawn("/bin/sh", {"-c", command}, actions.get());
  } catch (...) {
    close(fds[0]);
    close(fds[1]);
    throw;
  }
  // The parent must drop its own write end, or read would never see end of file while this process
  // still holds a writer.
  close(fds[1]);
  char buf[kReadStep];
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return -1;  // reaped elsewhere (SIGCHLD ignored): the status is lost
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A signal death maps as a shell does, so SIGKILL (9) gives 137. Without WUNTRACED, waitpid
  // reports only ended children.
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

pid_t SpawnDetached(const std::string& program, const std::vector<std::string>& args) {
  FileActions actions;
  // A session of its own: a hang-up or an interrupt in the terminal of whoever
  // started this process does not reach the child.
  SpawnAttributes attributes;
  posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSID);
  return Spawn(program, args, actions.get(), attributes.get());
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n' || c == '\r') {
      lines.push_back(text.substr(start, i - start));
      // CR LF counts as one break, and a final break adds no empty line: "a\n" gives {"a"}, while
      // "a\n\nb" gives {"a", "", "b"}.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = ++i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

bool RaiseOpenFilesLimit(std::string& error) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    error = std::strerror(errno);
    return false;
  }
  // Raising the soft limit up to the hard one needs no privilege; equal limits leave nothing to
  // do.
  if (limit.rlim_cur == limit.rlim_max) return true;  // as high as it may go already
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    error = std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace platform
