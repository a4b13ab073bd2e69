// The web servers' connection caps follow the process's limit of open files.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>

#include "web/connection_caps.h"

namespace {

TEST(ConnectionCaps, FollowTheLimitOfOpenFilesUpToTheCeilings) {
  struct Case {
    uint64_t limit;
    int hmi;
    int site;
  };
  const Case cases[] = {
      {RLIM_INFINITY, 512, 128},  // no limit
      {1048576, 512, 128},        // a systemd service's hard limit, raised to
      {1024, 512, 128},           // a service's usual soft limit
      {908, 512, 128},            // the lowest limit that leaves both ceilings
      {907, 511, 127},            // (268 reserved)
      {600, 265, 66},             // what is left, four to one
      {256, 16, 4},               // too low for everything: a few browsers still
      {0, 16, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    const web::ConnectionCaps caps = web::ConnectionCapsFor(c.limit);
    EXPECT_EQ(caps.hmi, c.hmi);
    EXPECT_EQ(caps.site, c.site);
  }
}

// Whatever the limit, the web servers together leave the other ports their
// caps and listeners (Modbus TCP 2 x 30, IEC-104 12, OPC UA 64) and the
// service 128 files of its own, once the limit holds them at all.
TEST(ConnectionCaps, LeaveTheOtherPortsTheirShare) {
  constexpr uint64_t kOtherPorts = 2 * (30 + 1) + (12 + 1) + (64 + 1);
  constexpr uint64_t kServiceFiles = 128;
  for (uint64_t limit = 300; limit <= 4096; ++limit) {
    const web::ConnectionCaps caps = web::ConnectionCapsFor(limit);
    ASSERT_LE(static_cast<uint64_t>(caps.hmi + caps.site) + kOtherPorts + kServiceFiles, limit)
        << limit;
    ASSERT_GE(caps.hmi, web::ConnectionCapsFor(limit - 1).hmi) << limit;
  }
}

}  // namespace
