// The OPC UA server's message path: the first byte chooses between raw bytes
// on a fresh connection (frames, chunk assembly, the hello and the secure
// channel) and one service request, of the type the next two bytes pick, on
// an activated session (request decoding of every service).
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
  const uint32_t type = kServices[(data[1] | (data[2] << 8)) % std::size(kServices)];
  for (const std::string& f :
       ua_test::MessageFrames(7, 1, sequence, 4, type, token, 3, input, 8192))
    channel.Receive(f, now, out);
  now.mono_ms += 100000;
  channel.Tick(now, out);
  return 0;
}
