#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "tests/peers/endpoints.h"
#include "tests/peers/iec104_master.h"
#include "tests/support/iec104_receive.h"

namespace service_test {

// The test master on a TCP connection to a running station; the service's
// main loop does the station's exchange.
class IecClient {
 public:
  using Frame = test_peers::Iec104Frame;
  static constexpr int kCauseActivationCon = 7;
  static constexpr int kWaitMs = 30000;  // generous: CI machines are slow and busy

  explicit IecClient(int port)
      : client_(port), master_([this](std::span<const uint8_t> b) {
          client_.Send({reinterpret_cast<const char*>(b.data()), b.size()});
        }) {}

  test_peers::Iec104Master& master() { return master_; }
  bool connected() const { return client_.connected(); }
  bool ClosedByPeer(int timeout_ms) { return client_.ClosedByPeer(timeout_ms); }

  // Reads until pred holds for the frames received so far.
  bool WaitFor(const std::function<bool(const std::vector<Frame>&)>& pred) {
    return testing_support::ReadIecFramesUntil(client_, master_, frames_, pred,
                                               std::chrono::milliseconds(kWaitMs));
  }
  bool StartDt() {
    master_.StartDtAct();
    return WaitFor([](const auto& fs) {
      return std::any_of(fs.begin(), fs.end(), [](const Frame& f) {
        return f.kind == Frame::Kind::U && f.u_function == 0x08;
      });
    });
  }
  // Select, then execute once the selection is confirmed.
  bool SelectThenExecute(const std::function<void(bool select)>& command, uint32_t ioa) {
    frames_.clear();
    command(true);
    if (!WaitFor([&](const auto& fs) { return Confirmations(fs, ioa) >= 1; })) return false;
    command(false);
    return WaitFor([&](const auto& fs) { return Confirmations(fs, ioa) >= 2; });
  }
  void Forget() { frames_.clear(); }

 private:
  static int Confirmations(const std::vector<Frame>& fs, uint32_t ioa) {
    int n = 0;
    for (const auto& f : fs)
      if (f.kind == Frame::Kind::I && f.cause == kCauseActivationCon && !f.negative)
        for (const auto& o : f.objects) n += o.ioa == ioa ? 1 : 0;
    return n;
  }

  test_peers::LoopbackClient client_;
  test_peers::Iec104Master master_;
  std::vector<Frame> frames_;
};

}  // namespace service_test
