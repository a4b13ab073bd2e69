// Test-only runner: the service's start, main loop and stop in the
// foreground on the program directory given as the first argument.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/globals.h"
#include "service/service.h"

using core::ServiceRunning;
using core::SetProgramPaths;
using service::RunService;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <program directory>\n", argv[0]);
    return 2;
  }
  try {
    SetProgramPaths(argv[1]);
    ServiceRunning = true;
    const int code = RunService();
    std::fflush(nullptr);
    _exit(code);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "start failed: %s\n", e.what());
    std::fflush(nullptr);
    _exit(1);
  }
}
