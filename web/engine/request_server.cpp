#include "web/engine/request_server.h"

#include <algorithm>

#include "platform/socket.h"
#include "web/engine/body_reader.h"
#include "web/engine/byte_range.h"
#include "web/engine/header_text.h"
#include "web/engine/http_constants.h"
#include "web/engine/http_exchange.h"
#include "web/engine/request_parse.h"
#include "web/engine/server_time.h"

namespace web {

namespace {

// The one method whose body is read; any other's body is left unread and
// ends the connection.
bool ReadsBody(const std::string& method) {
  return method == "POST";
}

WebReply StatusReply(int status) {
  WebReply reply;
  reply.status = status;
  return reply;
}

WireReply StatusWire(int status) {
  WireReply reply;
  reply.status = status;
  return reply;
}

bool Announces(const BodyFraming& framing) {
  return framing.kind == BodyFraming::Kind::kChunked ||
         (framing.kind == BodyFraming::Kind::kLength && framing.length > 0);
}

// Whether the peer asked for the connection to end after this request:
// "close" among its Connection options, or as an HTTP/1.0 client that did
// not ask to keep it.
bool PeerCloses(const RequestHead& head) {
  if (head.HasOption(kConnectionHeader, "close")) return true;
  return head.version == kHttp10 && !head.HasOption(kConnectionHeader, "keep-alive");
}

std::string PeerOf(int fd) {
  std::string ip;
  int port = 0;
  platform::PeerAddress(fd, ip, port);
  return ip;
}

// The user name a request's credentials carry; logins are counted per name
// as well as per address.
std::string UserOf(const RequestHead& head) {
  const auto credentials = ParseBasicAuthorization(head.Value(kAuthorizationHeader));
  return credentials ? credentials->user : std::string();
}

}  // namespace

struct RequestServer::Request {
  Request(BodyBudget& budget, int socket, std::string_view head_bytes)
      : head(ReadRequestHead(head_bytes)),
        state(budget),
        peer(PeerOf(socket)),
        credentials(head.Has(kAuthorizationHeader)),
        user(credentials ? UserOf(head) : std::string()) {}
  RequestHead head;
  RequestState state;
  std::string peer;  // the client's address, which its logins count against
  bool credentials;  // the request carries an Authorization field
  std::string user;  // the name its logins count against, read once
};

RequestServer::RequestServer(const HttpLimits& limits, HeadHandler head, WebHandler handler)
    : limits_(limits),
      head_(std::move(head)),
      handler_(std::move(handler)),
      budget_(limits.body_budget_bytes),
      logins_(limits.name, limits.logins) {}

Answer RequestServer::Serve(std::string_view head, BoundedStream& stream, int fd, bool last) {
  Request r(budget_, fd, head);
  Answer answer;
  Screen(r);
  // A refused request is answered before the peer sends its body; one whose
  // body is never read is not asked for it.
  if (AsksToContinue(r)) stream.Write(kContinueReply);
  answer.reply =
      r.state.refusal ? ToWireReply(std::move(*r.state.refusal), {}) : Respond(r, stream);
  answer.reply.head_only = r.head.method == "HEAD";
  // Without a framing known nothing tells where such a request ends, and a
  // body left unread would be taken for the next request.
  if (r.state.close_after || EndsConnection(answer.reply.status) || last || PeerCloses(r.head) ||
      !r.head.framing_known || (r.state.body_announced && !r.state.body_read))
    answer.end = ConnectionEnd::kClose;
  return answer;
}

// RFC 9110 10.1.1: an HTTP/1.0 peer knows no interim reply, and a request
// whose body the server will not read must not be told to send it.
bool RequestServer::AsksToContinue(const Request& r) {
  return !r.state.refusal && r.state.body_announced && ReadsBody(r.head.method) &&
         r.head.version == kHttp11 && EqualsNoCase(r.head.Value(kExpectHeader), "100-continue");
}

// The head phase: what the site decides before a byte of the body is read.
void RequestServer::Screen(Request& r) {
  RequestState& state = r.state;
  state.body_announced = Announces(r.head.framing);
  if (r.head.status != 0) {
    // A head that breaks the rules ends its connection: what follows it
    // cannot be told apart from the next request.
    state.refusal = StatusReply(r.head.status);
    state.close_after = true;
  } else if (!SiteMethod(r.head.method)) {
    // A method HTTP defines that no site serves changes nothing, for anybody.
    state.refusal = StatusReply(kStatusMethodNotAllowed);
  } else if (const std::string* range = r.head.Find(kRangeHeader);
             range && !RangeReadable(*range)) {
    state.refusal = StatusReply(kStatusRangeNotSatisfiable);
  } else {
    Decide(r);
  }
  if (state.refusal && state.body_announced) state.close_after = true;
}

void RequestServer::Decide(Request& r) {
  RequestState& state = r.state;
  // An address that has just sent wrong passwords has its next ones
  // refused unseen, for a while.
  if (HeldBack(r)) {
    state.close_after = true;
    state.refusal = StatusReply(kStatusTooManyRequests);
    return;
  }
  WebReply reply;
  const HeadVerdict verdict = ServeHead(head_, ToWebRequest(r.head, {}), reply);
  NoteLogin(r, reply);
  if (!verdict.go_on) {
    state.refusal = std::move(reply);
    return;
  }
  if (!state.body_announced) return;
  // A body left unread would be taken for the next request.
  if (!ReadsBody(r.head.method)) {
    state.close_after = true;
    return;
  }
  state.max_body = std::min(verdict.max_body_bytes, limits_.max_body_bytes);
  const BodyFraming& framing = r.head.framing;
  const bool chunked = framing.kind == BodyFraming::Kind::kChunked;
  if (!chunked && framing.length > state.max_body) {
    state.refusal = StatusReply(kStatusTooLarge);
    return;
  }
  // A body may come as slowly as the rate floor lets it, holding its
  // thread all that time: the other threads are left to requests without
  // one.
  if (!state.reader.Take(body_readers_, BodyReaders()) ||
      (!chunked && !state.hold.GrowTo(static_cast<size_t>(framing.length))))
    state.refusal = StatusReply(kStatusUnavailable);
}

WireReply RequestServer::Respond(Request& r, BoundedStream& stream) {
  std::string body;
  if (r.state.body_announced && ReadsBody(r.head.method)) {
    const BodyFraming& framing = r.head.framing;
    stream.BeginBody(framing.kind == BodyFraming::Kind::kChunked
                         ? r.state.max_body + kMaxChunkFramingBytes
                         : static_cast<size_t>(framing.length));
    if (const int status = ReadBody(stream, framing, r.state, body)) {
      r.state.close_after = true;
      return StatusWire(status);
    }
    r.state.body_read = true;
  }
  WebReply reply = ServeShared(handler_, ToWebRequest(r.head, std::move(body)));
  NoteLogin(r, reply);
  const std::string range =
      TakeSingleRange(r.head.Value(kRangeHeader), r.head.Has(kIfRangeHeader), reply);
  return ToWireReply(std::move(reply), range);
}

bool RequestServer::HeldBack(const Request& r) {
  return r.credentials && logins_.HeldBack(r.peer, r.user, NowMs());
}

// A reply that refuses the credentials a request carried counts against
// its address and its user name there; one that accepts them ends the rows
// of that address and that name, and no other name's.
void RequestServer::NoteLogin(const Request& r, const WebReply& reply) {
  if (!r.credentials) return;
  if (!reply.realm.empty()) logins_.Failed(r.peer, r.user, NowMs());
  if (reply.credentials_accepted) logins_.Succeeded(r.peer, r.user, NowMs());
}

void RequestServer::Tick(int64_t now_ms) {
  logins_.Tick(now_ms);
}

int RequestServer::BodyReaders() const {
  return std::max(1, static_cast<int>(limits_.threads / 2));
}

}  // namespace web
