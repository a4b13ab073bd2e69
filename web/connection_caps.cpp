#include "web/connection_caps.h"

#include <sys/resource.h>

#include <algorithm>

namespace web {

namespace {

// The other ports at their own caps, each with its listener: the Modbus TCP
// slave's two servers of 30 connections, the IEC-104 station's 12, the OPC
// UA server's 64.
constexpr int64_t kModbusSlaveFiles = 2 * (30 + 1);
constexpr int64_t kIec104Files = 12 + 1;
constexpr int64_t kOpcUaFiles = 64 + 1;
// The service's own files: standard streams, logs, the history, archive and
// journal files, serial ports, device and transparent-channel links, loaded
// libraries, the web servers' listeners and wake-up pipes, the spare
// descriptor, with room to spare.
constexpr int64_t kServiceFiles = 128;
constexpr int64_t kReserved = kModbusSlaveFiles + kIec104Files + kOpcUaFiles + kServiceFiles;

// What is left goes to the HMI and the site four to one, up to the ceilings:
// the HMI's room is for a control room of browsers, several connections
// each. The ceilings hold from a limit of about 900 files on, so at a
// service's usual soft limit (1024) and above.
constexpr int64_t kHmiShare = 4;
constexpr int64_t kShares = 5;
constexpr int kHmiCeiling = 512;
constexpr int kSiteCeiling = 128;
// At a limit too low for everything, both sites still answer a few browsers.
constexpr int kHmiFloor = 16;
constexpr int kSiteFloor = 4;

int Clamp(int64_t wanted, int floor, int ceiling) {
  return static_cast<int>(std::clamp<int64_t>(wanted, floor, ceiling));
}

}  // namespace

ConnectionCaps ConnectionCapsFor(uint64_t files_limit) {
  constexpr uint64_t kBeyondCeilings = uint64_t{1} << 32;
  const auto limit = static_cast<int64_t>(std::min(files_limit, kBeyondCeilings));
  const int64_t left = limit - kReserved;
  return {Clamp(left * kHmiShare / kShares, kHmiFloor, kHmiCeiling),
          Clamp(left / kShares, kSiteFloor, kSiteCeiling)};
}

ConnectionCaps CurrentConnectionCaps() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return ConnectionCapsFor(0);
  return ConnectionCapsFor(files.rlim_cur);
}

}  // namespace web
