// Wireshark's OPC UA dissector as a second opinion on our framing: a whole
// session between the test client and a channel goes into a capture as TCP
// to and from port 4840, and tshark must decode every message with nothing
// malformed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "opcua/stack/address_space.h"
#include "opcua/stack/ua_channel.h"
#include "opcua/stack/ua_codec.h"
#include "opcua/stack/ua_messages.h"
#include "platform/process.h"
#include "tests/opcua/stack/ua_requests.h"
#include "tests/peers/hex.h"
#include "tests/support/outside_tools.h"
#include "tests/support/temp_dir.h"

namespace ua_test {
namespace {

using opcua::NodeId;

#ifdef BROVANE_REQUIRE_TSHARK
// Builds that define BROVANE_REQUIRE_TSHARK make missing tools fail the test instead of skipping
// it.
constexpr bool kTsharkRequiredByBuild = true;
#else
constexpr bool kTsharkRequiredByBuild = false;
#endif

// Frames in the order they crossed the wire; inbound = from the client.
struct Capture {
  // One whole frame per entry, with true for client to channel, in the order of the Exchange and
  // Tick calls.
  std::vector<std::pair<bool, std::string>> frames;
  // Splits a buffer of several frames by each frame's UInt32 size at offset 4, which counts the
  // 8-byte header too; the Hello and Open sent together below become two entries.
  void Add(bool inbound, std::string bytes) {
    while (bytes.size() >= 8) {
      opcua::Reader r(bytes);
      r.Take(4);
      const size_t size = r.UInt32();
      frames.emplace_back(inbound, bytes.substr(0, size));
      bytes.erase(0, size);
    }
  }
};

// Drives one Channel in-process without a socket, recording both directions in capture; the space
// holds a double variable named Level for the Read and Write requests.
class Session {
 public:
  Session() {
    space_.Reserve(4, 1);
    space_.AddGroup("zuvudivev", 80000);
    space_.AddVariable("Level", 1, opcua::kTypeDouble, 80000, true, true);
    space_.SetValue(1, opcua::kTypeDouble, 0, 2.5, 0, 1, 1);
  }
  void Exchange(const std::string& request) {
    capture.Add(true, request);
    std::string out;
    channel_.Receive(request, now_, out);
    capture.Add(false, out);
  }
  // Channel id 7 matches channel_; sequence_ goes by reference, so chunk numbers carry on across
  // requests from 2, after the Open frame's sequence number 1.
  void Request(uint32_t type, const std::string& body, uint32_t chunk = kTestBuffer) {
    std::string bytes;
    for (const std::string& f :
         MessageFrames(7, 1, sequence_, ++request_id_, type, token, 9, body, chunk))
      bytes += f;
    Exchange(bytes);
  }
  void Tick(int64_t ms) {
    now_.mono_ms += ms;
    std::string out;
    channel_.Tick(now_, out);
    capture.Add(false, out);
  }
  // Only the last frame, so for a reply in several chunks just its final chunk.
  std::string LastReply() const { return capture.frames.back().second; }

  Capture capture;
  // Empty until set from the CreateSession reply; later request headers carry it.
  NodeId token;

 private:
  opcua::AddressSpace space_{1};
  opcua::ServerConfig config_;
  opcua::Channel channel_{space_, config_, 7};
  opcua::Now now_{1000, 131000000000000000};
  uint32_t sequence_ = 2;
  uint32_t request_id_ = 1;
};

TEST(UaTsharkDecode, AWholeSessionDecodesWithoutMalformedPackets) {
  if (!testing_support::OnPath("tshark") || !testing_support::OnPath("text2pcap")) {
    if (testing_support::Required(kTsharkRequiredByBuild))
      FAIL() << "tshark and text2pcap are needed (scripts/install-deps.sh)";
    GTEST_SKIP() << "tshark not installed; run scripts/install-deps.sh to check frames with it";
  }
  Session s;
  s.Exchange(HelloFrame("opc.tcp://127.0.0.1:4840", 8192) + OpenFrame(1));
  s.Request(opcua::msg::kCreateSessionRequest, CreateSessionBody(), 8192);
  s.token = SessionToken(ParseReplies(s.LastReply()).at(0).body);
  s.Request(opcua::msg::kActivateSessionRequest, ActivateAnonymousBody(), 8192);
  s.Request(opcua::msg::kBrowseRequest, BrowseBody(NodeId::Numeric(0, 85)), 8192);
  // Large enough to travel in several chunks both ways.
  s.Request(opcua::msg::kReadRequest,
            ReadBody(std::vector<NodeId>(600, NodeId::String(1, "Level"))), 8192);
  s.Request(opcua::msg::kReadRequest, ReadBody({NodeId::Numeric(0, 2256)}), 8192);
  s.Request(opcua::msg::kWriteRequest, WriteDoubleBody(NodeId::String(1, "Level"), 4), 8192);
  s.Request(opcua::msg::kReadRequest, ReadBody({NodeId::String(1, "Missing")}), 8192);

  testing_support::TempDir dir;
  std::string dump;
  for (const auto& [inbound, bytes] : s.capture.frames)
    dump += std::string(inbound ? "I" : "O") + "\n000000 " + test_peers::Hex(bytes) + "\n";
  dir.Write("frames.txt", dump);
  std::string out;
  // -T wraps each packet in TCP between ports 53000 and 4840, swapped by direction; 2>&1 puts
  // text2pcap's complaints into out for the failure message.
  ASSERT_EQ(platform::RunShell("text2pcap -q -D -T 53000,4840 '" + dir.File("frames.txt") + "' '" +
                                   dir.File("frames.pcap") + "' 2>&1",
                               out),
            0)
      << out;
  // Without TCP reassembly each frame is dissected as its own packet, which the count below relies
  // on; -V prints the full tree so message names appear.
  ASSERT_EQ(platform::RunShell("tshark -r '" + dir.File("frames.pcap") +
                                   "' -o tcp.desegment_tcp_streams:FALSE -V 2>/dev/null",
                               out),
            0);
  EXPECT_EQ(out.find("Malformed"), std::string::npos) << out.substr(0, 4000);
  EXPECT_EQ(out.find("<ERR"), std::string::npos);
  for (const char* message :
       {"OpenSecureChannelResponse", "CreateSessionResponse", "ActivateSessionResponse",
        "BrowseResponse", "ReadResponse", "WriteResponse"})
    EXPECT_NE(out.find(message), std::string::npos) << message;
  // A count equal to the number of frames means tshark took every frame, chunks included, as OPC
  // UA.
  size_t decoded = 0;
  for (size_t at = out.find("OpcUa Binary Protocol"); at != std::string::npos;
       at = out.find("OpcUa Binary Protocol", at + 1))
    ++decoded;
  EXPECT_EQ(decoded, s.capture.frames.size());
}

}  // namespace
}  // namespace ua_test
