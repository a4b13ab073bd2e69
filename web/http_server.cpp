#include "web/http_server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/clock.h"
#include "platform/head_gatherer.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "web/body_limits.h"
#include "web/byte_range.h"
#include "web/chunk_framing.h"
#include "web/form_data.h"
#include "web/head_rules.h"
#include "web/http_constants.h"
#include "web/request_parse.h"

namespace web {

namespace {

// The request line and headers together; the library bounds each header line
// only, not their number.
constexpr size_t kMaxHeadBytes = 64 * 1024;
// Chunk sizes and their line ends on the wire, beyond the body itself.
constexpr size_t kMaxChunkFramingBytes = 64 * 1024;
// How often a connection that waits for its peer looks whether the server is
// stopping.
constexpr int64_t kStopCheckMs = 50;
constexpr size_t kReadBufferBytes = 4096;
constexpr int64_t kMsPerSecond = 1000;
// All the heads of one connection together may take as long as this many
// heads may each.
constexpr int64_t kHeadBudgetRequests = 2;
// A reply sent while the peer still sends a body we do not read: the peer is
// given this long to take the reply before the connection is closed, as a
// close with unread input would reset the connection and could cost the peer
// the reply. What it sends meanwhile is thrown away, never kept, and only so
// much: a peer that goes on sending is cut off.
constexpr int64_t kLingerMs = 2000;
constexpr size_t kLingerBytes = 1024 * 1024;
// The first room taken for a body of unknown length (chunks); it doubles as
// the body grows.
constexpr size_t kFirstBodyRoom = 64 * 1024;

// Times are milliseconds of the system's monotonic clock: these are bounds
// on real time, which a test's fake clock must not stop.
int64_t NowMs() {
  return platform::SystemMonotonicMs();
}

int64_t SecondsMs(int seconds) {
  return static_cast<int64_t>(seconds) * kMsPerSecond;
}

// Bytes of a body budget held for one request, given back when it ends.
class BodyHold {
 public:
  explicit BodyHold(BodyBudget& budget) : budget_(budget) {}
  ~BodyHold() { budget_.Give(held_); }
  BodyHold(const BodyHold&) = delete;
  BodyHold& operator=(const BodyHold&) = delete;
  // Holds at least `total` bytes; false when the budget has no room for them.
  bool GrowTo(size_t total) {
    if (total <= held_) return true;
    if (!budget_.Take(total - held_)) return false;
    held_ = total;
    return true;
  }

 private:
  BodyBudget& budget_;
  size_t held_ = 0;
};

// One of a server's threads that may read bodies at once, held for one
// request.
class ReaderSlot {
 public:
  ReaderSlot() = default;
  ~ReaderSlot() {
    if (count_) count_->fetch_sub(1);
  }
  ReaderSlot(const ReaderSlot&) = delete;
  ReaderSlot& operator=(const ReaderSlot&) = delete;
  bool Take(std::atomic<int>& count, int most) {
    if (count.fetch_add(1) >= most) {
      count.fetch_sub(1);
      return false;
    }
    count_ = &count;
    return true;
  }

 private:
  std::atomic<int>* count_ = nullptr;
};

// What our layer knows of the request being served on a worker thread,
// beyond what the library keeps.
struct RequestState {
  explicit RequestState(BodyBudget& budget) : hold(budget) {}
  bool close_after = false;     // the connection ends after this reply
  bool body_announced = false;  // the head announced a body (a length above 0, or chunks)
  size_t max_body = 0;
  std::optional<WebReply> refusal;  // decided from the head: the answer, with no body read
  std::string range;                // the Range header, kept from the library
  bool if_range = false;
  std::string content_type;
  BodyHold hold;
  ReaderSlot reader;
};
thread_local RequestState* t_request = nullptr;

enum class Wait { kReady, kTimeout, kGone };

// A socket stream whose every request head must arrive whole before a
// deadline and within a byte budget, and whose body must keep coming at a
// minimum rate up to the size the head allowed, however slowly or
// generously the peer sends: the library's own stream bounds each read's
// wait only.
class BoundedStream final : public httplib::Stream {
 public:
  // input: what the peer has sent already and no request has taken.
  BoundedStream(socket_t sock, const std::atomic<socket_t>& listener, const HttpLimits& limits,
                std::string_view input)
      : sock_(sock),
        listener_(listener),
        limits_(limits),
        buffer_(input.begin(), input.end()),
        filled_(input.size()),
        rate_(limits.min_body_bytes_per_window, SecondsMs(limits.body_window_s)) {
    buffer_.resize(std::max(buffer_.size(), kReadBufferBytes));
  }
  // What the peer has sent beyond the requests taken so far.
  std::string TakeUnread() {
    std::string rest(buffer_.data() + offset_, filled_ - offset_);
    offset_ = filled_ = 0;
    return rest;
  }

  // The next request's head must have arrived by the deadline.
  void BeginRequest(int64_t deadline) {
    deadline_ = deadline;
    budget_ = kMaxHeadBytes;
    failed_ = false;
    in_body_ = false;
    head_overflow_ = false;
    line_ended_ = false;
    head_.clear();
  }
  // The head has been read: the body may take up to body_bytes, at the
  // minimum rate, and chunks are held to the strict framing.
  void HeadComplete(size_t body_bytes, bool chunked) {
    budget_ = body_bytes + kMaxChunkFramingBytes;
    in_body_ = true;
    chunked_ = chunked;
    framing_ = ChunkFraming();
    rate_.Start(NowMs());
  }
  // The bytes of the head read so far, as they came: the library reads a
  // head one byte at a time, so at the head phase they are the whole head.
  std::string_view Head() const { return head_; }
  bool Failed() const { return failed_; }
  // The head ran past its budget; whether its request line had ended by then.
  bool HeadOverflowed() const { return head_overflow_; }
  bool RequestLineEnded() const { return line_ended_; }

  bool is_readable() const override {
    return offset_ < filled_ ||
           WaitFor(platform::SocketWait::kReadable, StallUntil(NowMs())) == Wait::kReady;
  }
  bool is_writable() const override {
    return WaitFor(platform::SocketWait::kWritable, NowMs() + SecondsMs(limits_.write_timeout_s)) ==
           Wait::kReady;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (offset_ >= filled_ && !Fill()) return -1;
    const size_t n = std::min({size, filled_ - offset_, budget_});
    if (n == 0) {
      head_overflow_ = !in_body_;
      return Fail();
    }
    std::copy_n(buffer_.data() + offset_, n, ptr);
    if (in_body_ && chunked_ && !framing_.Take({ptr, n})) return Fail();
    if (!in_body_) {
      if (!line_ended_) line_ended_ = std::memchr(ptr, '\n', n) != nullptr;
      head_.append(ptr, n);
    }
    offset_ += n;
    budget_ -= n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return platform::SendSome(sock_, ptr, size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    platform::PeerAddress(sock_, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    platform::LocalAddress(sock_, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  // Until when a read may wait for the peer: the head's deadline; in a body,
  // the end of the rate window.
  int64_t StallUntil(int64_t now) const {
    const int64_t stall = now + SecondsMs(limits_.read_timeout_s);
    return std::min(stall, in_body_ ? rate_.WindowEnd() : deadline_);
  }

  // Waits for the socket in short steps, so that a stopping server is not held.
  Wait WaitFor(platform::SocketWait wait, int64_t until) const {
    for (;;) {
      if (listener_.load() == INVALID_SOCKET) return Wait::kGone;
      const int64_t step = std::clamp<int64_t>(until - NowMs(), 0, kStopCheckMs);
      const auto r = platform::WaitSocket(sock_, wait, static_cast<int>(step));
      if (r == platform::SocketReady::kReady) return Wait::kReady;
      if (r == platform::SocketReady::kFailed) return Wait::kGone;
      if (step == 0) return Wait::kTimeout;
    }
  }

  // Waits for input: a body whose rate window ended with enough bytes goes
  // on into the next window, until the peer stalls for the read time-out.
  bool WaitForInput() {
    const int64_t stall = NowMs() + SecondsMs(limits_.read_timeout_s);
    for (;;) {
      const Wait w = WaitFor(platform::SocketWait::kReadable, std::min(stall, StallUntil(NowMs())));
      if (w == Wait::kReady) return true;
      const int64_t now = NowMs();
      if (w == Wait::kGone || !in_body_ || now >= stall || !rate_.Holds(now)) return false;
    }
  }

  bool Fill() {
    if (!WaitForInput()) return Fail() == 0;
    if (in_body_ && !rate_.Holds(NowMs())) return Fail() == 0;
    const ssize_t n = platform::ReceiveSome(sock_, buffer_.data(), buffer_.size());
    if (n <= 0) return Fail() == 0;
    offset_ = 0;
    filled_ = static_cast<size_t>(n);
    if (in_body_) rate_.Count(filled_);
    return true;
  }

  ssize_t Fail() {
    failed_ = true;
    return -1;
  }

  const socket_t sock_;
  const std::atomic<socket_t>& listener_;
  const HttpLimits& limits_;
  std::vector<char> buffer_;
  size_t offset_ = 0;
  size_t filled_ = 0;
  size_t budget_ = kMaxHeadBytes;
  bool failed_ = false;
  bool in_body_ = false;
  bool head_overflow_ = false;
  bool line_ended_ = false;
  bool chunked_ = false;
  std::string head_;
  ChunkFraming framing_;
  int64_t deadline_ = 0;
  RateFloor rate_;
};

struct SecurityHeader {
  const char* name;
  const char* value;
};
constexpr SecurityHeader kSecurityHeaders[] = {
    {kFrameOptionsHeader, kFrameOptionsDeny},
    {kContentSecurityHeader, kNoFraming},
    {kTypeOptionsHeader, kNoSniff},
};

// Replies after which the request's remains cannot be told from the next
// request: the connection ends.
bool EndsConnection(int status) {
  return status == kStatusBadRequest || status == kStatusTooLarge || status == kStatusUriTooLong ||
         status == kStatusUnsupportedType || status == kStatusNotImplemented ||
         status == kStatusTooManyRequests;
}

// Every reply the library writes, its own error replies included.
void FinishHeaders(httplib::Response& res) {
  // The library names a failure that escaped a handler in a header of its own.
  res.headers.erase("EXCEPTION_WHAT");
  for (const auto& h : kSecurityHeaders) res.set_header(h.name, h.value);
  RequestState* state = t_request;
  if (!EndsConnection(res.status) && !(state && state->close_after)) return;
  if (state) state->close_after = true;
  res.headers.erase(kConnectionHeader);
  res.headers.erase(kKeepAliveHeader);
  res.set_header(kConnectionHeader, "close");
}

// A request line longer than the head may be, which the library gives up
// reading without an answer (longer header lines it answers with 400).
void AnswerUriTooLong(BoundedStream& stream) {
  std::string reply = "HTTP/1.1 414 URI Too Long\r\nConnection: close\r\nContent-Length: 0\r\n";
  for (const auto& h : kSecurityHeaders)
    reply += std::string(h.name) + ": " + std::string(h.value) + "\r\n";
  reply += "\r\n";
  stream.write(reply.data(), reply.size());
}

// Ends a connection whose peer may still be sending: our side first, then
// whatever arrives is thrown away until the peer closes or the time is up.
void Linger(socket_t sock) {
  platform::EndSending(sock);
  const int64_t until = NowMs() + kLingerMs;
  char sink[kReadBufferBytes];
  size_t thrown = 0;
  for (int64_t left = kLingerMs; left > 0 && thrown < kLingerBytes; left = until - NowMs()) {
    if (platform::WaitSocket(sock, platform::SocketWait::kReadable, static_cast<int>(left)) !=
        platform::SocketReady::kReady)
      break;
    const ssize_t n = platform::ReceiveSome(sock, sink, sizeof sink);
    if (n <= 0) break;
    thrown += static_cast<size_t>(n);
  }
}

std::string HeaderOf(const httplib::Request& req, const char* name) {
  return req.has_header(name) ? req.get_header_value(name) : std::string();
}

WebRequest ToWebRequest(const httplib::Request& req, std::string body) {
  WebRequest r;
  r.method = req.method;
  std::string raw_path;
  SplitTarget(req.target, raw_path, r.query);
  r.document = PercentDecode(raw_path);
  r.body = std::move(body);
  if (req.has_header(kAuthorizationHeader)) {
    if (const auto cred = ParseBasicAuthorization(req.get_header_value(kAuthorizationHeader))) {
      r.user = cred->user;
      r.password = cred->password;
    }
  }
  r.host = HeaderOf(req, kHostHeader);
  r.origin = HeaderOf(req, kOriginHeader);
  r.referer = HeaderOf(req, kRefererHeader);
  r.fetch_site = HeaderOf(req, kFetchSiteHeader);
  if (t_request) r.content_type = t_request->content_type;
  return r;
}

void ToHttpResponse(const WebReply& reply, httplib::Response& res) {
  res.status = reply.status;
  if (!reply.cache_control.empty()) res.set_header(kCacheControlHeader, reply.cache_control);
  if (!reply.realm.empty())
    res.set_header(kAuthenticateHeader, "Basic realm=\"" + reply.realm + "\"");
  if (!reply.text.empty() || !reply.content_type.empty())
    res.set_content(reply.text,
                    reply.content_type.empty() ? std::string(kHtmlType) : reply.content_type);
}

// A file sent as it is goes as the one range the request asks for, if it
// asks for exactly one that the file holds; every other reply goes whole.
void TakeRange(const RequestState& state, WebReply& reply, httplib::Response& res) {
  if (!reply.whole_file || reply.status != kStatusOk || state.range.empty() || state.if_range)
    return;
  const auto range = SingleByteRange(state.range, reply.text.size());
  if (!range) return;
  const size_t size = reply.text.size();
  reply.text.erase(0, range->first);
  reply.text.resize(range->length);
  reply.status = kStatusPartial;
  res.set_header(kContentRangeHeader, "bytes " + std::to_string(range->first) + "-" +
                                          std::to_string(range->first + range->length - 1) + "/" +
                                          std::to_string(size));
}

// Reads the body through our own bound, whatever its framing (length,
// chunks, compression), instead of the library's, which bounds a declared
// length only and form data at a few kilobytes. The memory it takes comes
// out of the server's body budget.
bool ReadBody(const httplib::ContentReader& reader, RequestState& state, std::string& body,
              httplib::Response& res) {
  bool too_large = false;
  bool no_room = false;
  const bool read = reader([&](const char* data, size_t n) {
    if (n > state.max_body - body.size()) {
      too_large = true;
      return false;
    }
    if (n > body.capacity() - body.size()) {
      // The budget first: memory is taken only once the budget holds it.
      const size_t room = std::max(
          std::min(std::max(2 * body.capacity(), kFirstBodyRoom), state.max_body), body.size() + n);
      if (!state.hold.GrowTo(room)) {
        no_room = true;
        return false;
      }
      body.reserve(room);
    }
    body.append(data, n);
    return true;
  });
  if (read) return true;
  state.close_after = true;
  if (no_room)
    res.status = kStatusUnavailable;
  else
    res.status = too_large || res.status == kStatusTooLarge ? kStatusTooLarge : kStatusBadRequest;
  return false;
}

// Methods whose body the library reads; any other leaves it on the wire.
bool ReadsBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

WebReply StatusReply(int status) {
  WebReply reply;
  reply.status = status;
  return reply;
}

// The library's server with our stream under each connection, and our head
// phase before any body is read.
class BoundedServer final : public httplib::Server {
 public:
  BoundedServer(const HttpLimits& limits, HeadHandler head, WebHandler handler)
      : limits_(limits),
        head_(std::move(head)),
        handler_(std::move(handler)),
        budget_(limits.body_budget_bytes),
        logins_(limits.name, limits.logins) {
    Route();
  }

  // Takes the bound listening socket for the gatherer, which owns it from
  // then on.
  void TakeListener() {
    listener_ = svr_sock_.load();
    // The library listens with a backlog of 5: a burst of browsers would be
    // dropped by the kernel before a thread could take them.
    platform::SetListenBacklog(listener_, limits_.listen_backlog);
  }

 private:
  void Route() {
    const auto serve = [this](const httplib::Request& req, httplib::Response& res) {
      Serve(req, res, nullptr);
    };
    const auto serve_body = [this](const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& reader) {
      Serve(req, res, &reader);
    };
    const std::string any = ".*";
    Get(any, serve);
    Post(any, serve_body);
    Put(any, serve_body);
    Delete(any, serve_body);
    Options(any, serve);
    Patch(any, serve_body);
    // A refused request is answered before the library routes it: routing
    // would read the body of a method it takes to have one (PRI) itself.
    set_pre_routing_handler([](const httplib::Request&, httplib::Response& res) {
      if (!t_request || !t_request->refusal) return HandlerResponse::Unhandled;
      ToHttpResponse(*t_request->refusal, res);
      return HandlerResponse::Handled;
    });
    set_post_routing_handler(
        [](const httplib::Request&, httplib::Response& res) { FinishHeaders(res); });
    // Nothing that escapes reaches the peer but the status.
    set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
      res = httplib::Response();
      res.status = kStatusFailure;
    });
    // A refused request is answered before the peer sends its body.
    set_expect_100_continue_handler([](const httplib::Request&, httplib::Response& res) {
      if (!t_request || !t_request->refusal) return 100;
      ToHttpResponse(*t_request->refusal, res);
      return res.status;
    });
  }

  void Serve(const httplib::Request& req, httplib::Response& res,
             const httplib::ContentReader* reader) {
    RequestState& state = *t_request;
    if (state.refusal) return ToHttpResponse(*state.refusal, res);
    std::string body;
    if (reader && state.body_announced && !ReadBody(*reader, state, body, res)) return;
    WebReply reply = ServeRequest(handler_, ToWebRequest(req, std::move(body)));
    NoteLogin(req, reply);
    TakeRange(state, reply, res);
    ToHttpResponse(reply, res);
  }

  // The head phase: what the site decides before a byte of the body is read.
  void OnHead(httplib::Request& req, BoundedStream& stream) {
    RequestState& state = *t_request;
    const HeadCheck check = CheckHead(stream.Head());
    // A request without a length or chunks has no body (the library
    // would wait for the peer to close instead).
    if (!req.has_header(kContentLengthHeader) && !req.has_header(kTransferEncodingHeader))
      req.set_header(kContentLengthHeader, "0");
    // Ranges are ours to apply (TakeRange), never the library's.
    state.range = HeaderOf(req, kRangeHeader);
    state.if_range = req.has_header(kIfRangeHeader);
    req.ranges.clear();
    state.content_type = HeaderOf(req, kContentTypeHeader);
    // The library would take a form apart itself; the site wants its bytes.
    if (IsFormData(state.content_type)) req.headers.erase(kContentTypeHeader);
    const BodyFraming& framing = check.framing;
    state.body_announced = framing.kind == BodyFraming::Kind::kChunked ||
                           (framing.kind == BodyFraming::Kind::kLength && framing.length > 0);
    // A head that breaks the rules ends its connection: what follows it
    // cannot be told apart from the next request.
    if (check.status != 0) {
      Refuse(state, StatusReply(check.status));
      state.close_after = true;
    } else {
      Decide(req, framing, state);
    }
    if (state.refusal && state.body_announced) state.close_after = true;
    stream.HeadComplete(state.refusal ? 0 : state.max_body,
                        framing.kind == BodyFraming::Kind::kChunked);
  }

  // A reply that refuses the credentials a request carried counts against
  // its address.
  void NoteLogin(const httplib::Request& req, const WebReply& reply) {
    if (!reply.realm.empty() && req.has_header(kAuthorizationHeader))
      logins_.Failed(req.remote_addr, NowMs());
  }

  void Decide(const httplib::Request& req, const BodyFraming& framing, RequestState& state) {
    // An address that has just sent wrong passwords has its next ones
    // refused unseen, for a while.
    if (req.has_header(kAuthorizationHeader) && logins_.HeldBack(req.remote_addr, NowMs())) {
      state.close_after = true;
      return Refuse(state, StatusReply(kStatusTooManyRequests));
    }
    WebReply reply;
    const HeadVerdict verdict = ServeHead(head_, ToWebRequest(req, {}), reply);
    NoteLogin(req, reply);
    if (!verdict.go_on) return Refuse(state, std::move(reply));
    if (!state.body_announced) return;
    // A body the library leaves unread would be taken for the next request.
    if (!ReadsBody(req.method)) {
      state.close_after = true;
      return;
    }
    state.max_body = std::min(verdict.max_body_bytes, limits_.max_body_bytes);
    const bool chunked = framing.kind == BodyFraming::Kind::kChunked;
    if (!chunked && framing.length > state.max_body)
      return Refuse(state, StatusReply(kStatusTooLarge));
    // A body may come as slowly as the rate floor lets it, holding its
    // thread all that time: the other threads are left to requests without
    // one.
    if (!state.reader.Take(body_readers_, BodyReaders()))
      return Refuse(state, StatusReply(kStatusUnavailable));
    if (chunked) return;
    if (!state.hold.GrowTo(static_cast<size_t>(framing.length)))
      return Refuse(state, StatusReply(kStatusUnavailable));
  }

  static void Refuse(RequestState& state, WebReply reply) { state.refusal = std::move(reply); }

  int BodyReaders() const { return std::max(1, static_cast<int>(limits_.threads / 2)); }

  // Serves the one request whose head has arrived whole, then gives the
  // connection back for its next head, or ends it.
  void ServeOne(platform::WaitingConnection c) {
    BoundedStream stream(c.fd, svr_sock_, limits_, c.input);
    stream.BeginRequest(NowMs() + SecondsMs(limits_.request_deadline_s));
    RequestState state(budget_);
    t_request = &state;
    bool closed = false;
    const bool ok =
        process_request(stream, c.requests_left == 1, closed,
                        [this, &stream](httplib::Request& req) { OnHead(req, stream); });
    t_request = nullptr;
    if (!ok && stream.HeadOverflowed() && !stream.RequestLineEnded()) {
      AnswerUriTooLong(stream);
      state.close_after = true;
    }
    const bool stays = ok && !closed && !state.close_after && !stream.Failed() &&
                       c.requests_left > 1 && svr_sock_.load() != INVALID_SOCKET;
    if (stays) {
      c.input = stream.TakeUnread();
      --c.requests_left;
      return gatherer_->GiveBack(std::move(c));
    }
    if (state.close_after) Linger(c.fd);
    platform::CloseSocket(c.fd);
    gatherer_->Closed();
  }

 public:
  // Gathers heads and serves them until Stop; returns once every request
  // thread has left.
  void Run() {
    platform::HeadGathererLimits g;
    g.first_byte_ms = SecondsMs(limits_.keep_alive_timeout_s);
    g.head_ms = SecondsMs(limits_.request_deadline_s);
    g.stall_ms = SecondsMs(limits_.read_timeout_s);
    g.head_budget_ms = kHeadBudgetRequests * SecondsMs(limits_.request_deadline_s);
    g.max_head_bytes = kMaxHeadBytes;
    g.max_connections = limits_.max_connections;
    g.requests_per_connection = limits_.keep_alive_max_requests;
    g.send_timeout_ms = SecondsMs(limits_.write_timeout_s);
    {
      // The request threads: joined below, before Run returns, so that the
      // stop waits for them too.
      httplib::ThreadPool pool(limits_.threads);
      gatherer_->Configure(listener_, g, [this, &pool](platform::WaitingConnection c) {
        pool.enqueue([this, c = std::move(c)]() mutable { ServeOne(std::move(c)); });
      });
      gatherer_->Run();
      pool.shutdown();
    }
  }
  void Stop() {
    svr_sock_.exchange(INVALID_SOCKET);
    gatherer_->Stop();
  }

 private:
  HttpLimits limits_;
  HeadHandler head_;
  WebHandler handler_;
  BodyBudget budget_;
  LoginThrottle logins_;
  std::atomic<int> body_readers_{0};
  socket_t listener_ = INVALID_SOCKET;
  std::unique_ptr<platform::HeadGatherer> gatherer_ = std::make_unique<platform::HeadGatherer>();
};

HeadHandler EveryHead(size_t max_body_bytes) {
  return [max_body_bytes](const WebRequest&, WebReply&) {
    return HeadVerdict{true, max_body_bytes};
  };
}

}  // namespace

struct HttpServer::Impl {
  HeadHandler head;
  WebHandler handler;
  HttpLimits limits;
  std::mutex mutex;  // guards server against concurrent Activate/Deactivate
  std::unique_ptr<BoundedServer> server;
  // The listening thread; shared with it, as it counts itself out last.
  std::shared_ptr<platform::ThreadCount> threads = std::make_shared<platform::ThreadCount>();
  std::atomic<int> port{0};
};

HttpServer::HttpServer(HeadHandler head, WebHandler handler, HttpLimits limits)
    : impl_(std::make_unique<Impl>()) {
  impl_->head = std::move(head);
  impl_->handler = std::move(handler);
  impl_->limits = limits;
}

HttpServer::HttpServer(WebHandler handler, HttpLimits limits)
    : HttpServer(EveryHead(limits.max_body_bytes), std::move(handler), limits) {}

HttpServer::~HttpServer() {
  Deactivate();
}

void HttpServer::Activate(const std::string& ip, int port) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->server) return;
  const HttpLimits& l = impl_->limits;
  auto server = std::make_unique<BoundedServer>(l, impl_->head, impl_->handler);
  // The library's default also sets SO_REUSEPORT, which would let a second
  // server share a port that is already taken instead of failing the start.
  server->set_socket_options([](socket_t sock) { platform::AllowAddressReuse(sock); });
  server->set_payload_max_length(l.max_body_bytes);
  server->set_read_timeout(l.read_timeout_s, 0);
  server->set_write_timeout(l.write_timeout_s, 0);
  server->set_keep_alive_timeout(l.keep_alive_timeout_s);
  server->set_keep_alive_max_count(static_cast<size_t>(l.keep_alive_max_requests));
  // A reply goes out in several writes; without this the second waits for
  // the peer's delayed acknowledgement (tens of milliseconds).
  server->set_tcp_nodelay(true);
  const int bound =
      port == 0 ? server->bind_to_any_port(ip) : (server->bind_to_port(ip, port) ? port : -1);
  if (bound < 0)
    throw std::runtime_error("Could not bind socket " + ip + ":" + std::to_string(port));
  server->TakeListener();
  BoundedServer* raw = server.get();
  const auto count = impl_->threads;
  count->Add();
  try {
    // Joined at stop: Deactivate (the service stop) waits until it has
    // counted itself out, after the request threads, which Run joins before
    // it returns.
    platform::StartDetached([raw, count] {
      try {
        raw->Run();
      } catch (...) {
        // A failure in the loop ends this server only.
      }
      count->Done();
    });
  } catch (...) {
    count->Done();
    throw;
  }
  impl_->server = std::move(server);
  impl_->port = bound;
}

void HttpServer::Deactivate() {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->server) return;
  impl_->server->Stop();
  // Without a time limit: the request threads reach the handler, and through
  // it whatever the server's owner frees after the stop.
  while (!impl_->threads->WaitNone(platform::kThreadStopWaitMs)) {
  }
  impl_->server.reset();
  impl_->port = 0;
}

bool HttpServer::Active() const {
  return impl_->port.load() != 0;
}

int HttpServer::Port() const {
  return impl_->port.load();
}

}  // namespace web
