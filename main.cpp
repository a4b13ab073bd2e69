// Program entry: the standby copy, daemonising and the run of the service.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/globals.h"
#include "platform/dynamic_library.h"
#include "platform/files.h"
#include "service/service_library.h"
#include "service/standby.h"

using core::SetProgramPaths;
using service::RunStandby;
using service::StartWatchdogAndWait;

#ifndef BROVANE_EXE_FILE
#define BROVANE_EXE_FILE "/etc/brovane/brovane"
#endif
#ifndef BROVANE_SERVICE_LIBRARY
#define BROVANE_SERVICE_LIBRARY "/etc/brovane/libbrovane-service.so"
#endif

namespace {

constexpr const char* kStandbySwitch = "-w";
constexpr mode_t kDaemonUmask = 033;

void SetFixedPaths() {
  const std::string exe = BROVANE_EXE_FILE;
  SetProgramPaths(platform::DirectoryOf(exe), platform::FileNameOf(exe));
}

// Forks; the parent ends at once with exit code 0 and the child goes on.
void ForkAndLeaveParent() {
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("Error forking the process");
  if (pid > 0) _exit(0);
}

void Daemonise() {
  ForkAndLeaveParent();
  if (setsid() < 0) throw std::runtime_error("Impossible to create an independent session");
  signal(SIGCHLD, SIG_IGN);
  ForkAndLeaveParent();
  // The standard files go to /dev/null, so the daemon keeps no terminal or
  // pipe of whoever started it.
  const int null_fd = open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    for (int fd = 0; fd <= 2; ++fd) dup2(null_fd, fd);
    if (null_fd > 2) close(null_fd);
  }
  std::puts("Test writeln");
  umask(kDaemonUmask);
  if (chdir("/") != 0) {
    // The service uses absolute paths only; a failed chdir changes nothing.
  }
}

// The service's entry point. Loaded only by the process that is to run the
// service, so that a waiting standby copy stays small; the library is never
// unloaded.
ServiceEntry LoadService() {
  std::string why;
  const auto library = platform::DynamicLibrary::Open(BROVANE_SERVICE_LIBRARY, &why);
  void* entry = library ? library->Symbol(kServiceEntryName) : nullptr;
  if (entry == nullptr) {
    if (why.empty()) why = std::string("no entry point ") + kServiceEntryName;
    std::fprintf(stderr, "%s: %s\n", BROVANE_SERVICE_LIBRARY, why.c_str());
    std::fflush(stderr);
    return nullptr;
  }
  return reinterpret_cast<ServiceEntry>(entry);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    SetFixedPaths();
    if (argc > 1 && std::strcmp(argv[1], kStandbySwitch) == 0) {
      RunStandby();
      // From here on this process is the service: it no longer shows the
      // switch, so a younger standby copy does not take it for a standby.
      std::memset(argv[1], 0, std::strlen(argv[1]));
    }
    // A service that cannot run leaves no standby copy behind to retry it.
    const ServiceEntry run_service = LoadService();
    if (run_service == nullptr) return 1;
    StartWatchdogAndWait();
    if (getpid() == 1) return 0;
    Daemonise();
    const int code = run_service(BROVANE_EXE_FILE);
    std::fflush(nullptr);
    _exit(code);  // no static destructor may race a worker thread
  } catch (...) {
    _exit(1);  // the standby copy takes over
  }
}
