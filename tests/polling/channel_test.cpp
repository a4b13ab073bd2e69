// A transparent channel: its client side on its own (its listener, one
// client at a time, the address filter, the two buffers it shares with the
// line), and the whole channel with a libmodbus device on a pseudo-terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/service_log.h"
#include "platform/cp1251.h"
#include "polling/channel.h"
#include "polling/device_tables.h"
#include "polling/line.h"
#include "tests/peers/endpoints.h"
#include "tests/peers/hex.h"
#include "tests/polling/libmodbus_device.h"
#include "tests/polling/line_fixture.h"
#include "tests/support/wait.h"

using core::IpFilterOn;
using core::RazrIP;
using core::RazrIPCount;
using core::ServiceLogRepeats;
using core::TRazr_IP;
using modbus::tmSerialRtu;
using polling::ChannelAt;
using polling::ChannelBuffers;
using polling::ChannelPort;
using polling::gtHoldingRegisters;
using polling::HexOf;
using polling::kChannelBufferSize;
using polling::kChannelClientBlockKept;
using polling::kDevTypeRelay;
using polling::ProzrChannelCount;
using polling::ProzrChannels;
using polling::ResetPollingTables;
using polling::StartProzrChannels;
using polling::StopProzrChannels;
using polling::TModBus_dev;

namespace {

using test_peers::Bytes;
using test_peers::WithCrc;
using testing_support::LibmodbusDevice;

class ChannelClient : public ::testing::Test {
 protected:
  ChannelClient() {
    ResetPollingTables();
    ProzrChannelCount = 1;
    ProzrChannels[1].Name = "nowhere";
    ProzrChannels[1].HoldMs = 5000;
    EXPECT_EQ(StartProzrChannels(), "");
    ch_ = ChannelAt(1);
  }
  ~ChannelClient() override {
    StopProzrChannels();
    ResetPollingTables();
    IpFilterOn = false;
    RazrIP.fill(TRazr_IP{});
    RazrIPCount = 0;
  }

  size_t Waiting() {
    std::lock_guard lock(ch_->InLock);
    return ch_->InBytes.size();
  }

  ChannelBuffers* ch_ = nullptr;
};

TEST_F(ChannelClient, ABacklogForTheClientOfAnyLengthIsSentNotKept) {
  ASSERT_NE(ch_, nullptr);
  test_peers::LoopbackClient client(ChannelPort(1));
  ASSERT_TRUE(client.connected());
  const std::string backlog(400, 'x');
  {
    std::lock_guard lock(ch_->OutLock);
    ch_->OutBytes.assign(backlog.begin(), backlog.end());
  }
  EXPECT_EQ(client.Receive(backlog.size(), 10000), backlog);
  {
    std::lock_guard lock(ch_->OutLock);
    ch_->OutBytes = {1, 2, 3};
  }
  EXPECT_EQ(client.Receive(3, 10000), std::string("\1\2\3", 3));  // the channel did not wedge
}

TEST_F(ChannelClient, KeepsTheFirstBytesOfALongBlockAndTakesOneClientAtATime) {
  ASSERT_NE(ch_, nullptr);
  test_peers::LoopbackClient client(ChannelPort(1));
  ASSERT_TRUE(client.connected());
  client.Send(std::string(600, 'a'));
  // However it arrives, the block keeps its first bytes once.
  EXPECT_TRUE(testing_support::WaitUntil([&] { return Waiting() >= kChannelClientBlockKept; }));
  EXPECT_EQ(Waiting(), kChannelClientBlockKept);

  test_peers::LoopbackClient second(ChannelPort(1));
  EXPECT_TRUE(second.ClosedByPeer(10000));
}

TEST_F(ChannelClient, WithTheAddressFilterOnOnlyAListedHostGetsIn) {
  ASSERT_NE(ch_, nullptr);
  IpFilterOn = true;
  RazrIPCount = 1;
  RazrIP[1].IP = "127.0.0.2";

  test_peers::LoopbackClient stranger(ChannelPort(1), "127.0.0.1");
  ASSERT_TRUE(stranger.connected());
  EXPECT_TRUE(stranger.ClosedByPeer(10000));
  // The one place of the channel is free again before the listed host comes.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return ch_->Server->ConnectionCount() == 0; }));
  EXPECT_EQ(Waiting(), 0u);

  test_peers::LoopbackClient known(ChannelPort(1), "127.0.0.2");
  ASSERT_TRUE(known.connected());
  known.Send(std::string(8, 'q'));
  EXPECT_TRUE(testing_support::WaitUntil([&] { return Waiting() == 8; }));
}

// Register 0 of the device read by its unit: the client's request.
const std::string kRequest = WithCrc("11 03 00 00 00 01");
// The device's answer to it (register 0 holds 0x2000).
const std::string kAnswer = WithCrc("11 03 02 20 00");

// A client block of the given length (249 or more): the request, then a
// broadcast write of 116 registers from address 300 that ends exactly with
// the block's 249th byte (the device takes it and answers nothing), then
// filler that the channel must drop.
std::string ClientBlock(size_t length) {
  const std::string broadcast_write =
      WithCrc(test_peers::Hex(Bytes("00 10 01 2C 00 74 E8") + std::string(232, '\x55')));
  std::string block = kRequest + broadcast_write;
  block.resize(length, '\xEE');
  return block;
}

// A channel linked to a polling line whose device is libmodbus on a
// pseudo-terminal. The test's own thread runs the line: each request of the
// line serves the channel first.
class ChannelOnLine : public testing_support::LineFixture {
 protected:
  static constexpr int32_t kHoldMs = 100;

  ChannelOnLine() {
    WaitForEveryAnswer();  // the device answers every request of these tests
    ServiceLogRepeats().Reset();
    ProzrChannelCount = 1;
    ProzrChannels[1].Name = "line";
    ProzrChannels[1].HoldMs = kHoldMs;
    EXPECT_EQ(StartProzrChannels(), "");
    ch_ = ChannelAt(1);
    Attach(tmSerialRtu, device_.pty_path(), 0,
           {testing_support::MakeDevice(LibmodbusDevice::kUnit,
                                        {testing_support::MakeGroup(1, 1, gtHoldingRegisters)})});
    line_.channel.ChannelIndex = 1;
    line_.channel.HoldMs = kHoldMs;
    Select(1);
  }
  ~ChannelOnLine() override {
    StopProzrChannels();
    ServiceLogRepeats().Reset();
  }

  size_t Waiting() {
    std::lock_guard lock(ch_->InLock);
    return ch_->InBytes.size();
  }
  void PutRequestForTheLine() {
    std::lock_guard lock(ch_->InLock);
    ch_->InBytes.assign(kRequest.begin(), kRequest.end());
  }

  // The frames the line sent for the channel's client, as logged.
  std::vector<std::string> ChannelFramesSent() const {
    std::vector<std::string> sent;
    for (size_t i = 0; i + 1 < log_.size(); ++i)
      if (log_[i] == " прозр. канал -> "_w) sent.push_back(log_[i + 1]);
    return sent;
  }
  static std::string SentLine(std::string_view bytes) {
    return " -> " + HexOf(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  int ServiceLogCount(const std::string& text) const {
    const std::string log = ServiceLog();
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  std::string DropLine(const std::string& what) const {
    return "Прозрачный канал "_w + std::to_string(ch_->ListenPort) + what;
  }

  LibmodbusDevice device_{LibmodbusDevice::Transport::kRtuPty};
  ChannelBuffers* ch_ = nullptr;
};

TEST_F(ChannelOnLine, ABlockOfAnyLengthPutsItsFirst249BytesOnTheLineOnce) {
  ASSERT_NE(ch_, nullptr);
  test_peers::LoopbackClient client(ChannelPort(1));
  ASSERT_TRUE(client.connected());
  for (const size_t length : {250u, 1000u, 1500u, 64000u}) {
    SCOPED_TRACE(length);
    log_.clear();
    const std::string block = ClientBlock(length);
    client.Send(block);
    ASSERT_TRUE(testing_support::WaitUntil([&] { return ch_->HasInput(); }));
    line_.ReadRegisters();  // serves the channel, then polls
    EXPECT_EQ(ChannelFramesSent(),
              std::vector<std::string>{SentLine(block.substr(0, kChannelClientBlockKept))});
    EXPECT_EQ(Waiting(), 0u);
    EXPECT_EQ(test_peers::Hex(client.Receive(kAnswer.size(), 10000)), test_peers::Hex(kAnswer));
    EXPECT_FALSE(line_.frames.ExchangeFailed);  // the line's own poll still gets its answer
  }
}

TEST_F(ChannelOnLine, AClientFrameThatDoesNotFitIsDroppedWholeAndLogged) {
  ASSERT_NE(ch_, nullptr);
  const std::vector<uint8_t> waiting(260, 0xAB);
  {
    std::lock_guard lock(ch_->InLock);
    ch_->InBytes = waiting;
  }
  test_peers::LoopbackClient client(ChannelPort(1));
  ASSERT_TRUE(client.connected());
  client.Send(ClientBlock(kChannelClientBlockKept));  // 260 + 249 > 500
  const std::string line = DropLine(": кадр клиента не поместился в буфер и отброшен"_w);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return ServiceLogCount(line) == 1; }));
  std::lock_guard lock(ch_->InLock);
  EXPECT_EQ(ch_->InBytes, waiting);  // not a byte of the frame went in
}

TEST_F(ChannelOnLine, AnAnswerThatDoesNotFitIsDroppedWholeAndLoggedOnceAMinute) {
  ASSERT_NE(ch_, nullptr);
  // No client is connected, so nothing takes the bytes that wait for one.
  const std::vector<uint8_t> for_client(kChannelBufferSize - 5, 0xCD);
  {
    std::lock_guard lock(ch_->OutLock);
    ch_->OutBytes = for_client;
  }
  for (int round = 0; round < 2; ++round) {
    PutRequestForTheLine();
    line_.ReadRegisters();
    EXPECT_EQ(ChannelFramesSent().size(), static_cast<size_t>(round + 1));
  }
  {
    std::lock_guard lock(ch_->OutLock);
    EXPECT_EQ(ch_->OutBytes, for_client);  // the 7-byte answer went in neither whole nor cut
  }
  EXPECT_EQ(ServiceLogCount(DropLine(": ответ линии не поместился в буфер и отброшен"_w)), 1);
}

TEST_F(ChannelOnLine, TrafficDuringARelayPasswordWriteIsLoggedButNotThePassword) {
  ASSERT_NE(ch_, nullptr);
  TModBus_dev& relay = line_.devices.ModBus_dev_Thread[1];
  relay.typ_dev = kDevTypeRelay;
  relay.Password = "1234";
  test_peers::LoopbackClient client(ChannelPort(1));
  ASSERT_TRUE(client.connected());
  client.Send(kRequest);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return ch_->HasInput(); }));
  // The password write goes out first and serves the channel before it.
  line_.SendStrTU("0600010002");
  EXPECT_EQ(ChannelFramesSent(), std::vector<std::string>{SentLine(kRequest)});
  EXPECT_EQ(LogCount(" <- " + test_peers::Hex(kAnswer)), 1);
  EXPECT_EQ(LogCount("02 F8"), 0);  // register 761: the password frame leaves no trace
  EXPECT_EQ(LogCount(" -> 11 06 00 01 00 02"), 1);
  EXPECT_EQ(test_peers::Hex(client.Receive(kAnswer.size(), 10000)), test_peers::Hex(kAnswer));
}

}  // namespace
