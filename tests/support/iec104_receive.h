#pragma once

// The receive loop of the IEC-104 test master on a TCP connection. Header
// only: the programs that use it link test_peers and iec104_master.
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "tests/peers/endpoints.h"
#include "tests/peers/iec104_master.h"

namespace testing_support {

using IecFrames = std::vector<test_peers::Iec104Frame>;

// Reads what comes over the client's connection into the master, and the
// frames it decodes into frames, until pred holds for them or limit passes;
// when the connection ends first, pred decides at once. step runs before
// each look (a test that plays the main loop runs the station's exchange).
inline bool ReadIecFramesUntil(test_peers::LoopbackClient& client, test_peers::Iec104Master& master,
                               IecFrames& frames, const std::function<bool(const IecFrames&)>& pred,
                               std::chrono::milliseconds limit,
                               const std::function<void()>& step = {}) {
  constexpr int kLookMs = 20;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (step) step();
    for (test_peers::Iec104Frame& f : master.TakeFrames()) frames.push_back(std::move(f));
    if (pred(frames)) return true;
    pollfd p{client.fd(), POLLIN, 0};
    if (poll(&p, 1, kLookMs) > 0) {
      uint8_t buf[4096];
      const ssize_t n = recv(client.fd(), buf, sizeof buf, 0);
      if (n <= 0) return pred(frames);
      master.OnBytes({buf, static_cast<size_t>(n)});
    }
  }
  return false;
}

}  // namespace testing_support
