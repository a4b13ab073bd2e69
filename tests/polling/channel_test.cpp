// A transparent channel's client side on its own: its listener, one client
// at a time, and the two buffers it shares with the line.
#include <gtest/gtest.h>

#include <string>

#include "polling/channel.h"
#include "polling/device_tables.h"
#include "tests/peers/endpoints.h"
#include "tests/support/wait.h"

namespace {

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
  // The block may arrive in pieces; each piece keeps its first bytes.
  EXPECT_TRUE(testing_support::WaitUntil([&] { return Waiting() >= kChannelClientBlockKept; }));
  EXPECT_LE(Waiting(), kChannelBufferSize);

  test_peers::LoopbackClient second(ChannelPort(1));
  EXPECT_TRUE(second.ClosedByPeer(10000));
}

}  // namespace
