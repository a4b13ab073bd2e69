#include <cstddef>
#include <cstdint>
#include <string>

#include "opcua/stack/ua_client_messages.h"
#include "opcua/stack/ua_messages.h"
#include "opcua/stack/ua_transport.h"

// What an OPC UA server sends the client: frames cut from the byte stream,
// chunks put together, and each kind of response taken apart. The first
// byte picks the response the message is read as.
namespace {

constexpr size_t kBufferSize = 65536;

void ReadAs(uint8_t kind, std::string_view message) {
  using namespace opcua;
  using namespace opcua::cli;
  Reader r(message);
  switch (kind % 8) {
    case 0:
      OpenResponse(r, msg::kOpenSecureChannelResponse);
      ReadOpenSecureChannelResponse(r);
      break;
    case 1:
      OpenResponse(r, msg::kCreateSessionResponse);
      ReadCreateSessionResponse(r);
      break;
    case 2:
      OpenResponse(r, msg::kCreateSubscriptionResponse);
      ReadCreateSubscriptionResponse(r);
      break;
    case 3:
      OpenResponse(r, msg::kCreateMonitoredItemsResponse);
      ReadCreateMonitoredItemsResponse(r);
      break;
    case 4:
      OpenResponse(r, msg::kReadResponse);
      ReadReadResponse(r);
      break;
    case 5:
      OpenResponse(r, msg::kWriteResponse);
      ReadStatusResults(r);
      break;
    default:
      OpenResponse(r, msg::kPublishResponse);
      ReadPublishResponse(r);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t kind = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    ReadAs(kind, rest);
  } catch (const opcua::DecodeError&) {
  }
  // The same bytes as a stream of frames.
  try {
    std::string input(rest);
    opcua::MessageAssembler assembler({kBufferSize, kBufferSize, kBufferSize * 4, 16});
    while (std::optional<opcua::Frame> frame = opcua::TakeFrame(input, kBufferSize)) {
      std::string_view part;
      const opcua::ChunkHeader h = opcua::ParseChunkHeader(*frame, part);
      if (std::optional<std::string> whole = assembler.Add(h.request_id, frame->chunk, part)) {
        try {
          ReadAs(kind, *whole);
        } catch (const opcua::DecodeError&) {
        }
      }
    }
  } catch (const opcua::TransportError&) {
  }
  return 0;
}
