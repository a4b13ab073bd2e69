#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The connection protocol and the secure conversation with SecurityPolicy
// None: frames, Hello and Acknowledge, chunk headers, reassembly of chunked
// messages and splitting of replies into chunks. Pure functions over bytes.
namespace opcua {

// A failure that ends the connection with an Error message of this status.
class TransportError : public std::runtime_error {
 public:
  TransportError(uint32_t status, const std::string& what)
      : std::runtime_error(what), status_(status) {}
  uint32_t Status() const { return status_; }

 private:
  uint32_t status_;
};

inline constexpr size_t kFrameHeaderSize = 8;
inline constexpr size_t kMinBufferSize = 8192;
inline constexpr char kFinalChunk = 'F';
inline constexpr char kMoreChunks = 'C';
inline constexpr char kAbortChunk = 'A';
inline constexpr std::string_view kPolicyNone = "http://opcfoundation.org/UA/SecurityPolicy#None";
// Longest endpoint URL a Hello may carry.
inline constexpr size_t kMaxEndpointUrl = 4096;

struct Frame {
  std::string type;  // "HEL", "OPN", "MSG", "CLO", ...
  char chunk = kFinalChunk;
  std::string body;  // after the 8-byte header
};

// Takes the next whole frame off the front of input, or nullopt while it is
// incomplete. A frame that announces more than max_size bytes, less than a
// header or an unknown chunk kind throws TransportError.
std::optional<Frame> TakeFrame(std::string& input, size_t max_size);

struct Limits {
  uint32_t receive_buffer = 0;
  uint32_t send_buffer = 0;
  uint32_t max_message = 0;  // 0: no limit
  uint32_t max_chunks = 0;   // 0: no limit
};

struct Hello {
  uint32_t version = 0;
  Limits limits;  // as the client sees them
  std::string endpoint_url;
};

Hello ParseHello(std::string_view body);
// The limits the server answers with: its own receive side, and a send
// buffer no larger than what the client can receive.
Limits Negotiate(const Limits& client, const Limits& server);
std::string BuildAcknowledge(const Limits& server_side);
std::string BuildError(uint32_t status, std::string_view reason);

// The fields before the message body of an OPN, MSG or CLO chunk.
struct ChunkHeader {
  uint32_t channel_id = 0;
  std::string policy_uri;  // OPN only
  uint32_t token_id = 0;   // MSG and CLO only
  uint32_t sequence = 0;
  uint32_t request_id = 0;
};

// Splits a chunk body into its headers and the message part. For OPN any
// other policy than None throws TransportError.
ChunkHeader ParseChunkHeader(const Frame& frame, std::string_view& rest);

// Bytes that the connections of one server hold together in messages still
// arriving: peers that send large messages slowly on many connections cannot
// hold more than the limit between them.
class ByteBudget {
 public:
  explicit ByteBudget(size_t limit) : limit_(limit) {}
  bool Take(size_t bytes) {
    if (used_.fetch_add(bytes) + bytes <= limit_) return true;
    used_.fetch_sub(bytes);
    return false;
  }
  void Give(size_t bytes) { used_.fetch_sub(bytes); }
  size_t Used() const { return used_.load(); }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

// Collects the chunks of one message until the final one, bounded by the
// limits this side announced and, when given, by a budget shared with other
// connections (a chunk beyond it ends the connection with BadTcpServerTooBusy):
// a message of several chunks counts from its first chunk until it has been
// served.
class MessageAssembler {
 public:
  explicit MessageAssembler(const Limits& limits, ByteBudget* budget = nullptr)
      : limits_(limits), budget_(budget) {}
  ~MessageAssembler() { Release(); }
  MessageAssembler(const MessageAssembler&) = delete;
  MessageAssembler& operator=(const MessageAssembler&) = delete;
  // The whole message when this chunk was its last; nullopt while more must
  // come or after an abort chunk.
  std::optional<std::string> Add(uint32_t request_id, char chunk, std::string_view part);
  // The message Add returned has been served: its bytes go back to the
  // budget.
  void Served() { Release(); }

 private:
  void Release();

  Limits limits_;
  ByteBudget* budget_;
  size_t charged_ = 0;  // of parts_, taken from the budget
  uint32_t request_id_ = 0;
  uint32_t chunks_ = 0;
  std::vector<std::string> parts_;
  size_t size_ = 0;  // of parts_ together
};

// The largest MSG reply BuildChunks can send to the peer: within its
// message and chunk limits and within limit.
size_t LargestReply(const Limits& peer, size_t limit);

// Splits a message into chunks of at most the peer's receive buffer and
// numbers them from sequence on. An OPN reply carries the asymmetric header
// with policy None; MSG and CLO carry the token. Throws TransportError when
// the message exceeds the peer's message or chunk limits.
std::vector<std::string> BuildChunks(std::string_view type, uint32_t channel_id, uint32_t token_id,
                                     uint32_t& sequence, uint32_t request_id,
                                     std::string_view message, const Limits& peer);

}  // namespace opcua
