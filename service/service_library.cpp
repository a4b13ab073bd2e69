/*
 * Exports a C entry that sets the program paths from the executable's path, marks the service
 * running and runs it. Any exception becomes exit code 1.
 */
#include "service/service_library.h"

#include <cstdio>
#include <exception>
#include <string>

#include "core/globals.h"
#include "platform/files.h"
#include "service/service.h"

extern "C" __attribute__((visibility("default"))) int brovane_run_service(const char* exe_file) {
  // No exception leaves the library: the entry's caller knows only codes.
  try {
    const std::string exe = exe_file;
    core::SetProgramPaths(platform::DirectoryOf(exe), platform::FileNameOf(exe));
    core::ServiceRunning = true;
    return service::RunService();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  } catch (...) {
  }
  return 1;
}
