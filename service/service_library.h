#pragma once

// The service as a shared library that the program entry loads only once it
// is to run the service: the standby copy, which only waits, maps none of the
// libraries the service needs (HTTP, TLS, compression).

// Its one exported entry point, "brovane_run_service": sets the program paths
// from the executable's path, runs the service and returns its exit code (1
// when the start throws).
extern "C" int brovane_run_service(const char* exe_file);
using ServiceEntry = decltype(&brovane_run_service);
inline constexpr const char* kServiceEntryName = "brovane_run_service";
