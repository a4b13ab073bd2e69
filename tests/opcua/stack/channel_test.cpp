/*
 * Drives an OPC UA server channel entirely through bytes: a harness feeds encoded frames into a
 * Channel, moves a test clock, and parses what the channel writes back into replies. The tests
 * walk the handshake (hello, open, create and activate session), hostile frames that end the
 * connection, token, session and subscription lifetimes, discovery URLs, writes through a
 * callback, and Publish, Republish and TransferSubscriptions. Harnesses given the same
 * SessionRegistry and address space act as channels of one server, so sessions can move between
 * them and budgets are shared. Steps within a test depend on order: the harness numbers each
 * request, and time only moves through Tick or direct edits of now.
 */
#include <gtest/gtest.h>

#include <memory>

#include "opcua/stack/address_space.h"
#include "opcua/stack/ua_channel.h"
#include "opcua/stack/ua_messages.h"
#include "opcua/stack/ua_session.h"
#include "opcua/stack/ua_status.h"
#include "tests/opcua/stack/ua_requests.h"
#include "tests/peers/hex.h"

namespace ua_test {
namespace {

using opcua::NodeId;
using opcua::Reader;

// A channel wired to bytes in and out and a clock the test moves.
class ChannelHarness {
 public:
  // Harnesses given one registry (and one space) are channels of one server.
  explicit ChannelHarness(opcua::ServerConfig config = {},
                          std::shared_ptr<opcua::SessionRegistry> registry = nullptr,
                          std::shared_ptr<opcua::AddressSpace> shared = nullptr)
      : shared_space(shared ? std::move(shared) : Plant()),
        space(*shared_space),
        config_(std::move(config)) {
    // The body runs after every member initializer, so config_ is already set when the channel is
    // built from it, and space is already bound to the shared space. The channel id 7 is the one
    // Request hands to MessageFrames and the one OpenIssuesAndRenewsTokens expects back in each
    // open response.
    channel = std::make_unique<opcua::Channel>(space, config_, 7, std::move(registry));
  }
  static std::shared_ptr<opcua::AddressSpace> Plant() {
    // Builds the default space that every harness gets unless it is handed one to share. The group
    // number 80000 is the node BrowseHandsOutContinuationPoints browses, with both variables under
    // it.
    auto space = std::make_shared<opcua::AddressSpace>(1);
    space->Reserve(4, 1);
    space->AddGroup("zuvudivev", 80000);
    // Level is index 1, the index that the tests' SetValue, ValueOf and on_write calls use. Pump
    // differs from it only in the last flag, and a write to Pump is answered kBadNotWritable in
    // WriteCallbackRunsWithoutTheServerLock.
    space->AddVariable("Level", 1, opcua::kTypeDouble, 80000, true, true);
    space->AddVariable("Pump", 2, opcua::kTypeBoolean, 80000, true, false);
    return space;
  }
  // One call can give several replies or none. A hello sent together with an open gives the
  // acknowledge and the open response, while a Publish with nothing yet to send gives an empty
  // vector.
  std::vector<Reply> Send(const std::string& bytes) {
    std::string out;
    channel->Receive(bytes, now, out);
    return ParseReplies(out);
  }
  // Encodes one service request as frames of at most chunk bytes, carrying the current security
  // token id, session token and request time. All the frames go to the channel in a single Send.
  // request_id_ is incremented first, so the first request carries id 2.
  std::vector<Reply> Request(uint32_t type, const std::string& body, uint32_t chunk = kTestBuffer) {
    std::string bytes;
    for (const std::string& f : MessageFrames(7, token_id, sequence_, ++request_id_, type, token,
                                              42, body, chunk, request_time))
      bytes += f;
    return Send(bytes);
  }
  // Both clocks move together. mono_ms counts milliseconds, and ua_time counts 100-nanosecond
  // units, so Tick(100) adds 1,000,000 to ua_time. Tick(0) runs the channel's timers without
  // moving time.
  std::vector<Reply> Tick(int64_t advance_ms) {
    now.mono_ms += advance_ms;
    now.ua_time += advance_ms * 10000;
    std::string out;
    channel->Tick(now, out);
    return ParseReplies(out);
  }
  // Hello, open, create and activate.
  uint32_t Connect(const std::string& activate_body = ActivateAnonymousBody()) {
    // The acknowledge and the open response are not checked here. A failure there shows up as a
    // failed create or activate in the returned type.
    Send(HelloFrame() + OpenFrame(1));
    return CreateAndActivate(activate_body);
  }
  // Returns the response type of the activate. When the create itself is refused, it returns the
  // type of the create's reply instead, so a caller sees kServiceFault either way.
  uint32_t CreateAndActivate(const std::string& activate_body = ActivateAnonymousBody()) {
    const auto created = Request(opcua::msg::kCreateSessionRequest, CreateSessionBody());
    Reader r(created.at(0).body);
    // When the create fails there is no token to read, so the create's reply type is returned and
    // the activate is never sent.
    if (SkipResponseHeader(r) != opcua::kGood) return created.at(0).type_id;
    // A CreateSessionResponse carries the session id first and then the authentication token. Only
    // the token is kept, because every later Request sends it.
    r.ReadNodeId();
    token = r.ReadNodeId();
    const auto activated = Request(opcua::msg::kActivateSessionRequest, activate_body);
    return activated.at(0).type_id;
  }
  // The status of a reply: a fault's, or the response header's.
  static uint32_t Status(const std::vector<Reply>& replies) {
    // Exactly one reply is expected. When there is none, the result is 0, so the caller's
    // comparison fails instead of reading out of range.
    EXPECT_EQ(replies.size(), 1u);
    if (replies.empty()) return 0;
    // An ERR frame's body starts with its status code. Any other reply is a response or service
    // fault whose header holds the status.
    if (replies[0].type == "ERR") return Reader(replies[0].body).StatusCode();
    return FaultStatus(replies[0]);
  }
  // The status results of a reply that lists them first.
  static std::vector<uint32_t> Results(const Reply& reply) {
    // This suits replies whose body lists status codes right after the header, such as Write,
    // DeleteSubscriptions and ModifyMonitoredItems. Each element is read as a bare status code, so
    // the list cannot carry per-item fields.
    Reader r(reply.body);
    SkipResponseHeader(r);
    std::vector<uint32_t> results(r.ArrayLength());
    for (uint32_t& status : results) status = r.StatusCode();
    return results;
  }
  static uint32_t FaultStatus(const Reply& reply) {
    Reader r(reply.body);
    // The result is the service result held in the response header.
    return SkipResponseHeader(r);
  }

  // Holding the shared pointer keeps the space alive for as long as the reference below it. Both
  // are public, so a second harness can be given the same space.
  std::shared_ptr<opcua::AddressSpace> shared_space;
  // Declared after shared_space, so it is bound only once the space is set.
  opcua::AddressSpace& space;
  // Tests reset this pointer to drop a connection while its sessions stay in the registry.
  std::unique_ptr<opcua::Channel> channel;
  // Tests copy this value between harnesses so that channels of one server share one clock.
  opcua::Now now{1000, 5};
  // Stays empty until a CreateSession answers. Tests overwrite it to try activating another
  // channel's session.
  NodeId token;
  uint32_t token_id = 1;
  // Setting it to 0 sends a request header with no time stamp, which the channel refuses with
  // kBadInvalidTimestamp.
  int64_t request_time = kRequestTime;

 private:
  opcua::ServerConfig config_;
  // The sequence number that Request hands to MessageFrames.
  uint32_t sequence_ = 2;
  // Incremented before each use by Request.
  uint32_t request_id_ = 1;
};

uint32_t ErrorStatus(const Reply& r) {
  // Unlike Status, this skips the check that there is exactly one reply, so it works on the last
  // of several replies.
  Reader rd(r.body);
  return rd.StatusCode();
}

TEST(UaChannel, HelloIsAcknowledgedWithTheNegotiatedLimits) {
  ChannelHarness h;
  std::string out;
  // A buffer size of 8192 goes in the hello. The acknowledge is then compared byte for byte, so
  // any change to the negotiated limits or to the frame layout shows here.
  h.channel->Receive(HelloFrame("opc.tcp://x", 8192), h.now, out);
  EXPECT_EQ(test_peers::Hex(out),
            "41 43 4B 46 1C 00 00 00 00 00 00 00 00 20 00 00 00 20 00 00 "
            "00 00 00 01 00 04 00 00");
}

TEST(UaChannel, HostileFramesEndTheConnectionWithAnError) {
  struct Case {
    const char* name;
    std::string bytes;
    uint32_t status;
  };
  // Some cases send a valid hello before the bad frame, so the check is made against a channel
  // that has negotiated its limits. The error frame is therefore the last reply, not the only one.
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
    SCOPED_TRACE(c.name);
    // A fresh harness for each case, since every case must end with the channel closed.
    ChannelHarness h;
    const auto replies = h.Send(c.bytes);
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies.back().type, "ERR");
    EXPECT_EQ(ErrorStatus(replies.back()), c.status);
    EXPECT_TRUE(h.channel->Closed());
  }
}

TEST(UaChannel, OpenIssuesAndRenewsTokens) {
  ChannelHarness h;
  // The second open renews the channel, so replies hold the acknowledge, then responses for tokens
  // 1 and 2. The loop uses the token id as the reply index.
  auto replies = h.Send(HelloFrame() + OpenFrame(1) + OpenFrame(2, 1, 7));
  ASSERT_EQ(replies.size(), 3u);
  for (uint32_t token : {1u, 2u}) {
    const Reply& open = replies[token];
    EXPECT_EQ(open.type_id, opcua::msg::kOpenSecureChannelResponse);
    Reader r(open.body);
    EXPECT_EQ(SkipResponseHeader(r), opcua::kGood);
    // Skips the server protocol version. The security token follows: channel id, then token id.
    r.UInt32();
    EXPECT_EQ(r.UInt32(), 7u);  // channel
    EXPECT_EQ(r.UInt32(), token);
  }
}

// A channel is renewed at least every ten minutes, whatever the client asks
// for: it cannot be held for an hour and more without a word.
TEST(UaChannel, RevisedLifetimeIsBounded) {
  struct Case {
    uint32_t asked;
    uint32_t granted;
  };
  // The granted lifetime is the asked one kept between 10000 and 600000 ms. 1 is raised to 10000,
  // 600001 and above are lowered to 600000, and 0 gets the 600000 maximum.
  const Case cases[] = {{0, 600000},      {1, 10000},        {600000, 600000},
                        {600001, 600000}, {3600000, 600000}, {0xFFFFFFFF, 600000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    ChannelHarness h;
    const auto replies = h.Send(HelloFrame() + OpenFrame(1, 0, 0, c.asked));
    ASSERT_EQ(replies.size(), 2u);
    Reader r(replies[1].body);
    EXPECT_EQ(SkipResponseHeader(r), opcua::kGood);
    // Skips the protocol version, channel id, token id and creation time, leaving the revised
    // lifetime.
    r.UInt32();
    r.UInt32();
    r.UInt32();
    r.DateTime();
    EXPECT_EQ(r.UInt32(), c.granted);
  }
}

TEST(UaChannel, ServicesNeedAnActivatedSession) {
  ChannelHarness h;
  // The channel is open but no session exists, so the read has no valid session token.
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
  // The first half is refused before any session exists. The second shows that a connected session
  // still answers once a time stamp is sent again.
  h.request_time = 0;
  auto replies = h.Request(opcua::msg::kCreateSessionRequest, CreateSessionBody());
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].type_id, opcua::msg::kServiceFault);
  EXPECT_EQ(ChannelHarness::FaultStatus(replies[0]), opcua::kBadInvalidTimestamp);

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

TEST(UaChannel, LoginFollowsTheConfiguration) {
  struct Case {
    bool refuse_anonymous;
    std::string body;
    uint32_t reply_type;
    // These defaults are the configured credentials for every case that does not set its own. The
    // last three cases override them to show that a missing user name or password refuses even a
    // matching login.
    std::string user = "op";
    std::string password = "pw";
  };
  const Case cases[] = {
      {false, ActivateAnonymousBody(), opcua::msg::kActivateSessionResponse},
      {true, ActivateAnonymousBody(), opcua::msg::kServiceFault},
      {true, ActivateUserBody("op", "pw"), opcua::msg::kActivateSessionResponse},
      {true, ActivateUserBody("op", "bad"), opcua::msg::kServiceFault},
      {false, ActivateUserBody("other", "pw"), opcua::msg::kServiceFault},
      // Without a user name and a password configured there is no way in.
      {true, ActivateUserBody("", ""), opcua::msg::kServiceFault, "", ""},
      {true, ActivateUserBody("op", ""), opcua::msg::kServiceFault, "op", ""},
      {true, ActivateUserBody("", "pw"), opcua::msg::kServiceFault, "", "pw"},
  };
  for (const Case& c : cases) {
    // Designated initializers must follow the declaration order of ServerConfig. on_write is given
    // explicitly as empty.
    const opcua::ServerConfig config{.refuse_anonymous = c.refuse_anonymous,
                                     .user = c.user,
                                     .password = c.password,
                                     .on_write = {}};
    ChannelHarness h(config);
    EXPECT_EQ(h.Connect(c.body), c.reply_type);
  }
}

TEST(UaChannel, ChunkedRequestAndChunkedReply) {
  ChannelHarness h;
  // The sixth argument, 11, is checked below as the source time of every returned value.
  h.space.SetValue(1, opcua::kTypeDouble, 0, 2.5, 0, 11, 12);
  // The 8192-byte buffer is small enough that the 1500-node read must be chunked in both
  // directions.
  std::string hello = HelloFrame("opc.tcp://x", 8192);
  h.Send(hello + OpenFrame(1));
  // The create and activate go through Request directly, not through Connect, so they can pass the
  // same chunk size.
  const auto created = h.Request(opcua::msg::kCreateSessionRequest, CreateSessionBody(), 8192);
  h.token = SessionToken(created.at(0).body);
  h.Request(opcua::msg::kActivateSessionRequest, ActivateAnonymousBody(), 8192);
  const std::vector<NodeId> nodes(1500, NodeId::String(1, "Level"));
  const auto replies = h.Request(opcua::msg::kReadRequest, ReadBody(nodes), 8192);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].type_id, opcua::msg::kReadResponse);
  // More than two chunks shows that the reply was split and then put back together by
  // ParseReplies.
  EXPECT_GT(replies[0].chunks, 2u);
  Reader values(replies[0].body);
  SkipResponseHeader(values);
  ASSERT_EQ(values.ArrayLength(), 1500u);
  for (int i = 0; i < 1500; ++i) {
    const opcua::DataValue d = values.ReadDataValue();
    ASSERT_EQ(std::get<double>(d.value.values.at(0)), 2.5);
    ASSERT_EQ(d.source_time, 11);
  }
}

TEST(UaChannel, WriteCallbackRunsWithoutTheServerLock) {
  auto seen = std::make_shared<std::vector<double>>();
  opcua::ServerConfig config;
  // The callback is built before the harness exists, so it reaches the harness through this
  // pointer, which is captured by reference and set right after construction.
  ChannelHarness* harness = nullptr;
  config.on_write = [seen, &harness](int32_t index) {
    // The callback sets the variable, which comes straight back in.
    const double v = harness->space.Written(index).as_double;
    harness->space.SetValue(index, opcua::kTypeDouble, 0, v, 0, 1, 1);
    seen->push_back(v);
    return opcua::kGood;
  };
  ChannelHarness h(config);
  // This must be set before the first write request, or the callback would dereference null.
  harness = &h;
  ASSERT_EQ(h.Connect(), opcua::msg::kActivateSessionResponse);
  auto replies =
      h.Request(opcua::msg::kWriteRequest, WriteDoubleBody(NodeId::String(1, "Level"), 12.5));
  // One call with 12.5, and the value stored by the callback is the value read back from the
  // space.
  EXPECT_EQ(*seen, std::vector<double>{12.5});
  EXPECT_EQ(std::get<double>(h.space.ValueOf(1).value.values.at(0)), 12.5);
  replies = h.Request(opcua::msg::kWriteRequest, WriteDoubleBody(NodeId::String(1, "Pump"), 1));
  Reader r(replies.at(0).body);
  SkipResponseHeader(r);
  ASSERT_EQ(r.ArrayLength(), 1u);
  EXPECT_EQ(r.StatusCode(), opcua::kBadNotWritable);
  EXPECT_EQ(seen->size(), 1u);
}

// The discovery URLs of the server description that FindServers (service
// 422) or GetEndpoints (428) answer, asked with request_url.
std::vector<std::string> DiscoveryUrls(ChannelHarness& h, uint32_t service,
                                       const std::string& request_url) {
  // Body of a FindServers or GetEndpoints request: the endpoint URL, then two empty (-1) arrays.
  opcua::Writer w;
  w.String(request_url);
  w.Int32(-1);  // locales
  w.Int32(-1);  // server URIs or profile URIs
  const auto replies = h.Request(service, w.Take());
  EXPECT_EQ(replies.size(), 1u);
  if (replies.empty()) return {};
  Reader r(replies[0].body);
  EXPECT_EQ(SkipResponseHeader(r), opcua::kGood);
  EXPECT_EQ(r.ArrayLength(), 1u);
  // An EndpointDescription starts with its own URL before the embedded ApplicationDescription, so
  // GetEndpoints has one extra string to skip.
  if (service == opcua::msg::kGetEndpointsRequest) r.String();  // the endpoint's URL
  r.String();                                                   // application URI
  r.String();                                                   // product URI
  r.ReadLocalizedText();
  // Application type 0 is Server. The two strings after it are the gateway server URI and the
  // discovery profile URI, both skipped.
  EXPECT_EQ(r.Int32(), 0) << "a server";
  r.String();
  r.String();
  std::vector<std::string> urls(r.ArrayLength());
  for (std::string& url : urls) url = r.String();
  return urls;
}

// A client finds the server at the URL it used: the one its request names,
// else the one of its hello; never one of another transport.
TEST(UaChannel, DiscoveryListsTheUrlTheClientUsed) {
  using Urls = std::vector<std::string>;
  const std::string hello_url = "opc.tcp://gateway.plant:4840";
  struct Case {
    const char* what;
    std::string hello;
    std::string requested;
    Urls expected;
  };
  // The request's URL wins when it is an opc.tcp URL in any case. An http URL falls back to the
  // hello's URL, and with neither URL the list is empty.
  const Case cases[] = {
      {"the hello's", hello_url, "", {hello_url}},
      {"the request's", hello_url, "opc.tcp://10.0.0.5:4840", {"opc.tcp://10.0.0.5:4840"}},
      {"scheme in capitals", hello_url, "OPC.TCP://10.0.0.5:4840", {"OPC.TCP://10.0.0.5:4840"}},
      {"another transport", hello_url, "http://10.0.0.5/", {hello_url}},
      {"none at all", "", "", {}},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    for (const uint32_t service :
         {opcua::msg::kFindServersRequest, opcua::msg::kGetEndpointsRequest}) {
      // A fresh channel per service, so one service's request cannot affect the other's answer.
      ChannelHarness h;
      h.Send(HelloFrame(t.hello) + OpenFrame(1));
      EXPECT_EQ(DiscoveryUrls(h, service, t.requested), t.expected) << service;
    }
  }
}

// The callback's status is the write's answer: a value the service refused
// is never answered Good.
TEST(UaChannel, AWriteTheServiceRefusesIsAnsweredWithItsStatus) {
  opcua::ServerConfig config;
  // Refuses every write. 70000 is only a value to write, and the callback never looks at it.
  config.on_write = [](int32_t) { return opcua::kBadOutOfRange; };
  ChannelHarness h(config);
  ASSERT_EQ(h.Connect(), opcua::msg::kActivateSessionResponse);
  const auto replies =
      h.Request(opcua::msg::kWriteRequest, WriteDoubleBody(NodeId::String(1, "Level"), 70000));
  EXPECT_EQ(ChannelHarness::Results(replies.at(0)), std::vector<uint32_t>{opcua::kBadOutOfRange});
}

TEST(UaChannel, BrowseHandsOutContinuationPoints) {
  ChannelHarness h;
  ASSERT_EQ(h.Connect(), opcua::msg::kActivateSessionResponse);
  const auto replies =
      h.Request(opcua::msg::kBrowseRequest, BrowseBody(NodeId::Numeric(1, 80000), 1));
  Reader r(replies.at(0).body);
  SkipResponseHeader(r);
  ASSERT_EQ(r.ArrayLength(), 1u);
  EXPECT_EQ(r.StatusCode(), opcua::kGood);
  // The continuation point comes between the status and the references in each browse result.
  const std::string point = r.ByteString();
  EXPECT_FALSE(point.empty());
  ASSERT_EQ(r.ArrayLength(), 1u);
}

std::string SubscriptionBody(double interval, uint32_t keep_alive) {
  // Builds a CreateSubscription body: publishing interval, lifetime count, keep-alive count, max
  // notifications per publish, publishing enabled, and priority.
  opcua::Writer w;
  w.Double(interval);
  // The lifetime count is always three times the keep-alive. For example, (100, 3) asks for 9
  // intervals, which is 900 ms.
  w.UInt32(keep_alive * 3);
  w.UInt32(keep_alive);
  w.UInt32(0);
  w.Boolean(true);
  w.Byte(0);
  return w.Take();
}

std::string MonitorBody(uint32_t subscription, const NodeId& node, uint32_t attribute = 13,
                        const opcua::ExtensionObject& filter = {}) {
  // Builds a CreateMonitoredItems body for one item on a subscription. It asks for both time
  // stamps (2) and uses reporting mode (2), client handle 77, sampling interval 0, the given
  // filter, a queue of 1, and discard-oldest.
  opcua::Writer w;
  w.UInt32(subscription);
  w.Int32(2);
  w.Int32(1);
  w.WriteNodeId(node);
  // Attribute 13 is Value. Other attributes are passed only by the filter and event tests.
  w.UInt32(attribute);
  w.NullString();
  w.WriteQualifiedName({});
  w.Int32(2);
  w.UInt32(77);  // client handle
  w.Double(0);
  w.WriteExtensionObject(filter);
  w.UInt32(1);
  w.Boolean(true);
  return w.Take();
}

std::string PublishBody(uint32_t subscription = 0, uint32_t ack = 0) {
  opcua::Writer w;
  // With ack 0 the acknowledgement array is empty. Otherwise it holds one (subscription, sequence
  // number) pair.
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

// Reads a NotificationMessage: sequence number, publish time, then notification data. Each
// data-change entry lists items of client handle plus DataValue, and only the first value of each
// is kept.
Notification ReadNotificationMessage(Reader& r) {
  Notification n;
  n.sequence = r.UInt32();
  r.DateTime();
  for (size_t data = r.ArrayLength(); data > 0; --data) {
    const opcua::ExtensionObject e = r.ReadExtensionObject();
    Reader items(e.body);
    for (size_t k = items.ArrayLength(); k > 0; --k) {
      // Every item made by MonitorBody carries handle 77. A modified item has a different handle
      // and is read by hand instead.
      EXPECT_EQ(items.UInt32(), 77u);
      n.values.push_back(std::get<double>(items.ReadDataValue().value.values.at(0)));
    }
  }
  return n;
}

Notification PublishReply(const Reply& reply) {
  EXPECT_EQ(reply.type_id, opcua::msg::kPublishResponse);
  Reader r(reply.body);
  SkipResponseHeader(r);
  // Skips the subscription id, the available sequence numbers and the more-notifications flag,
  // leaving the NotificationMessage. The results and diagnostics after it are not read.
  r.UInt32();
  for (size_t n = r.ArrayLength(); n > 0; --n) r.UInt32();
  r.Boolean();
  return ReadNotificationMessage(r);
}

TEST(UaChannel, PublishSendsChangesKeepAlivesAndRepublishes) {
  ChannelHarness h;
  h.space.SetValue(1, opcua::kTypeDouble, 0, 1.5, 0, 1, 1);
  ASSERT_EQ(h.Connect(), opcua::msg::kActivateSessionResponse);
  // An interval of 100 ms and a keep-alive of 3 cycles.
  auto replies = h.Request(opcua::msg::kCreateSubscriptionRequest, SubscriptionBody(100, 3));
  Reader r(replies.at(0).body);
  SkipResponseHeader(r);
  const uint32_t id = r.UInt32();
  EXPECT_EQ(r.Double(), 100);
  h.Request(opcua::msg::kCreateMonitoredItemsRequest, MonitorBody(id, NodeId::String(1, "Level")));

  // A Publish waits for the publishing cycle, which carries the value.
  EXPECT_TRUE(h.Request(opcua::msg::kPublishRequest, PublishBody()).empty());
  // 50 ms is half a cycle, so the waiting Publish stays unanswered until the second Tick reaches
  // 100 ms.
  EXPECT_TRUE(h.Tick(50).empty());
  replies = h.Tick(50);
  ASSERT_EQ(replies.size(), 1u);
  Notification n = PublishReply(replies[0]);
  EXPECT_EQ(n.sequence, 1u);
  EXPECT_EQ(n.values, std::vector<double>{1.5});

  // A change goes out with the next cycle.
  h.Request(opcua::msg::kPublishRequest, PublishBody());
  // The change is stored after the Publish was queued and is still sent with the cycle that
  // follows.
  h.space.SetValue(1, opcua::kTypeDouble, 0, 2.5, 0, 2, 2);
  n = PublishReply(h.Tick(100).at(0));
  EXPECT_EQ(n.sequence, 2u);
  EXPECT_EQ(n.values, std::vector<double>{2.5});

  // Nothing changes: a keep-alive after three cycles, with the next number.
  h.Request(opcua::msg::kPublishRequest, PublishBody(id, 2));
  EXPECT_TRUE(h.Tick(100).empty());
  EXPECT_TRUE(h.Tick(100).empty());
  n = PublishReply(h.Tick(100).at(0));
  EXPECT_EQ(n.sequence, 3u);
  // The keep-alive carries sequence number 3 but no values.
  EXPECT_TRUE(n.values.empty());

  // The unacknowledged message comes again; the acknowledged one does not.
  opcua::Writer again;
  again.UInt32(id);
  // Asks for message 1 again, which was never acknowledged and so still holds the first value,
  // 1.5.
  again.UInt32(1);
  replies = h.Request(opcua::msg::kRepublishRequest, again.Take());
  ASSERT_EQ(replies.at(0).type_id, opcua::msg::kRepublishResponse);
  Reader rr(replies[0].body);
  SkipResponseHeader(rr);
  EXPECT_EQ(ReadNotificationMessage(rr).values, std::vector<double>{1.5});
  opcua::Writer acked;
  acked.UInt32(id);
  acked.UInt32(2);
  replies = h.Request(opcua::msg::kRepublishRequest, acked.Take());
  EXPECT_EQ(ChannelHarness::FaultStatus(replies.at(0)), opcua::kBadMessageNotAvailable);
}

// ---- Time limits, budgets, sessions that outlive their channel

uint32_t CreateSubscription(ChannelHarness& h, double interval = 100, uint32_t keep_alive = 3) {
  // Returns the new subscription's id. Callers that leave the defaults get the 100 ms and 3-cycle
  // keep-alive of the publish test.
  const auto replies =
      h.Request(opcua::msg::kCreateSubscriptionRequest, SubscriptionBody(interval, keep_alive));
  Reader r(replies.at(0).body);
  EXPECT_EQ(SkipResponseHeader(r), opcua::kGood);
  return r.UInt32();
}

// The status of each created monitored item.
std::vector<uint32_t> ItemResults(const std::vector<Reply>& replies) {
  Reader r(replies.at(0).body);
  SkipResponseHeader(r);
  // Each create result is a status, item id, revised sampling interval, revised queue size and
  // filter result. Only the status is kept.
  std::vector<uint32_t> results(r.ArrayLength());
  for (uint32_t& status : results) {
    status = r.StatusCode();
    r.UInt32();
    r.Double();
    r.UInt32();
    r.ReadExtensionObject();
  }
  return results;
}

uint32_t Monitor(ChannelHarness& h, uint32_t subscription, const NodeId& node,
                 uint32_t attribute = 13, const opcua::ExtensionObject& filter = {}) {
  // Returns the status of the single created item.
  const auto results = ItemResults(h.Request(opcua::msg::kCreateMonitoredItemsRequest,
                                             MonitorBody(subscription, node, attribute, filter)));
  return results.size() == 1 ? results[0] : 0;
}

std::string IdsBody(const std::vector<uint32_t>& ids) {
  opcua::Writer w;
  // An Int32 count and then the ids. This encoding is shared by DeleteSubscriptions,
  // TransferSubscriptions and the id list of DeleteMonitoredItems.
  w.Int32(static_cast<int32_t>(ids.size()));
  for (uint32_t id : ids) w.UInt32(id);
  return w.Take();
}

// A connection has ten seconds to say hello, open its channel and activate
// a session, however far it got; so has one whose last session went.
TEST(UaChannelLimits, ConnectionWithoutAnActivatedSessionIsClosedAfterTenSeconds) {
  constexpr int64_t kLimit = opcua::Channel::kSessionlessLimitMs;
  const std::string hello = HelloFrame();
  // The four cases are nothing sent, a hello one byte short, a whole hello, and a hello with an
  // open. None of them reaches an activated session.
  const std::string cases[] = {"", hello.substr(0, hello.size() - 1), hello, hello + OpenFrame(1)};
  for (const std::string& sent : cases) {
    SCOPED_TRACE(sent.size());
    ChannelHarness h;
    // The limit is counted from the time after this zero-length tick, which NextDueMs is checked
    // against.
    h.Tick(0);
    h.Send(sent);
    EXPECT_EQ(h.channel->NextDueMs(), h.now.mono_ms + kLimit);
    // One millisecond short of the limit nothing is sent. The final millisecond brings a
    // kBadTimeout error and the close.
    EXPECT_TRUE(h.Tick(kLimit - 1).empty());
    EXPECT_FALSE(h.channel->Closed());
    EXPECT_FALSE(h.channel->HasActiveSession());
    EXPECT_EQ(ChannelHarness::Status(h.Tick(1)), opcua::kBadTimeout);
    EXPECT_TRUE(h.channel->Closed());
  }
  // A session created and never activated counts for nothing.
  ChannelHarness created;
  created.Send(HelloFrame() + OpenFrame(1));
  ASSERT_EQ(created.Request(opcua::msg::kCreateSessionRequest, CreateSessionBody()).at(0).type_id,
            opcua::msg::kCreateSessionResponse);
  // Created but not activated, the session does not stop the count, so the limit still ends the
  // connection.
  EXPECT_EQ(ChannelHarness::Status(created.Tick(kLimit)), opcua::kBadTimeout);

  // An activated session keeps the channel; once it is closed the count
  // starts again.
  ChannelHarness h;
  h.Send(HelloFrame() + OpenFrame(1));
  // Activation comes with 1 ms left, which is just in time to keep the channel.
  h.Tick(kLimit - 1);
  ASSERT_EQ(h.CreateAndActivate(), opcua::msg::kActivateSessionResponse);
  EXPECT_TRUE(h.channel->HasActiveSession());
  // Twice the limit is still within the session's 60 s time-out, so nothing is sent.
  EXPECT_TRUE(h.Tick(kLimit * 2).empty());
  EXPECT_FALSE(h.channel->Closed());
  // The single byte 1 is the CloseSession flag asking to delete the subscriptions too.
  ASSERT_EQ(h.Request(opcua::msg::kCloseSessionRequest, std::string(1, '\1')).at(0).type_id,
            opcua::msg::kCloseSessionResponse);
  EXPECT_FALSE(h.channel->HasActiveSession());
  // The count restarts from the close and not from the open, so the full limit must pass again.
  EXPECT_TRUE(h.Tick(kLimit - 1).empty());
  EXPECT_EQ(ChannelHarness::Status(h.Tick(1)), opcua::kBadTimeout);
  EXPECT_TRUE(h.channel->Closed());
}

// Moves the clock on by ms with a request every 30 s, which keeps the
// session (and so the channel) alive.
void KeepBusy(ChannelHarness& h, int64_t ms) {
  constexpr int64_t kStepMs = 30000;
  // The last step is shorter when ms is not a multiple of 30000. For 500000 ms there are sixteen
  // steps of 30000 and one of 20000.
  for (; ms > 0; ms -= kStepMs) {
    h.Tick(std::min(ms, kStepMs));
    h.Request(opcua::msg::kReadRequest, ReadBody({NodeId::String(1, "Level")}));
  }
}

TEST(UaChannelLimits, TokenNotRenewedInItsLifetimeAndAQuarterEndsTheChannel) {
  // OpenFrame asks for 600 s: the token is taken for 750 s.
  constexpr int64_t kGrace = 750000;
  ChannelHarness h;
  ASSERT_EQ(h.Connect(), opcua::msg::kActivateSessionResponse);
  // 60 s is less than 750 s, so the session time-out is the next thing due.
  EXPECT_EQ(h.channel->NextDueMs(), h.now.mono_ms + 60000) << "the session's time-out first";
  // Moves only the monotonic clock and runs the channel with its output thrown away. The check
  // that follows is only that the channel is still open.
  h.now.mono_ms += kGrace - 1;
  h.channel->Tick(h.now, *std::make_unique<std::string>());
  EXPECT_FALSE(h.channel->Closed());
  // The last millisecond reaches 750 s since the open, and the channel answers
  // kBadSecureChannelClosed.
  EXPECT_EQ(ChannelHarness::Status(h.Tick(1)), opcua::kBadSecureChannelClosed);
  EXPECT_TRUE(h.channel->Closed());

  // Renewed, the old token serves until its own end, then is refused.
  ChannelHarness renewed;
  ASSERT_EQ(renewed.Connect(), opcua::msg::kActivateSessionResponse);
  KeepBusy(renewed, 500000);
  // The renewal is sent as a bare open frame. token_id stays 1, so later requests still use the
  // old token.
  ASSERT_EQ(renewed.Send(OpenFrame(2, 1, 7)).at(0).type_id, opcua::msg::kOpenSecureChannelResponse);
  // 500000 + 249999 = 749999 ms, one millisecond before the old token's 750 s grace ends.
  KeepBusy(renewed, kGrace - 500000 - 1);
  EXPECT_EQ(renewed.Request(opcua::msg::kReadRequest, ReadBody({NodeId::String(1, "Level")}))
                .at(0)
                .type_id,
            opcua::msg::kReadResponse)
      << "the old token still carries requests";
  // Crossing 750 s by time alone leaves the channel open, because the renewed token is still
  // valid.
  renewed.Tick(1);
  EXPECT_FALSE(renewed.channel->Closed()) << "the renewed token keeps the channel";
  // A request under the expired token is refused with kBadSecureChannelTokenUnknown, and the
  // channel then closes.
  EXPECT_EQ(ChannelHarness::Status(renewed.Request(opcua::msg::kReadRequest, ReadBody({}))),
            opcua::kBadSecureChannelTokenUnknown);
  EXPECT_TRUE(renewed.channel->Closed());
}

TEST(UaChannelLimits, SessionWithoutRequestsForItsTimeOutIsClosedWithItsSubscriptions) {
  auto registry = std::make_shared<opcua::SessionRegistry>();
  ChannelHarness h({}, registry);
  ASSERT_EQ(h.Connect(), opcua::msg::kActivateSessionResponse);
  // An interval of 1000 ms and a keep-alive of 100 give a lifetime of 300000 ms, so the
  // subscription outlives the 60 s session time-out that this test looks at.
  const uint32_t id = CreateSubscription(h, 1000, 100);
  ASSERT_EQ(Monitor(h, id, NodeId::String(1, "Level")), opcua::kGood);
  EXPECT_TRUE(h.Request(opcua::msg::kPublishRequest, PublishBody()).empty());
  EXPECT_EQ(registry->MonitoredItems(), 1u);
  // CreateSessionBody asks for 60 s; the Publish was the last request.
  EXPECT_EQ(h.channel->NextDueMs(), h.now.mono_ms + 1000) << "the publishing cycle";
  h.Tick(1000);  // sends the first value
  // This Publish is the last request. The 60 s time-out runs from here.
  h.Request(opcua::msg::kPublishRequest, PublishBody());
  EXPECT_TRUE(h.Tick(60000 - 1).empty());
  EXPECT_EQ(registry->Sessions(), 1u);
  const auto closed = h.Tick(1);
  // Closing the session answers the Publish still waiting with kBadNoSubscription, and the
  // registry drops the session and its items.
  EXPECT_EQ(ChannelHarness::Status(closed), opcua::kBadNoSubscription)
      << "the waiting Publish is answered";
  EXPECT_EQ(registry->Sessions(), 0u);
  EXPECT_EQ(registry->MonitoredItems(), 0u);
  EXPECT_EQ(ChannelHarness::Status(h.Request(opcua::msg::kReadRequest, ReadBody({}))),
            opcua::kBadSessionIdInvalid);
}

TEST(UaChannelLimits, SubscriptionWithoutPublishForItsLifetimeIsDeleted) {
  auto registry = std::make_shared<opcua::SessionRegistry>();
  ChannelHarness h({}, registry);
  ASSERT_EQ(h.Connect(), opcua::msg::kActivateSessionResponse);
  // 100 ms and a keep-alive of 3: a lifetime of 9 intervals.
  const uint32_t id = CreateSubscription(h, 100, 3);
  ASSERT_EQ(Monitor(h, id, NodeId::String(1, "Level")), opcua::kGood);
  EXPECT_TRUE(h.Tick(899).empty());
  EXPECT_EQ(registry->MonitoredItems(), 1u);
  // A Publish, once answered (at once: the cycle is overdue), starts the
  // count again.
  EXPECT_EQ(h.Request(opcua::msg::kPublishRequest, PublishBody()).size(), 1u);
  // Another 899 ms counted from the answered Publish is still inside the lifetime.
  EXPECT_TRUE(h.Tick(899).empty());
  EXPECT_EQ(registry->MonitoredItems(), 1u);
  // The deletion sends nothing, because no Publish was waiting to be answered.
  EXPECT_TRUE(h.Tick(1).empty());
  EXPECT_EQ(registry->MonitoredItems(), 0u);
  EXPECT_EQ(ChannelHarness::Status(h.Request(opcua::msg::kPublishRequest, PublishBody())),
            opcua::kBadNoSubscription);
  EXPECT_EQ(ChannelHarness::Results(
                h.Request(opcua::msg::kDeleteSubscriptionsRequest, IdsBody({id})).at(0)),
            std::vector<uint32_t>{opcua::kBadSubscriptionIdInvalid});
}

TEST(UaChannel, WaitingPublishRequestsAreRefusedWhenTheirSubscriptionOrSessionGoes) {
  for (const bool close_session : {false, true}) {
    SCOPED_TRACE(close_session);
    ChannelHarness h;
    ASSERT_EQ(h.Connect(), opcua::msg::kActivateSessionResponse);
    const uint32_t id = CreateSubscription(h, 1000, 100);
    // Two Publishes wait, since the 1000 ms cycle has not come yet.
    EXPECT_TRUE(h.Request(opcua::msg::kPublishRequest, PublishBody()).empty());
    EXPECT_TRUE(h.Request(opcua::msg::kPublishRequest, PublishBody()).empty());
    opcua::Writer close;
    close.Boolean(true);
    const auto replies = close_session
                             ? h.Request(opcua::msg::kCloseSessionRequest, close.Take())
                             : h.Request(opcua::msg::kDeleteSubscriptionsRequest, IdsBody({id}));
    // The response to the delete or close comes first, then one kBadNoSubscription fault for each
    // waiting Publish.
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].type_id, close_session ? opcua::msg::kCloseSessionResponse
                                                : opcua::msg::kDeleteSubscriptionsResponse);
    for (size_t i = 1; i < 3; ++i) {
      EXPECT_EQ(replies[i].type_id, opcua::msg::kServiceFault);
      EXPECT_EQ(ChannelHarness::FaultStatus(replies[i]), opcua::kBadNoSubscription);
    }
  }
}

TEST(UaChannel, SessionIsActivatedOnANewChannelWithItsSubscription) {
  auto registry = std::make_shared<opcua::SessionRegistry>();
  auto first = std::make_unique<ChannelHarness>(opcua::ServerConfig{}, registry);
  first->space.SetValue(1, opcua::kTypeDouble, 0, 1.5, 0, 1, 1);
  ASSERT_EQ(first->Connect(), opcua::msg::kActivateSessionResponse);
  const uint32_t id = CreateSubscription(*first);
  ASSERT_EQ(Monitor(*first, id, NodeId::String(1, "Level")), opcua::kGood);
  first->Request(opcua::msg::kPublishRequest, PublishBody());
  EXPECT_EQ(PublishReply(first->Tick(100).at(0)).values, std::vector<double>{1.5});
  // A Publish left waiting on the first channel, which must not be answered once the session
  // moves.
  first->Request(opcua::msg::kPublishRequest, PublishBody());

  // The connection is lost; the client opens a new channel and activates
  // the same session there.
  ChannelHarness second({}, registry, first->shared_space);
  second.now = first->now;  // one server, one clock
  // The token is copied, so the second channel activates the first channel's session without
  // creating one.
  second.token = first->token;
  second.Send(HelloFrame() + OpenFrame(1));
  ASSERT_EQ(
      second.Request(opcua::msg::kActivateSessionRequest, ActivateAnonymousBody()).at(0).type_id,
      opcua::msg::kActivateSessionResponse);
  EXPECT_EQ(ChannelHarness::Status(first->Request(opcua::msg::kReadRequest, ReadBody({}))),
            opcua::kBadSessionIdInvalid)
      << "the old channel no longer serves it";
  EXPECT_TRUE(first->Tick(1000).empty()) << "nor publishes for it";
  auto space = first->shared_space;
  // Dropping the first channel removes none of the moved session, and the registry still counts
  // one.
  first.reset();
  EXPECT_EQ(registry->Sessions(), 1u);

  space->SetValue(1, opcua::kTypeDouble, 0, 2.5, 0, 2, 2);
  second.Request(opcua::msg::kPublishRequest, PublishBody());
  const Notification n = PublishReply(second.Tick(100).at(0));
  // Sequence 2 follows the 1 sent on the first channel.
  EXPECT_EQ(n.sequence, 2u) << "the subscription goes on where it was";
  EXPECT_EQ(n.values, std::vector<double>{2.5});
}

TEST(UaChannel, SessionMovesOnlyForItsOwnUser) {
  opcua::ServerConfig config;
  config.user = "op";
  config.password = "pw";
  auto registry = std::make_shared<opcua::SessionRegistry>();
  ChannelHarness first(config, registry);
  ASSERT_EQ(first.Connect(ActivateUserBody("op", "pw")), opcua::msg::kActivateSessionResponse);
  // Made but never activated: it stays with its channel.
  ChannelHarness unactivated(config, registry);
  unactivated.Send(HelloFrame() + OpenFrame(1));
  const auto created = unactivated.Request(opcua::msg::kCreateSessionRequest, CreateSessionBody());
  Reader r(created.at(0).body);
  SkipResponseHeader(r);
  r.ReadNodeId();
  const NodeId fresh = r.ReadNodeId();

  struct Case {
    NodeId token;
    std::string body;
    uint32_t status;
  };
  // Order matters: the refused cases leave the session where it is, and only the last case moves
  // it to the second channel. The never-activated session stays with its own channel, so
  // activating it elsewhere gives kBadSessionIdInvalid.
  const Case cases[] = {
      {first.token, ActivateAnonymousBody(), opcua::kBadIdentityChangeNotSupported},
      {first.token, ActivateUserBody("op", "wrong"), opcua::kBadUserAccessDenied},
      {fresh, ActivateUserBody("op", "pw"), opcua::kBadSessionIdInvalid},
      {first.token, ActivateUserBody("op", "pw"), opcua::kGood},
  };
  ChannelHarness second(config, registry);
  second.Send(HelloFrame() + OpenFrame(1));
  for (const Case& c : cases) {
    second.token = c.token;
    EXPECT_EQ(ChannelHarness::Status(second.Request(opcua::msg::kActivateSessionRequest, c.body)),
              c.status);
  }
}

TEST(UaChannel, SessionLeftWithoutAChannelTimesOut) {
  auto registry = std::make_shared<opcua::SessionRegistry>();
  auto h = std::make_unique<ChannelHarness>(opcua::ServerConfig{}, registry);
  ASSERT_EQ(h->Connect(), opcua::msg::kActivateSessionResponse);
  const uint32_t id = CreateSubscription(*h);
  ASSERT_EQ(Monitor(*h, id, NodeId::String(1, "Level")), opcua::kGood);
  // Made but never activated: it goes with its channel.
  ASSERT_EQ(h->Request(opcua::msg::kCreateSessionRequest, CreateSessionBody()).at(0).type_id,
            opcua::msg::kCreateSessionResponse);
  const int64_t last_request = h->now.mono_ms;
  // Destroying the channel removes the unactivated session. The activated one stays, so the count
  // is 1 and not 2.
  h.reset();
  EXPECT_EQ(registry->Sessions(), 1u);
  // Sweep is called with explicit times: the session lasts until 60000 ms after its last request
  // and is gone at exactly that time, with its monitored items.
  registry->Sweep(last_request + 60000 - 1);
  EXPECT_EQ(registry->Sessions(), 1u);
  EXPECT_EQ(registry->MonitoredItems(), 1u);
  registry->Sweep(last_request + 60000);
  EXPECT_EQ(registry->Sessions(), 0u);
  EXPECT_EQ(registry->MonitoredItems(), 0u);
}

std::string TransferBody(const std::vector<uint32_t>& ids, bool initial_values) {
  // The subscription ids followed by the flag asking for initial values to be sent again.
  opcua::Writer w;
  w.Raw(IdsBody(ids));
  w.Boolean(initial_values);
  return w.Take();
}

TEST(UaChannel, TransferSubscriptionsMovesThemToANewSession) {
  auto registry = std::make_shared<opcua::SessionRegistry>();
  ChannelHarness first({}, registry);
  first.space.SetValue(1, opcua::kTypeDouble, 0, 1.5, 0, 1, 1);
  ASSERT_EQ(first.Connect(), opcua::msg::kActivateSessionResponse);
  const uint32_t id = CreateSubscription(first);
  ASSERT_EQ(Monitor(first, id, NodeId::String(1, "Level")), opcua::kGood);
  first.Request(opcua::msg::kPublishRequest, PublishBody());
  first.Tick(100);
  // A Publish left waiting on the first session. Message 1 was sent by the previous tick and is
  // never acknowledged.
  first.Request(opcua::msg::kPublishRequest, PublishBody());

  ChannelHarness second({}, registry, first.shared_space);
  second.now = first.now;  // one server, one clock
  ASSERT_EQ(second.Connect(), opcua::msg::kActivateSessionResponse);
  const auto replies =
      second.Request(opcua::msg::kTransferSubscriptionsRequest, TransferBody({id, 999}, true));
  ASSERT_EQ(replies.at(0).type_id, opcua::msg::kTransferSubscriptionsResponse);
  Reader r(replies[0].body);
  SkipResponseHeader(r);
  ASSERT_EQ(r.ArrayLength(), 2u);
  EXPECT_EQ(r.StatusCode(), opcua::kGood);
  ASSERT_EQ(r.ArrayLength(), 1u);
  // Each transfer result carries a status and the sequence numbers still available. Here that is
  // [1], the unacknowledged message.
  EXPECT_EQ(r.UInt32(), 1u) << "the unacknowledged message can be had again";
  EXPECT_EQ(r.StatusCode(), opcua::kBadSubscriptionIdInvalid);

  // The old session's waiting Publish has nothing left to wait for.
  EXPECT_EQ(ChannelHarness::Status(first.Tick(1)), opcua::kBadNoSubscription);
  second.Request(opcua::msg::kPublishRequest, PublishBody());
  const Notification n = PublishReply(second.Tick(100).at(0));
  EXPECT_EQ(n.values, std::vector<double>{1.5}) << "initial values again, as asked";
}

TEST(UaChannel, ServerWideBudgetsBoundWhatClientsHold) {
  opcua::SessionBudget budget;
  // Three items and two sessions for the whole server, shared by every channel on this registry.
  budget.monitored_items = 3;
  budget.sessions = 2;
  auto registry = std::make_shared<opcua::SessionRegistry>(budget);
  ChannelHarness first({}, registry);
  ChannelHarness second({}, registry);
  ASSERT_EQ(first.Connect(), opcua::msg::kActivateSessionResponse);
  ASSERT_EQ(second.Connect(), opcua::msg::kActivateSessionResponse);
  const uint32_t a = CreateSubscription(first);
  const uint32_t b = CreateSubscription(second);
  EXPECT_EQ(Monitor(first, a, NodeId::String(1, "Level")), opcua::kGood);
  EXPECT_EQ(Monitor(first, a, NodeId::String(1, "Pump")), opcua::kGood);
  EXPECT_EQ(Monitor(second, b, NodeId::String(1, "Level")), opcua::kGood);
  // Two items on first and one on second use all three, so a fourth is refused on whichever
  // session asks.
  EXPECT_EQ(Monitor(second, b, NodeId::String(1, "Pump")), opcua::kBadTooManyMonitoredItems);
  opcua::Writer remove;
  remove.UInt32(a);
  // Deletes item 1 of subscription a. Freeing one item lets second's next request succeed.
  remove.Raw(IdsBody({1}));
  EXPECT_EQ(ChannelHarness::Results(
                first.Request(opcua::msg::kDeleteMonitoredItemsRequest, remove.Take()).at(0)),
            std::vector<uint32_t>{opcua::kGood});
  EXPECT_EQ(Monitor(second, b, NodeId::String(1, "Pump")), opcua::kGood);

  // Sessions: a third has no room while both have their channel.
  ChannelHarness third({}, registry);
  third.Send(HelloFrame() + OpenFrame(1));
  // Both sessions still have their channels, so a third session has no room and the returned type
  // is a service fault.
  EXPECT_EQ(third.CreateAndActivate(), opcua::msg::kServiceFault);
}

// One session takes at most its share of the server's monitored items,
// over all its subscriptions, so others still get theirs.
TEST(UaChannel, OneSessionHoldsAtMostItsShareOfMonitoredItems) {
  opcua::SessionBudget budget;
  budget.monitored_items = 8;
  // The server holds 8 items but each session at most 2, counted over all its subscriptions.
  budget.monitored_items_per_session = 2;
  auto registry = std::make_shared<opcua::SessionRegistry>(budget);
  ChannelHarness greedy({}, registry);
  ChannelHarness other({}, registry);
  ASSERT_EQ(greedy.Connect(), opcua::msg::kActivateSessionResponse);
  ASSERT_EQ(other.Connect(), opcua::msg::kActivateSessionResponse);
  const uint32_t a = CreateSubscription(greedy);
  const uint32_t b = CreateSubscription(greedy);
  EXPECT_EQ(Monitor(greedy, a, NodeId::String(1, "Level")), opcua::kGood);
  EXPECT_EQ(Monitor(greedy, b, NodeId::String(1, "Pump")), opcua::kGood);
  EXPECT_EQ(Monitor(greedy, a, NodeId::String(1, "Pump")), opcua::kBadTooManyMonitoredItems);
  EXPECT_EQ(Monitor(greedy, b, NodeId::String(1, "Level")), opcua::kBadTooManyMonitoredItems);
  // The two refusals added nothing, so the registry holds exactly greedy's two.
  EXPECT_EQ(registry->MonitoredItems(), 2u);
  const uint32_t c = CreateSubscription(other);
  EXPECT_EQ(Monitor(other, c, NodeId::String(1, "Level")), opcua::kGood);
  EXPECT_EQ(Monitor(other, c, NodeId::String(1, "Pump")), opcua::kGood);
  // Deleting one makes room for one again.
  opcua::Writer remove;
  remove.UInt32(a);
  remove.Raw(IdsBody({1}));
  greedy.Request(opcua::msg::kDeleteMonitoredItemsRequest, remove.Take());
  EXPECT_EQ(Monitor(greedy, b, NodeId::String(1, "Level")), opcua::kGood);
  // After the delete, greedy is back at two items, so the next request is refused again.
  EXPECT_EQ(Monitor(greedy, b, NodeId::String(1, "Level")), opcua::kBadTooManyMonitoredItems);
}

opcua::ExtensionObject DataChangeFilter(int32_t trigger, uint32_t deadband_type, double value) {
  // A DataChangeFilter body is 16 bytes: Int32 trigger, UInt32 deadband type, Double deadband
  // value. It is wrapped as a binary extension object typed kDataChangeFilter.
  opcua::Writer w;
  w.Int32(trigger);
  w.UInt32(deadband_type);
  w.Double(value);
  return {NodeId::Numeric(0, opcua::msg::kDataChangeFilter), opcua::ExtensionObject::kBinaryBody,
          w.Take()};
}

// A filter is applied or refused, never accepted and ignored: no deadband
// is offered, and a trigger is taken as every change is reported anyway.
// Modify refuses what Create refuses and leaves the item as it was.
TEST(UaChannel, DeadbandsAreRefusedTriggersTaken) {
  constexpr uint32_t kAbsolute = 1;
  constexpr uint32_t kPercent = 2;
  const NodeId level = NodeId::String(1, "Level");  // Double
  const NodeId pump = NodeId::String(1, "Pump");    // Boolean
  const NodeId clock = NodeId::Numeric(0, opcua::ids::kServerStatusCurrentTime);
  struct Case {
    const char* name;
    NodeId node;
    uint32_t attribute;
    opcua::ExtensionObject filter;
    uint32_t status;
  };
  // A trigger is accepted on any variable. A deadband is refused as unsupported on a number, and
  // as not allowed on a Boolean, a time, or an attribute other than Value. An unknown trigger or
  // deadband type, or a body cut short (8 zero bytes where 16 are needed), is invalid.
  const Case cases[] = {
      {"no filter", level, 13, {}, opcua::kGood},
      {"trigger Status", level, 13, DataChangeFilter(0, 0, 0), opcua::kGood},
      {"trigger StatusValue", level, 13, DataChangeFilter(1, 0, 0), opcua::kGood},
      {"trigger StatusValueTimestamp", pump, 13, DataChangeFilter(2, 0, 5), opcua::kGood},
      {"absolute on a number", level, 13, DataChangeFilter(1, kAbsolute, 1.0),
       opcua::kBadMonitoredItemFilterUnsupported},
      {"percent on a number", level, 13, DataChangeFilter(1, kPercent, 10),
       opcua::kBadMonitoredItemFilterUnsupported},
      {"a zero deadband all the same", level, 13, DataChangeFilter(1, kAbsolute, 0),
       opcua::kBadMonitoredItemFilterUnsupported},
      {"absolute on a Boolean", pump, 13, DataChangeFilter(1, kAbsolute, 1.0),
       opcua::kBadFilterNotAllowed},
      {"percent on a time", clock, 13, DataChangeFilter(1, kPercent, 10),
       opcua::kBadFilterNotAllowed},
      {"absolute on another attribute", level, 4, DataChangeFilter(1, kAbsolute, 1.0),
       opcua::kBadFilterNotAllowed},
      {"unknown trigger", level, 13, DataChangeFilter(3, 0, 0),
       opcua::kBadMonitoredItemFilterInvalid},
      {"unknown deadband type", level, 13, DataChangeFilter(1, 3, 1.0),
       opcua::kBadMonitoredItemFilterInvalid},
      {"cut short",
       level,
       13,
       {NodeId::Numeric(0, opcua::msg::kDataChangeFilter), opcua::ExtensionObject::kBinaryBody,
        std::string(8, '\0')},
       opcua::kBadMonitoredItemFilterInvalid},
      {"an aggregate filter",
       level,
       13,
       {NodeId::Numeric(0, 730), opcua::ExtensionObject::kBinaryBody, std::string(40, '\0')},
       opcua::kBadMonitoredItemFilterUnsupported},
  };
  ChannelHarness h;
  ASSERT_EQ(h.Connect(), opcua::msg::kActivateSessionResponse);
  const uint32_t id = CreateSubscription(h);
  // This first item has id 1, and every Value case on Level tries to modify it with the same
  // filter.
  ASSERT_EQ(Monitor(h, id, level), opcua::kGood);  // item 1, to modify
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Monitor(h, id, c.node, c.attribute, c.filter), c.status);
    // Only filters on Level's Value are tried on the existing item, since item 1 monitors Level's
    // Value.
    if (c.attribute != 13 || c.node != level) continue;
    opcua::Writer w;
    w.UInt32(id);
    // Modify body: subscription, both time stamps, one item. Then item id 1, handle 78, sampling
    // 0, the case's filter, queue 1 and discard-oldest.
    w.Int32(2);
    w.Int32(1);
    w.UInt32(1);
    w.UInt32(78);
    w.Double(0);
    w.WriteExtensionObject(c.filter);
    w.UInt32(1);
    w.Boolean(true);
    const auto replies = h.Request(opcua::msg::kModifyMonitoredItemsRequest, w.Take());
    // Modify must answer with the same status as Create for the same filter.
    EXPECT_EQ(ChannelHarness::Results(replies.at(0)), std::vector<uint32_t>{c.status});
  }
}

TEST(UaChannel, MessagesStillArrivingShareOneBudget) {
  opcua::SessionBudget budget;
  // 110000 bytes of unfinished messages for the whole server.
  budget.pending_message_bytes = 110000;
  auto registry = std::make_shared<opcua::SessionRegistry>(budget);
  ChannelHarness first({}, registry);
  ChannelHarness second({}, registry);
  ASSERT_EQ(first.Connect(), opcua::msg::kActivateSessionResponse);
  ASSERT_EQ(second.Connect(), opcua::msg::kActivateSessionResponse);
  // A read of 4000 nodes in chunks of 60000 bytes: the first chunk of each
  // waits for the rest.
  const std::string body = ReadBody(std::vector<NodeId>(4000, NodeId::String(1, "Level")));
  uint32_t sequence = 10;
  // 4000 nodes split into chunks of 60000 give exactly two frames. They are built once with
  // first's token and sent unchanged on both channels.
  const auto frames =
      MessageFrames(7, 1, sequence, 50, opcua::msg::kReadRequest, first.token, 1, body, 60000);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(first.Send(frames[0]).empty());
  // The waiting chunk counts 60000 − 24 = 59976 bytes.
  EXPECT_EQ(registry->PendingMessageBytes().Used(), 60000u - 24);
  // A second waiting chunk would bring the total to 2 × 59976 = 119952, over 110000. So the second
  // channel gets kBadTcpServerTooBusy and is closed.
  const auto refused = second.Send(frames[0]);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(ErrorStatus(refused[0]), opcua::kBadTcpServerTooBusy);
  EXPECT_TRUE(second.channel->Closed());
  ASSERT_EQ(first.Send(frames[1]).at(0).type_id, opcua::msg::kReadResponse);
  EXPECT_EQ(registry->PendingMessageBytes().Used(), 0u) << "served, the message is given back";
  // A connection that goes mid-message gives its part back.
  ChannelHarness third({}, registry);
  ASSERT_EQ(third.Connect(), opcua::msg::kActivateSessionResponse);
  third.Send(frames[0]);
  EXPECT_EQ(registry->PendingMessageBytes().Used(), 60000u - 24);
  // Destroying the channel mid-message gives its 59976 bytes back to the budget.
  third.channel.reset();
  EXPECT_EQ(registry->PendingMessageBytes().Used(), 0u);
}

TEST(UaChannel, SessionLeftWithoutAChannelMakesRoomForANewOne) {
  opcua::SessionBudget budget;
  budget.sessions = 1;
  auto registry = std::make_shared<opcua::SessionRegistry>(budget);
  auto first = std::make_unique<ChannelHarness>(opcua::ServerConfig{}, registry);
  ASSERT_EQ(first->Connect(), opcua::msg::kActivateSessionResponse);
  ChannelHarness second({}, registry);
  second.Send(HelloFrame() + OpenFrame(1));
  // The only session slot is held by first, so the second's create or activate is refused.
  EXPECT_EQ(second.CreateAndActivate(), opcua::msg::kServiceFault);
  first.reset();
  // Once first's channel is gone, its session no longer blocks the slot. The count stays 1, so the
  // new session took the old one's place.
  EXPECT_EQ(second.CreateAndActivate(), opcua::msg::kActivateSessionResponse);
  EXPECT_EQ(registry->Sessions(), 1u);
}

TEST(UaChannel, EventItemsAreRefusedAndItemsCanBeModified) {
  ChannelHarness h;
  h.space.SetValue(1, opcua::kTypeDouble, 0, 1.5, 0, 1, 1);
  ASSERT_EQ(h.Connect(), opcua::msg::kActivateSessionResponse);
  const uint32_t id = CreateSubscription(h);
  // Monitoring the EventNotifier attribute of the Server node is refused, just as an event filter
  // on a variable is.
  EXPECT_EQ(Monitor(h, id, NodeId::Numeric(0, opcua::ids::kServer), opcua::attr::kEventNotifier),
            opcua::kBadFilterNotAllowed);
  const opcua::ExtensionObject event_filter{NodeId::Numeric(0, opcua::msg::kEventFilter),
                                            opcua::ExtensionObject::kBinaryBody,
                                            std::string(8, '\0')};
  EXPECT_EQ(Monitor(h, id, NodeId::String(1, "Level"), 13, event_filter),
            opcua::kBadFilterNotAllowed);
  ASSERT_EQ(Monitor(h, id, NodeId::String(1, "Level")), opcua::kGood);

  opcua::Writer w;
  w.UInt32(id);
  w.Int32(2);
  // Modifies two items: item 1, which exists, and 99, which does not. Both get handle 78 and a 250
  // ms sampling interval.
  w.Int32(2);
  for (const uint32_t item : {1u, 99u}) {
    w.UInt32(item);
    w.UInt32(78);  // the new client handle
    w.Double(250);
    w.WriteExtensionObject({});
    w.UInt32(1);
    w.Boolean(true);
  }
  const auto replies = h.Request(opcua::msg::kModifyMonitoredItemsRequest, w.Take());
  ASSERT_EQ(replies.at(0).type_id, opcua::msg::kModifyMonitoredItemsResponse);
  Reader r(replies[0].body);
  SkipResponseHeader(r);
  ASSERT_EQ(r.ArrayLength(), 2u);
  // Each modify result is a status, revised sampling interval, revised queue size and filter
  // result.
  EXPECT_EQ(r.StatusCode(), opcua::kGood);
  EXPECT_EQ(r.Double(), 250);
  r.UInt32();
  r.ReadExtensionObject();
  // The unknown item 99 is refused on its own while item 1 is still changed.
  EXPECT_EQ(r.StatusCode(), opcua::kBadMonitoredItemIdInvalid);

  h.Request(opcua::msg::kPublishRequest, PublishBody());
  const auto published = h.Tick(100);
  Reader p(published.at(0).body);
  SkipResponseHeader(p);
  p.UInt32();
  for (size_t n = p.ArrayLength(); n > 0; --n) p.UInt32();
  // Skips the Publish fields up to the NotificationMessage, as PublishReply does. It is read by
  // hand because PublishReply expects handle 77.
  p.Boolean();
  p.UInt32();
  p.DateTime();
  ASSERT_EQ(p.ArrayLength(), 1u);
  const opcua::ExtensionObject change = p.ReadExtensionObject();
  Reader items(change.body);
  ASSERT_EQ(items.ArrayLength(), 1u);
  // The value notified after the modify carries the new handle.
  EXPECT_EQ(items.UInt32(), 78u);
}

TEST(UaChannel, ServerClockIsNotifiedEveryCycle) {
  ChannelHarness h;
  ASSERT_EQ(h.Connect(), opcua::msg::kActivateSessionResponse);
  // A keep-alive of 10 cycles. Every 100 ms cycle still brings a notification, because the clock
  // changes each time.
  const uint32_t id = CreateSubscription(h, 100, 10);
  // Two items on server nodes, whose values the channel supplies from its own clock.
  ASSERT_EQ(Monitor(h, id, NodeId::Numeric(0, opcua::ids::kServerStatusCurrentTime)), opcua::kGood);
  ASSERT_EQ(Monitor(h, id, NodeId::Numeric(0, opcua::ids::kServerStatusStartTime)), opcua::kGood);
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle);
    h.Request(opcua::msg::kPublishRequest, PublishBody());
    const auto replies = h.Tick(100);
    ASSERT_EQ(replies.size(), 1u);
    Reader r(replies[0].body);
    SkipResponseHeader(r);
    r.UInt32();
    for (size_t n = r.ArrayLength(); n > 0; --n) r.UInt32();
    r.Boolean();
    r.UInt32();
    r.DateTime();
    ASSERT_EQ(r.ArrayLength(), 1u);
    const opcua::ExtensionObject change = r.ReadExtensionObject();
    Reader items(change.body);
    // The start time once, the clock every time, with the time of the cycle.
    ASSERT_EQ(items.ArrayLength(), cycle == 0 ? 2u : 1u);
    // Only the first item is checked. It must hold the clock, since its value is compared to the
    // ua_time of this cycle.
    items.UInt32();
    const opcua::DataValue d = items.ReadDataValue();
    EXPECT_EQ(std::get<int64_t>(d.value.values.at(0)), h.now.ua_time);
  }
}

}  // namespace
}  // namespace ua_test
