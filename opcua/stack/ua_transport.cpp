/*
 * Turns connection bytes into frames and back. TakeFrame cuts whole frames off a growing input
 * buffer, and ParseHello and Negotiate settle the limits that BuildAcknowledge answers with.
 * ParseChunkHeader splits each OPN, MSG or CLO chunk into its headers and its part, and
 * MessageAssembler joins the parts until the final chunk. Replies go the other way through
 * LargestReply and BuildChunks, which cut a message to the peer's send buffer and number the
 * chunks from a sequence the caller holds. Decode failures in a Hello or a chunk header are
 * rethrown as TransportError.
 */
#include "opcua/stack/ua_transport.h"

#include <algorithm>

#include "opcua/stack/ua_codec.h"
#include "opcua/stack/ua_status.h"

namespace opcua {
namespace {

// The sequence number and the request id, two UInt32.
constexpr size_t kSequenceHeaderSize = 8;

bool KnownType(std::string_view type) {
  for (std::string_view t : {"HEL", "ACK", "ERR", "RHE", "OPN", "MSG", "CLO"})
    if (t == type) return true;
  return false;
}

}  // namespace

// The header is checked before the frame is complete, so a bad type or size throws once 8 bytes
// have arrived, not after max_size bytes have been buffered. For example, MSGF announcing 100
// bytes with 60 present returns nullopt and leaves input untouched.
std::optional<Frame> TakeFrame(std::string& input, size_t max_size) {
  if (input.size() < kFrameHeaderSize) return std::nullopt;
  Reader r(input);
  const std::string type(r.Take(3));
  const char chunk = static_cast<char>(r.Byte());
  const uint32_t size = r.UInt32();
  if (!KnownType(type)) throw TransportError(kBadTcpMessageTypeInvalid, "unknown message type");
  if (chunk != kFinalChunk && chunk != kMoreChunks && chunk != kAbortChunk)
    throw TransportError(kBadTcpMessageTypeInvalid, "unknown chunk type");
  // A size below the header would underflow size - kFrameHeaderSize in the substr below.
  if (size < kFrameHeaderSize || size > max_size)
    throw TransportError(kBadTcpMessageTooLarge, "message size out of bounds");
  if (input.size() < size) return std::nullopt;
  Frame f{type, chunk, input.substr(kFrameHeaderSize, size - kFrameHeaderSize)};
  // Only this frame's bytes go, so the start of the next frame is now at the front.
  input.erase(0, size);
  return f;
}

Hello ParseHello(std::string_view body) {
  try {
    Reader r(body);
    Hello h;
    h.version = r.UInt32();
    h.limits.receive_buffer = r.UInt32();
    h.limits.send_buffer = r.UInt32();
    h.limits.max_message = r.UInt32();
    h.limits.max_chunks = r.UInt32();
    h.endpoint_url = r.String();
    if (h.endpoint_url.size() > kMaxEndpointUrl)
      throw TransportError(kBadTcpEndpointUrlInvalid, "endpoint URL too long");
    if (h.limits.receive_buffer < kMinBufferSize || h.limits.send_buffer < kMinBufferSize)
      throw TransportError(kBadTcpInternalError, "buffers too small");
    return h;
  } catch (const DecodeError&) {
    throw TransportError(kBadTcpInternalError, "malformed hello");
  }
}

Limits Negotiate(const Limits& client, const Limits& server) {
  Limits l = server;
  // Each side receives no more than the other sends: server receive 65536 and client send 8192
  // give 8192.
  l.receive_buffer = std::min(server.receive_buffer, client.send_buffer);
  l.send_buffer = std::min(server.send_buffer, client.receive_buffer);
  return l;
}

namespace {

std::string WithHeader(std::string_view type, char chunk, const std::string& body) {
  Writer w;
  w.Raw(type);
  w.Byte(static_cast<uint8_t>(chunk));
  // The announced size includes the 8-byte header itself.
  w.UInt32(static_cast<uint32_t>(body.size() + kFrameHeaderSize));
  w.Raw(body);
  return w.Take();
}

}  // namespace

std::string BuildAcknowledge(const Limits& l) {
  Writer w;
  w.UInt32(0);  // protocol version
  w.UInt32(l.receive_buffer);
  w.UInt32(l.send_buffer);
  w.UInt32(l.max_message);
  w.UInt32(l.max_chunks);
  return WithHeader("ACK", kFinalChunk, w.Take());
}

std::string BuildError(uint32_t status, std::string_view reason) {
  Writer w;
  w.StatusCode(status);
  w.String(reason);
  return WithHeader("ERR", kFinalChunk, w.Take());
}

ChunkHeader ParseChunkHeader(const Frame& frame, std::string_view& rest) {
  try {
    Reader r(frame.body);
    ChunkHeader h;
    h.channel_id = r.UInt32();
    if (frame.type == "OPN") {
      h.policy_uri = r.String();
      r.ByteString();  // sender certificate
      r.ByteString();  // receiver certificate thumbprint
      // The certificate fields are read only to get past them; only the policy decides.
      if (h.policy_uri != kPolicyNone)
        throw TransportError(kBadSecurityPolicyRejected, "only SecurityPolicy None is offered");
    } else {
      h.token_id = r.UInt32();
    }
    h.sequence = r.UInt32();
    h.request_id = r.UInt32();
    // rest views frame.body, so it is valid only while frame lives.
    rest = std::string_view(frame.body).substr(r.Position());
    return h;
  } catch (const DecodeError&) {
    throw TransportError(kBadTcpInternalError, "malformed chunk header");
  }
}

std::optional<std::string> MessageAssembler::Add(uint32_t request_id, char chunk,
                                                 std::string_view part) {
  // This is checked before the abort case, so an abort for another request id also throws while
  // parts are pending.
  if (chunks_ > 0 && request_id != request_id_)
    throw TransportError(kBadTcpInternalError, "chunks of two messages interleaved");
  // Pending parts are dropped and their budget charge is returned.
  if (chunk == kAbortChunk) {
    chunks_ = 0;
    parts_.clear();
    size_ = 0;
    Release();
    return std::nullopt;
  }
  request_id_ = request_id;
  ++chunks_;
  if (limits_.max_chunks != 0 && chunks_ > limits_.max_chunks)
    throw TransportError(kBadTcpMessageTooLarge, "too many chunks");
  if (limits_.max_message != 0 && size_ + part.size() > limits_.max_message)
    throw TransportError(kBadTcpMessageTooLarge, "message too large");
  // A message in several chunks counts against the budget until it has been
  // served; its parts are kept as they came, so the memory held is what the
  // budget counts.
  if (budget_ != nullptr && (chunk == kMoreChunks || !parts_.empty())) {
    // A single final chunk with nothing pending is never charged.
    if (!budget_->Take(part.size()))
      throw TransportError(kBadTcpServerTooBusy, "too much of messages waiting for their end");
    charged_ += part.size();
  }
  if (chunk == kMoreChunks) {
    parts_.emplace_back(part);
    size_ += part.size();
    return std::nullopt;
  }
  // The charge stays taken until Served; only the parts and counters are reset here.
  std::string whole;
  whole.reserve(size_ + part.size());
  for (const std::string& p : parts_) whole += p;
  whole += part;
  parts_.clear();
  size_ = 0;
  chunks_ = 0;
  return whole;
}

void MessageAssembler::Release() {
  if (budget_ != nullptr) budget_->Give(charged_);
  charged_ = 0;
}

size_t LargestReply(const Limits& peer, size_t limit) {
  // A MSG chunk's security header: the channel and the token.
  constexpr size_t kMsgSecurityHeaderSize = 8;
  size_t room = limit;
  if (peer.max_message != 0) room = std::min<size_t>(room, peer.max_message);
  // 8 + 8 + 8 = 24 bytes per MSG chunk. With send_buffer 8192 and max_chunks 4, room is at most 4
  // * 8168 = 32672.
  const size_t overhead = kFrameHeaderSize + kMsgSecurityHeaderSize + kSequenceHeaderSize;
  if (peer.max_chunks != 0 && peer.send_buffer > overhead)
    room = std::min(room, size_t{peer.max_chunks} * (peer.send_buffer - overhead));
  return room;
}

std::vector<std::string> BuildChunks(std::string_view type, uint32_t channel_id, uint32_t token_id,
                                     uint32_t& sequence, uint32_t request_id,
                                     std::string_view message, const Limits& peer) {
  if (peer.max_message != 0 && message.size() > peer.max_message)
    throw TransportError(kBadResponseTooLarge, "reply larger than the peer takes");
  Writer security;
  security.UInt32(channel_id);
  if (type == "OPN") {
    security.String(kPolicyNone);
    security.NullString();
    security.NullString();
  } else {
    security.UInt32(token_id);
  }
  const std::string security_header = security.Take();
  const size_t overhead = kFrameHeaderSize + security_header.size() + kSequenceHeaderSize;
  // With a MSG header of 8 bytes, overhead is 24 and room is 8168. An OPN header is longer because
  // it carries the policy URI.
  const size_t room = peer.send_buffer - overhead;
  // Rounds up: 20000 bytes over room 8168 gives 3 chunks. An empty message still goes out as one
  // chunk.
  const size_t count = message.empty() ? 1 : (message.size() + room - 1) / room;
  if (peer.max_chunks != 0 && count > peer.max_chunks)
    throw TransportError(kBadResponseTooLarge, "reply needs more chunks than the peer takes");
  std::vector<std::string> chunks;
  chunks.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const std::string_view part = message.substr(i * room, room);
    Writer w;
    w.Raw(type);
    // Only the last chunk is marked final.
    w.Byte(static_cast<uint8_t>(i + 1 == count ? kFinalChunk : kMoreChunks));
    w.UInt32(static_cast<uint32_t>(overhead + part.size()));
    w.Raw(security_header);
    // The sequence is advanced through the reference, so the next reply continues the numbering.
    w.UInt32(sequence++);
    w.UInt32(request_id);
    w.Raw(part);
    chunks.push_back(w.Take());
  }
  return chunks;
}

}  // namespace opcua
