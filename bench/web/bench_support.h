#pragma once

#include <string>

// What the web benches share: the memory of this process and clients over
// loopback.

namespace web_bench {

// A field of /proc/self/status ("VmRSS", "VmHWM") in MB; 0 when it is
// missing.
double StatusMb(const char* key);

// Starts the peak resident memory (VmHWM) again from what is resident now.
void ResetPeak();

// Connects fd to the given port on loopback; on failure closes it and gives
// -1.
int ConnectToLoopback(int fd, int port);

// A connection to the given port on loopback; receive_bytes: the size of its
// receive buffer (0: the system's). -1 when it cannot be made.
int Connect(int port, int receive_bytes = 0);

// Sends all the bytes; false when the connection ends first.
bool SendAll(int fd, const std::string& bytes);

}  // namespace web_bench
