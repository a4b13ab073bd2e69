#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "polling/device_tables.h"
#include "polling/line_registry.h"

namespace polling {

class TOpros_device;

// The polling threads: one per serial line or TCP endpoint, made at the full
// start from the device table and told to stop by the service stop.

inline constexpr int32_t kOprosThreadCapacity = 90;

// Entries 1..OprosThreadCount. A thread object is never freed while the
// process runs (a stopped thread may still be finishing its device), so a
// pointer here stays valid.
extern std::array<TOpros_device*, kOprosThreadCapacity + 1> OprosThreads;
extern int32_t OprosThreadCount;

// Makes one thread per line, copies each device into the thread of its line
// and starts them. Returns the error text of the transparent channels.
std::string CreateModBusDevThreads();
// The grouping half of CreateModBusDevThreads: the threads are made and
// filled but not started.
void MakeModBusDevThreads();
// Drops the queued device writes, tells every thread to stop and waits (up to
// platform::kThreadStopWaitMs) until they have; their objects stay.
void StopModBusDevThreads();

// How a line's thread is started (TOpros_device::Start). Tests put in one
// that fails as a thread creation can; nullptr restores the real start. Not
// for use while threads are being started.
using PollThreadStarter = void (*)(TOpros_device& line);
void SetPollThreadStarter(PollThreadStarter starter);

// For tests and benchmarks: waits until every thread ever started has
// ended (false after timeout_ms), then frees them and empties the table.
bool WaitPollingThreadsEnded(int timeout_ms);

}  // namespace polling
