/*
 * Drives an OPC UA server channel through its binary protocol entirely in memory. Each test feeds
 * framed bytes into a Channel built over a small address space, parses the bytes it writes back
 * into replies, and checks their types, status codes and bodies. ChannelHarness owns the address
 * space, the channel and a clock that moves only when a test calls Tick, so timed work such as
 * publishing cycles happens on demand. Requests follow a fixed order: hello and open, then create
 * session, whose reply yields the token stamped into later requests, then activate. Small writers
 * build the subscription, monitoring and publish bodies, and readers pull notification messages
 * back out of publish and republish replies.
 */
#include <gtest/gtest.h>

#include <memory>

#include "opcua/address_space.h"
#include "opcua/ua_channel.h"
#include "opcua/ua_messages.h"
#include "opcua/ua_status.h"
#include "tests/opcua/ua_requests.h"
#include "tests/peers/hex.h"

namespace ua_test {
namespace {

using opcua::NodeId;
using opcua::Reader;

// A channel wired to bytes in and out and a clock the test moves.
class ChannelHarness {
 public:
  // The body runs after every member, config_ included, is initialised, so the channel is made
  // over an already filled space with channel id 7, the id the tests frame requests with and
  // expect back. Level is the variable the tests reach as index 1; Pump's last flag differs from
  // Level's, and the write test expects Pump to be refused as not writable.
  explicit ChannelHarness(opcua::ServerConfig config = {}) : config_(std::move(config)) {
    space.Reserve(4, 1);
    space.AddGroup("zuvudivev", 80000);
    space.AddVariable("Level", 1, opcua::kTypeDouble, 80000, true, true);
    space.AddVariable("Pump", 2, opcua::kTypeBoolean, 80000, true, false);
    channel = std::make_unique<opcua::Channel>(space, config_, 7);
  }
  // Each call starts from an empty buffer, so the returned replies are only those this input
  // produced, parsed with the clock as it stands.
  std::vector<Reply> Send(const std::string& bytes) {
    std::string out;
    channel->Receive(bytes, now, out);
    return ParseReplies(out);
  }
  // Frames the body for channel 7 with the current token and request_time; frames are capped at
  // chunk bytes, so a long body becomes several frames sent in one Receive. request_id_ is
  // pre-incremented, so the first request carries id 2.
  std::vector<Reply> Request(uint32_t type, const std::string& body, uint32_t chunk = kTestBuffer) {
    std::string bytes;
    for (const std::string& f :
         MessageFrames(7, 1, sequence_, ++request_id_, type, token, 42, body, chunk, request_time))
      bytes += f;
    return Send(bytes);
  }
  // Only mono_ms moves; replies are whatever the channel found due at the new time, such as a
  // waiting publish response.
  std::vector<Reply> Tick(int64_t advance_ms) {
    now.mono_ms += advance_ms;
    std::string out;
    channel->Tick(now, out);
    return ParseReplies(out);
  }
  // Hello, open, create and activate.
  uint32_t Connect(const std::string& activate_body = ActivateAnonymousBody()) {
    Send(HelloFrame() + OpenFrame(1));
    const auto created = Request(opcua::msg::kCreateSessionRequest, CreateSessionBody());
    Reader r(created.at(0).body);
    SkipResponseHeader(r);
    r.ReadNodeId();
    token = r.ReadNodeId();
    const auto activated = Request(opcua::msg::kActivateSessionRequest, activate_body);
    return activated.at(0).type_id;
  }
  // Reads the header fields in order and returns the service result, so both normal replies and
  // service faults yield their status.
  static uint32_t SkipResponseHeader(Reader& r) {
    r.DateTime();
    r.UInt32();
    const uint32_t status = r.StatusCode();
    r.SkipDiagnosticInfo();
    for (size_t n = r.ArrayLength(4); n > 0; --n) r.String();
    r.ReadExtensionObject();
    return status;
  }
  // A service fault's body is just a response header, so its status is the header's service
  // result.
  static uint32_t FaultStatus(const Reply& reply) {
    Reader r(reply.body);
    return SkipResponseHeader(r);
  }

  opcua::AddressSpace space{1};
  std::unique_ptr<opcua::Channel> channel;
  opcua::Now now{1000, 5};
  NodeId token;
  // Tests set this to 0 to send a header with no time stamp.
  int64_t request_time = kRequestTime;

 private:
  opcua::ServerConfig config_;
  uint32_t sequence_ = 2;
  uint32_t request_id_ = 1;
};

// Unlike service replies, an ERR body begins directly with its status code, with no response
// header.
uint32_t ErrorStatus(const Reply& r) {
  Reader rd(r.body);
  return rd.StatusCode();
}

// The acknowledge is compared byte for byte, so any change to the negotiated limits or encoding
// shows up here.
TEST(UaChannel, HelloIsAcknowledgedWithTheNegotiatedLimits) {
  ChannelHarness h;
  std::string out;
  h.channel->Receive(HelloFrame("opc.tcp://x", 8192), h.now, out);
  EXPECT_EQ(test_peers::Hex(out),
            "41 43 4B 46 1C 00 00 00 00 00 00 00 00 20 00 00 00 20 00 00 "
            "00 00 00 01 00 04 00 00");
}

// Every case must end with an ERR reply and a closed channel, so each case gets a fresh harness
// rather than reusing a dead one.
TEST(UaChannel, HostileFramesEndTheConnectionWithAnError) {
  struct Case {
    const char* name;
    std::string bytes;
    uint32_t status;
  };
  const Case cases[] = {
      {"frame beyond the buffer", HelloFrame() + test_peers::Bytes("4D 53 47 46 FF FF FF 7F"),
       opcua::kBadTcpMessageTooLarge},
      {"unknown type", test_peers::Bytes("58 58 58 46 08 00 00 00"),
       opcua::kBadTcpMessageTypeInvalid},
      {"frame shorter than its header", test_peers::Bytes("48 45 4C 46 04 00 00 00"),
       opcua::kBadTcpMessageTooLarge},
      {"message before the hello", OpenFrame(1), opcua::kBadTcpMessageTypeInvalid},
      {"hello with a tiny buffer", HelloFrame("x", 100), opcua::kBadTcpInternalError},
      {"message before the channel",
       HelloFrame() + test_peers::Bytes("4D 53 47 46 18 00 00 00 07 00 00 00 "
                                        "01 00 00 00 01 00 00 00 01 00 00 00"),
       opcua::kBadTcpSecureChannelUnknown},
  };
  for (const Case& c : cases) {
    // Labels any failure with the case's name.
    SCOPED_TRACE(c.name);
    ChannelHarness h;
    const auto replies = h.Send(c.bytes);
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies.back().type, "ERR");
    EXPECT_EQ(ErrorStatus(replies.back()), c.status);
    EXPECT_TRUE(h.channel->Closed());
  }
}

// replies[0] acknowledges the hello, so the loop value serves both as the index of an open
// response and as the token id expected in it: the first open gets 1 and the renewal gets 2.
TEST(UaChannel, OpenIssuesAndRenewsTokens) {
  ChannelHarness h;
  auto replies = h.Send(HelloFrame() + OpenFrame(1) + OpenFrame(2, 1, 7));
  ASSERT_EQ(replies.size(), 3u);
  for (uint32_t token : {1u, 2u}) {
    const Reply& open = replies[token];
    EXPECT_EQ(open.type_id, opcua::msg::kOpenSecureChannelResponse);
    Reader r(open.body);
    EXPECT_EQ(ChannelHarness::SkipResponseHeader(r), opcua::kGood);
    // Skips the field ahead of the channel id.
    r.UInt32();
    EXPECT_EQ(r.UInt32(), 7u);  // channel
    EXPECT_EQ(r.UInt32(), token);
  }
}

// With no created and activated session, a read gets a service fault rather than closing the
// connection.
TEST(UaChannel, ServicesNeedAnActivatedSession) {
  ChannelHarness h;
  h.Send(HelloFrame() + OpenFrame(1));
  const auto replies = h.Request(opcua::msg::kReadRequest, ReadBody({NodeId::String(1, "Level")}));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].type_id, opcua::msg::kServiceFault);
  EXPECT_EQ(ChannelHarness::FaultStatus(replies[0]), opcua::kBadSessionIdInvalid);
}

// Stacks refuse a service request whose header has no time stamp; so does
// ours, without ending the session.
TEST(UaChannel, RequestWithoutTimeStampIsRefused) {
  ChannelHarness h;
  h.Send(HelloFrame() + OpenFrame(1));
  h.request_time = 0;
  auto replies = h.Request(opcua::msg::kCreateSessionRequest, CreateSessionBody());
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].type_id, opcua::msg::kServiceFault);
  EXPECT_EQ(ChannelHarness::FaultStatus(replies[0]), opcua::kBadInvalidTimestamp);

  // Second half: after a refused read, restoring request_time makes the same read succeed, showing
  // the session survived.
  ChannelHarness connected;
  ASSERT_EQ(connected.Connect(), opcua::msg::kActivateSessionResponse);
  const std::string read = ReadBody({NodeId::String(1, "Level")});
  connected.request_time = 0;
  replies = connected.Request(opcua::msg::kReadRequest, read);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(ChannelHarness::FaultStatus(replies[0]), opcua::kBadInvalidTimestamp);
  connected.request_time = kRequestTime;
  replies = connected.Request(opcua::msg::kReadRequest, read);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].type_id, opcua::msg::kReadResponse);
}

// The configured login is op/pw. Anonymous activation fails only when refused, but a wrong
// password or an unknown user fails even when anonymous logins are allowed.
TEST(UaChannel, LoginFollowsTheConfiguration) {
  struct Case {
    bool refuse_anonymous;
    std::string body;
    uint32_t reply_type;
  };
  const Case cases[] = {
      {false, ActivateAnonymousBody(), opcua::msg::kActivateSessionResponse},
      {true, ActivateAnonymousBody(), opcua::msg::kServiceFault},
      {true, ActivateUserBody("op", "pw"), opcua::msg::kActivateSessionResponse},
      {true, ActivateUserBody("op", "bad"), opcua::msg::kServiceFault},
      {false, ActivateUserBody("other", "pw"), opcua::msg::kServiceFault},
  };
  for (const Case& c : cases) {
    const opcua::ServerConfig config{
        .refuse_anonymous = c.refuse_anonymous, .user = "op", .password = "pw", .on_write = {}};
    ChannelHarness h(config);
    EXPECT_EQ(h.Connect(c.body), c.reply_type);
  }
}

// The 11 passed here comes back as each value's source time. Hello, create and activate all use
// 8192, so frames stay small and the 1500-node reply needs more than two chunks, which the parser
// joins into one reply.
TEST(UaChannel, ChunkedRequestAndChunkedReply) {
  ChannelHarness h;
  h.space.SetValue(1, opcua::kTypeDouble, 0, 2.5, 0, 11, 12);
  std::string hello = HelloFrame("opc.tcp://x", 8192);
  h.Send(hello + OpenFrame(1));
  const auto created = h.Request(opcua::msg::kCreateSessionRequest, CreateSessionBody(), 8192);
  Reader r(created.at(0).body);
  ChannelHarness::SkipResponseHeader(r);
  r.ReadNodeId();
  h.token = r.ReadNodeId();
  h.Request(opcua::msg::kActivateSessionRequest, ActivateAnonymousBody(), 8192);
  const std::vector<NodeId> nodes(1500, NodeId::String(1, "Level"));
  const auto replies = h.Request(opcua::msg::kReadRequest, ReadBody(nodes), 8192);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].type_id, opcua::msg::kReadResponse);
  EXPECT_GT(replies[0].chunks, 2u);
  Reader values(replies[0].body);
  ChannelHarness::SkipResponseHeader(values);
  ASSERT_EQ(values.ArrayLength(), 1500u);
  for (int i = 0; i < 1500; ++i) {
    const opcua::DataValue d = values.ReadDataValue();
    ASSERT_EQ(std::get<double>(d.value.values.at(0)), 2.5);
    ASSERT_EQ(d.source_time, 11);
  }
}

// The callback calls SetValue on the space while the channel is handling the write, so the test
// completes only if on_write does not run under the address space's lock.
TEST(UaChannel, WriteCallbackRunsWithoutTheServerLock) {
  auto seen = std::make_shared<std::vector<double>>();
  opcua::ServerConfig config;
  ChannelHarness* harness = nullptr;
  // harness is captured by reference and set after h is built, because the config holding this
  // callback is copied in before h exists.
  config.on_write = [seen, &harness](int32_t index) {
    // The callback sets the variable, which comes straight back in.
    const double v = harness->space.Written(index).as_double;
    harness->space.SetValue(index, opcua::kTypeDouble, 0, v, 0, 1, 1);
    seen->push_back(v);
  };
  ChannelHarness h(config);
  harness = &h;
  ASSERT_EQ(h.Connect(), opcua::msg::kActivateSessionResponse);
  auto replies =
      h.Request(opcua::msg::kWriteRequest, WriteDoubleBody(NodeId::String(1, "Level"), 12.5));
  EXPECT_EQ(*seen, std::vector<double>{12.5});
  EXPECT_EQ(std::get<double>(h.space.ValueOf(1).value.values.at(0)), 12.5);
  // The Pump write fails per item with kBadNotWritable and must not reach the callback, so seen
  // keeps its single entry.
  replies = h.Request(opcua::msg::kWriteRequest, WriteDoubleBody(NodeId::String(1, "Pump"), 1));
  Reader r(replies.at(0).body);
  ChannelHarness::SkipResponseHeader(r);
  ASSERT_EQ(r.ArrayLength(), 1u);
  EXPECT_EQ(r.StatusCode(), opcua::kBadNotWritable);
  EXPECT_EQ(seen->size(), 1u);
}

// Browses the group; its single result carries a non-empty continuation point ahead of a reference
// array with one element.
TEST(UaChannel, BrowseHandsOutContinuationPoints) {
  ChannelHarness h;
  ASSERT_EQ(h.Connect(), opcua::msg::kActivateSessionResponse);
  const auto replies =
      h.Request(opcua::msg::kBrowseRequest, BrowseBody(NodeId::Numeric(1, 80000), 1));
  Reader r(replies.at(0).body);
  ChannelHarness::SkipResponseHeader(r);
  ASSERT_EQ(r.ArrayLength(), 1u);
  EXPECT_EQ(r.StatusCode(), opcua::kGood);
  const std::string point = r.ByteString();
  EXPECT_FALSE(point.empty());
  ASSERT_EQ(r.ArrayLength(), 1u);
}

// Fields in order: publishing interval, lifetime count (three times keep-alive), max keep-alive
// count, max notifications (0), publishing enabled, priority.
std::string SubscriptionBody(double interval, uint32_t keep_alive) {
  opcua::Writer w;
  w.Double(interval);
  w.UInt32(keep_alive * 3);
  w.UInt32(keep_alive);
  w.UInt32(0);
  w.Boolean(true);
  w.Byte(0);
  return w.Take();
}

// The client handle 77 is what ReadNotificationMessage expects in each item it reads back.
std::string MonitorBody(uint32_t subscription, const NodeId& node) {
  opcua::Writer w;
  w.UInt32(subscription);
  w.Int32(2);
  w.Int32(1);
  w.WriteNodeId(node);
  w.UInt32(13);
  w.NullString();
  w.WriteQualifiedName({});
  w.Int32(2);
  w.UInt32(77);  // client handle
  w.Double(0);
  w.WriteExtensionObject({});
  w.UInt32(1);
  w.Boolean(true);
  return w.Take();
}

// Sends an acknowledgement array of zero or one entry; an ack of 0 means none, so sequence number
// 0 can never be acknowledged here.
std::string PublishBody(uint32_t subscription = 0, uint32_t ack = 0) {
  opcua::Writer w;
  w.Int32(ack == 0 ? 0 : 1);
  if (ack != 0) {
    w.UInt32(subscription);
    w.UInt32(ack);
  }
  return w.Take();
}

struct Notification {
  uint32_t sequence = 0;
  std::vector<double> values;  // empty for a keep-alive
};

// A keep-alive has no notification data, so its values come back empty; for each item only the
// first value of its DataValue is kept.
Notification ReadNotificationMessage(Reader& r) {
  Notification n;
  n.sequence = r.UInt32();
  r.DateTime();
  for (size_t data = r.ArrayLength(); data > 0; --data) {
    const opcua::ExtensionObject e = r.ReadExtensionObject();
    Reader items(e.body);
    for (size_t k = items.ArrayLength(); k > 0; --k) {
      EXPECT_EQ(items.UInt32(), 77u);
      n.values.push_back(std::get<double>(items.ReadDataValue().value.values.at(0)));
    }
  }
  return n;
}

// Skips the subscription id, the available sequence numbers and the more-notifications flag to
// reach the message.
Notification PublishReply(const Reply& reply) {
  EXPECT_EQ(reply.type_id, opcua::msg::kPublishResponse);
  Reader r(reply.body);
  ChannelHarness::SkipResponseHeader(r);
  r.UInt32();
  for (size_t n = r.ArrayLength(); n > 0; --n) r.UInt32();
  r.Boolean();
  return ReadNotificationMessage(r);
}

// Interval 100 ms and keep-alive count 3. Trace: publish queued, 50 ms gives nothing, 100 ms sends
// seq 1 with 1.5; change to 2.5 sends seq 2; acking 2, three quiet cycles give keep-alive seq 3;
// republish 1 returns 1.5, republish 2 fails.
TEST(UaChannel, PublishSendsChangesKeepAlivesAndRepublishes) {
  ChannelHarness h;
  h.space.SetValue(1, opcua::kTypeDouble, 0, 1.5, 0, 1, 1);
  ASSERT_EQ(h.Connect(), opcua::msg::kActivateSessionResponse);
  auto replies = h.Request(opcua::msg::kCreateSubscriptionRequest, SubscriptionBody(100, 3));
  Reader r(replies.at(0).body);
  ChannelHarness::SkipResponseHeader(r);
  const uint32_t id = r.UInt32();
  EXPECT_EQ(r.Double(), 100);
  h.Request(opcua::msg::kCreateMonitoredItemsRequest, MonitorBody(id, NodeId::String(1, "Level")));

  // A Publish waits for the publishing cycle, which carries the value.
  EXPECT_TRUE(h.Request(opcua::msg::kPublishRequest, PublishBody()).empty());
  // The first 50 ms is only half the interval; the second Tick completes the cycle.
  EXPECT_TRUE(h.Tick(50).empty());
  replies = h.Tick(50);
  ASSERT_EQ(replies.size(), 1u);
  Notification n = PublishReply(replies[0]);
  EXPECT_EQ(n.sequence, 1u);
  EXPECT_EQ(n.values, std::vector<double>{1.5});

  // A change goes out with the next cycle.
  h.Request(opcua::msg::kPublishRequest, PublishBody());
  h.space.SetValue(1, opcua::kTypeDouble, 0, 2.5, 0, 2, 2);
  n = PublishReply(h.Tick(100).at(0));
  EXPECT_EQ(n.sequence, 2u);
  EXPECT_EQ(n.values, std::vector<double>{2.5});

  // Nothing changes: a keep-alive after three cycles, with the next number.
  h.Request(opcua::msg::kPublishRequest, PublishBody(id, 2));
  // This publish acknowledges seq 2 but leaves seq 1 unacknowledged, which is why republish can
  // still return seq 1 below.
  EXPECT_TRUE(h.Tick(100).empty());
  EXPECT_TRUE(h.Tick(100).empty());
  n = PublishReply(h.Tick(100).at(0));
  EXPECT_EQ(n.sequence, 3u);
  EXPECT_TRUE(n.values.empty());

  // The unacknowledged message comes again; the acknowledged one does not.
  opcua::Writer again;
  again.UInt32(id);
  again.UInt32(1);
  replies = h.Request(opcua::msg::kRepublishRequest, again.Take());
  ASSERT_EQ(replies.at(0).type_id, opcua::msg::kRepublishResponse);
  Reader rr(replies[0].body);
  ChannelHarness::SkipResponseHeader(rr);
  EXPECT_EQ(ReadNotificationMessage(rr).values, std::vector<double>{1.5});
  opcua::Writer acked;
  acked.UInt32(id);
  acked.UInt32(2);
  replies = h.Request(opcua::msg::kRepublishRequest, acked.Take());
  EXPECT_EQ(ChannelHarness::FaultStatus(replies.at(0)), opcua::kBadMessageNotAvailable);
}

}  // namespace
}  // namespace ua_test
