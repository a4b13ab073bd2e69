/*
 * Builds the frames an OPC UA binary client sends and reads what the server answers. Framed puts
 * type, chunk byte and total length before every body; MessageFrames prefixes a service body from
 * the builders below with its type id and a request header, then cuts it into MSG chunks.
 * ParseReplies reassembles replies, and SessionToken yields the token later requests must carry,
 * so a session runs Hello, Open, CreateSession, then ActivateSession.
 */
#include "tests/opcua/stack/ua_requests.h"

#include "opcua/stack/ua_messages.h"
#include "opcua/stack/ua_transport.h"

namespace ua_test {

using opcua::NodeId;
using opcua::Reader;
using opcua::Writer;

namespace {

// The length counts the 8-byte header, so a 20-byte body gives 28; type must be three characters.
std::string Framed(const std::string& type, char chunk, const std::string& body) {
  Writer w;
  w.Raw(type);
  w.Byte(static_cast<uint8_t>(chunk));
  w.UInt32(static_cast<uint32_t>(body.size() + 8));
  w.Raw(body);
  return w.Take();
}

// The standard request header: token, timestamp, handle, diagnostics mask 0, null audit entry, a
// 10000 ms timeout hint and an empty additional header.
void RequestHeader(Writer& w, const NodeId& token, uint32_t handle, int64_t time) {
  w.WriteNodeId(token);
  w.DateTime(time);
  w.UInt32(handle);
  w.UInt32(0);
  w.NullString();
  w.UInt32(10000);
  w.WriteExtensionObject({});
}

}  // namespace

// Protocol version 0 and one size for both buffers, then the message limit, a chunk count of 0 and
// the URL.
std::string HelloFrame(const std::string& url, uint32_t buffer, uint32_t max_message) {
  Writer w;
  w.UInt32(0);
  w.UInt32(buffer);
  w.UInt32(buffer);
  w.UInt32(max_message);
  w.UInt32(0);
  w.String(url);
  return Framed("HEL", 'F', w.Take());
}

// Sequence number 1 is used here, so a caller's MSG sequence counter continues after it; the
// request handle repeats request_id.
std::string OpenFrame(uint32_t request_id, int32_t request_type, uint32_t channel_id,
                      uint32_t lifetime_ms) {
  Writer w;
  w.UInt32(channel_id);
  w.String(opcua::kPolicyNone);
  w.NullString();
  w.NullString();
  w.UInt32(1);
  w.UInt32(request_id);
  w.WriteNodeId(NodeId::Numeric(0, opcua::msg::kOpenSecureChannelRequest));
  RequestHeader(w, {}, request_id, kRequestTime);
  w.UInt32(0);
  w.Int32(request_type);
  w.Int32(1);  // mode None
  w.ByteString("");
  w.UInt32(lifetime_ms);
  return Framed("OPN", 'F', w.Take());
}

// Each chunk spends 24 bytes on the frame header and four UInt32s. With chunk_size 8192, room is
// 8168, so a 20000-byte message goes out at 0, 8168 and 16336 as C, C and F, the last holding 3664
// bytes; sequence rises per chunk.
std::vector<std::string> MessageFrames(uint32_t channel_id, uint32_t token_id, uint32_t& sequence,
                                       uint32_t request_id, uint32_t type_id,
                                       const NodeId& session_token, uint32_t handle,
                                       const std::string& body, uint32_t chunk_size,
                                       int64_t request_time) {
  Writer m;
  m.WriteNodeId(NodeId::Numeric(0, type_id));
  RequestHeader(m, session_token, handle, request_time);
  m.Raw(body);
  const std::string message = m.Take();
  const size_t room = chunk_size - 24;
  std::vector<std::string> frames;
  for (size_t at = 0; at < message.size() || frames.empty(); at += room) {
    const bool last = at + room >= message.size();
    Writer w;
    w.UInt32(channel_id);
    w.UInt32(token_id);
    w.UInt32(sequence++);
    w.UInt32(request_id);
    w.Raw(message.substr(at, room));
    frames.push_back(Framed("MSG", last ? 'F' : 'C', w.Take()));
  }
  return frames;
}

// Client description with no discovery URLs, a null server URI, endpoint URL, session name, a
// 32-byte nonce, an empty certificate and a 60000 ms timeout.
std::string CreateSessionBody() {
  Writer w;
  w.String("urn:test");
  w.String("urn:test");
  w.WriteLocalizedText({"", "test"});
  w.Int32(1);
  w.NullString();
  w.NullString();
  w.Int32(0);
  w.NullString();
  w.String("opc.tcp://localhost:4840");
  w.String("session");
  w.ByteString(std::string(32, 'n'));
  w.ByteString("");
  w.Double(60000);
  w.UInt32(0);
  return w.Take();
}

namespace {
// A null client signature, no software certificates and no locales around the identity token, then
// a null user token signature.
std::string ActivateWith(const opcua::ExtensionObject& token) {
  Writer w;
  w.NullString();
  w.ByteString("");
  w.Int32(0);
  w.Int32(0);
  w.WriteExtensionObject(token);
  w.NullString();
  w.ByteString("");
  return w.Take();
}
}  // namespace

std::string ActivateAnonymousBody() {
  Writer t;
  t.String("anonymous");
  return ActivateWith({NodeId::Numeric(0, opcua::msg::kAnonymousIdentityToken), 1, t.Take()});
}

std::string ActivateUserBody(const std::string& user, const std::string& password) {
  Writer t;
  t.String("username");
  t.String(user);
  t.ByteString(password);
  t.NullString();
  return ActivateWith({NodeId::Numeric(0, opcua::msg::kUserNameIdentityToken), 1, t.Take()});
}

std::string ReadBody(const std::vector<NodeId>& nodes, uint32_t attribute) {
  Writer w;
  w.Double(0);
  w.Int32(2);
  w.Int32(static_cast<int32_t>(nodes.size()));
  for (const NodeId& n : nodes) {
    w.WriteNodeId(n);
    w.UInt32(attribute);
    w.NullString();
    w.WriteQualifiedName({});
  }
  return w.Take();
}

std::string WriteDoubleBody(const NodeId& node, double value) {
  Writer w;
  w.Int32(1);
  w.WriteNodeId(node);
  w.UInt32(13);
  w.NullString();
  opcua::DataValue d;
  d.has_value = true;
  d.value = opcua::Variant::Of(opcua::BuiltinType::kDouble, value);
  w.WriteDataValue(d);
  return w.Take();
}

std::string BrowseBody(const NodeId& node, uint32_t max_references) {
  Writer w;
  w.WriteNodeId({});
  w.DateTime(0);
  w.UInt32(0);
  w.UInt32(max_references);
  w.Int32(1);
  w.WriteNodeId(node);
  w.Int32(0);
  w.WriteNodeId(NodeId::Numeric(0, 33));
  w.Boolean(true);
  w.UInt32(0);
  w.UInt32(63);
  return w.Take();
}

std::string BrowseNextBody(const std::string& continuation_point, bool release) {
  Writer w;
  w.Boolean(release);
  w.Int32(1);
  w.ByteString(continuation_point);
  return w.Take();
}

// Works on a copy, with frames up to 16 MiB. ACK and ERR frames pass through whole; other chunks
// append their payload until an F chunk ends the message, whose type comes from that final chunk.
// A message missing its F chunk is dropped.
std::vector<Reply> ParseReplies(const std::string& bytes) {
  std::vector<Reply> replies;
  std::string input = bytes;
  std::string message;
  size_t chunks = 0;
  while (auto frame = opcua::TakeFrame(input, 1u << 24)) {
    if (frame->type == "ACK" || frame->type == "ERR") {
      Reply r;
      r.type = frame->type;
      r.body = frame->body;
      r.chunks = 1;
      replies.push_back(r);
      continue;
    }
    std::string_view rest;
    opcua::ParseChunkHeader(*frame, rest);
    message.append(rest);
    ++chunks;
    if (frame->chunk != 'F') continue;
    Reader rd(message);
    Reply r;
    r.type = frame->type;
    r.type_id = rd.ReadNodeId().numeric;
    r.body = message.substr(rd.Position());
    r.chunks = chunks;
    replies.push_back(r);
    message.clear();
    chunks = 0;
  }
  return replies;
}

// Reads fields in wire order and leaves r at the response body.
uint32_t SkipResponseHeader(Reader& r) {
  r.DateTime();
  r.UInt32();
  const uint32_t status = r.StatusCode();
  r.SkipDiagnosticInfo();
  for (size_t n = r.ArrayLength(4); n > 0; --n) r.String();
  r.ReadExtensionObject();
  return status;
}

// The session id precedes the authentication token in the response.
NodeId SessionToken(const std::string& create_session_reply) {
  Reader r(create_session_reply);
  SkipResponseHeader(r);
  r.ReadNodeId();  // the session's own id
  return r.ReadNodeId();
}

}  // namespace ua_test
