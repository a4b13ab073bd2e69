#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "iec104/asdu.h"
#include "iec104/link_transport.h"
#include "iec104/server104.h"
#include "tests/peers/iec104_master.h"
#include "tests/support/fake_clock.h"

namespace iec104_test {

// The link's connection in the tests: what the link writes goes to the test
// master at once and is kept as hex for byte-exact checks.
class LoopTransport final : public iec104::LinkTransport {
 public:
  explicit LoopTransport(test_peers::Iec104Master& master) : master_(master) {}
  bool IsConnected() const override { return connected_; }
  bool Send(std::span<const uint8_t> bytes) override;
  void Close() override { connected_ = false; }
  void Reopen() { connected_ = true; }

  // The frames written since the last call, as hex.
  std::vector<std::string> TakeWrites();

 private:
  test_peers::Iec104Master& master_;
  bool connected_ = true;
  std::vector<std::string> writes_;
};

struct LinkSettings {
  int32_t k = 12, w = 8, t0 = 30, t1 = 15, t2 = 10, t3 = 20;
};

// A link attached to the test master over the loop transport, on a fake
// clock, driven as the station drives it: received bytes go through the link
// under its lock, the ASDUs it accepts are collected, and the service step
// runs when the test says.
class LinkHarness {
 public:
  explicit LinkHarness(LinkSettings settings = {});
  ~LinkHarness();

  // Hands the master's bytes to the link in one block; returns the ASDUs.
  std::vector<iec104::TIEC_ASDUt> Deliver();
  // Hands chosen bytes to the link as one received block.
  std::vector<iec104::TIEC_ASDUt> Receive(std::span<const uint8_t> block);
  void Service() { link.ConnectService(); }
  void StartDataTransfer();
  // Reconnects the same link as a new connection.
  void Reconnect();

  testing_support::FakeClock clock;
  test_peers::Iec104Master master;
  LoopTransport transport;
  iec104::T104Server link;
  int decode_failures = 0;

 private:
  std::vector<uint8_t> to_link_;
  int32_t saved_t0_;
};

iec104::TPrmn Params(const LinkSettings& s);

}  // namespace iec104_test
