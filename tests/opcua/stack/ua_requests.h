#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "opcua/stack/ua_codec.h"

// A test-side client of the UA binary protocol: builds the frames a client
// sends, so tests, the fuzzer and the benchmarks drive a Channel directly.
namespace ua_test {

inline constexpr uint32_t kTestBuffer = 65536;
// 2024-01-01 00:00 UTC: the server refuses a request header without a time.
inline constexpr int64_t kRequestTime = 133485408000000000;

// max_message: the largest reply the client takes (0: any).
std::string HelloFrame(const std::string& url = "opc.tcp://localhost:4840",
                       uint32_t buffer = kTestBuffer, uint32_t max_message = 0);
std::string OpenFrame(uint32_t request_id, int32_t request_type = 0, uint32_t channel_id = 0,
                      uint32_t lifetime_ms = 600000);
// One service request, split into chunks of at most chunk_size bytes.
std::vector<std::string> MessageFrames(uint32_t channel_id, uint32_t token_id, uint32_t& sequence,
                                       uint32_t request_id, uint32_t type_id,
                                       const opcua::NodeId& session_token, uint32_t handle,
                                       const std::string& body, uint32_t chunk_size = kTestBuffer,
                                       int64_t request_time = kRequestTime);

// Request bodies (after the request header).
std::string CreateSessionBody();
std::string ActivateAnonymousBody();
std::string ActivateUserBody(const std::string& user, const std::string& password);
std::string ReadBody(const std::vector<opcua::NodeId>& nodes, uint32_t attribute = 13);
std::string WriteDoubleBody(const opcua::NodeId& node, double value);
std::string BrowseBody(const opcua::NodeId& node, uint32_t max_references = 0);
std::string BrowseNextBody(const std::string& continuation_point, bool release = false);

// A reply split into its frames, with the service message of each complete
// MSG/OPN reassembled.
struct Reply {
  std::string type;      // of the first frame
  uint32_t type_id = 0;  // the message's encoding id
  std::string body;      // after the type id
  size_t chunks = 0;
};
std::vector<Reply> ParseReplies(const std::string& bytes);

// Takes the response header off the front of a reply's body; its service
// result.
uint32_t SkipResponseHeader(opcua::Reader& r);
// The authentication token of the session a CreateSession reply's body
// hands out.
opcua::NodeId SessionToken(const std::string& create_session_reply);

}  // namespace ua_test
