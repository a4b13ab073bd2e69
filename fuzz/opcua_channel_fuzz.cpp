// The OPC UA server's message path: the first byte chooses between raw bytes
// on a fresh connection (frames, chunk assembly, the hello and the secure
// channel) and one service request, of the type the next two bytes pick, on
// an activated session with a subscription (request decoding of every
// service, monitored items and their filters included).
#include <cstddef>
#include <cstdint>
#include <string>

#include "opcua/stack/address_space.h"
#include "opcua/stack/ua_channel.h"
#include "opcua/stack/ua_codec.h"
#include "opcua/stack/ua_messages.h"
#include "tests/opcua/stack/ua_requests.h"

namespace {

constexpr uint32_t kServices[] = {
    opcua::msg::kGetEndpointsRequest,
    opcua::msg::kFindServersRequest,
    opcua::msg::kCreateSessionRequest,
    opcua::msg::kActivateSessionRequest,
    opcua::msg::kCloseSessionRequest,
    opcua::msg::kBrowseRequest,
    opcua::msg::kBrowseNextRequest,
    opcua::msg::kTranslateBrowsePathsRequest,
    opcua::msg::kRegisterNodesRequest,
    opcua::msg::kUnregisterNodesRequest,
    opcua::msg::kReadRequest,
    opcua::msg::kWriteRequest,
    opcua::msg::kCreateSubscriptionRequest,
    opcua::msg::kModifySubscriptionRequest,
    opcua::msg::kDeleteSubscriptionsRequest,
    opcua::msg::kSetPublishingModeRequest,
    opcua::msg::kCreateMonitoredItemsRequest,
    opcua::msg::kDeleteMonitoredItemsRequest,
    opcua::msg::kSetMonitoringModeRequest,
    opcua::msg::kPublishRequest,
    opcua::msg::kRepublishRequest,
    opcua::msg::kModifyMonitoredItemsRequest,
    opcua::msg::kTransferSubscriptionsRequest,
};

opcua::AddressSpace& Space() {
  static opcua::AddressSpace* space = [] {
    auto* s = new opcua::AddressSpace(1);
    s->Reserve(4, 1);
    s->AddGroup("zuvudivev", 80000);
    s->AddVariable("Level", 1, opcua::kTypeDouble, 80000, true, true);
    s->AddVariable("Pump", 2, opcua::kTypeBoolean, 80000, true, true);
    s->SetValue(1, opcua::kTypeDouble, 0, 1.5, 0, 1, 1);
    return s;
  }();
  return *space;
}

std::string SubscriptionBody() {
  opcua::Writer w;
  w.Double(100);
  w.UInt32(30);
  w.UInt32(10);
  w.UInt32(0);
  w.Boolean(true);
  w.Byte(0);
  return w.Take();
}

// The subscription id of a CreateSubscription reply, as its four bytes.
std::string SubscriptionId(const std::string& reply) {
  const auto replies = ua_test::ParseReplies(reply);
  if (replies.empty()) return std::string(4, '\0');
  opcua::Reader r(replies[0].body);
  ua_test::SkipResponseHeader(r);
  opcua::Writer w;
  w.UInt32(r.UInt32());
  return w.Take();
}

bool StartsWithSubscription(uint32_t type) {
  for (const uint32_t t :
       {opcua::msg::kCreateMonitoredItemsRequest, opcua::msg::kModifyMonitoredItemsRequest,
        opcua::msg::kDeleteMonitoredItemsRequest, opcua::msg::kSetMonitoringModeRequest,
        opcua::msg::kModifySubscriptionRequest, opcua::msg::kRepublishRequest})
    if (t == type) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  opcua::ServerConfig config;
  config.user = "op";
  config.password = "pw";
  opcua::Channel channel(Space(), config, 7);
  opcua::Now now{1000, 1};
  std::string out;
  const std::string input(reinterpret_cast<const char*>(data) + 3, size - 3);
  if ((data[0] & 1) == 0) {
    channel.Receive(input, now, out);
    return 0;
  }
  uint32_t sequence = 2;
  channel.Receive(ua_test::HelloFrame() + ua_test::OpenFrame(1), now, out);
  out.clear();
  for (const std::string& f :
       ua_test::MessageFrames(7, 1, sequence, 2, opcua::msg::kCreateSessionRequest, {}, 1,
                              ua_test::CreateSessionBody()))
    channel.Receive(f, now, out);
  const opcua::NodeId token = ua_test::SessionToken(ua_test::ParseReplies(out).at(0).body);
  for (const std::string& f :
       ua_test::MessageFrames(7, 1, sequence, 3, opcua::msg::kActivateSessionRequest, token, 2,
                              ua_test::ActivateAnonymousBody()))
    channel.Receive(f, now, out);
  // A subscription, so that the services on its monitored items get past
  // its id to their items (and filters): a body that begins with a
  // subscription id is given this one's.
  out.clear();
  for (const std::string& f : ua_test::MessageFrames(
           7, 1, sequence, 4, opcua::msg::kCreateSubscriptionRequest, token, 3, SubscriptionBody()))
    channel.Receive(f, now, out);
  const std::string subscription = SubscriptionId(out);
  const uint32_t type = kServices[(data[1] | (data[2] << 8)) % std::size(kServices)];
  std::string body = input;
  if (StartsWithSubscription(type) && body.size() >= subscription.size())
    body.replace(0, subscription.size(), subscription);
  for (const std::string& f : ua_test::MessageFrames(7, 1, sequence, 5, type, token, 4, body, 8192))
    channel.Receive(f, now, out);
  now.mono_ms += 100000;
  channel.Tick(now, out);
  return 0;
}
