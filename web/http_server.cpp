#include "web/http_server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>

#include "platform/head_gatherer.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "web/body_limits.h"
#include "web/body_reader.h"
#include "web/bounded_stream.h"
#include "web/byte_range.h"
#include "web/form_data.h"
#include "web/head_rules.h"
#include "web/http_constants.h"
#include "web/http_exchange.h"
#include "web/linger.h"
#include "web/request_parse.h"
#include "web/request_state.h"
#include "web/server_time.h"

namespace web {

namespace {

// All the heads of one connection together may take as long as this many
// heads may each.
constexpr int64_t kHeadBudgetRequests = 2;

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
      const RequestState* state = CurrentRequest();
      if (!state || !state->refusal) return HandlerResponse::Unhandled;
      ToHttpResponse(*state->refusal, res);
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
      const RequestState* state = CurrentRequest();
      if (!state || !state->refusal) return 100;
      ToHttpResponse(*state->refusal, res);
      return res.status;
    });
  }

  void Serve(const httplib::Request& req, httplib::Response& res,
             const httplib::ContentReader* reader) {
    RequestState& state = *CurrentRequest();
    if (state.refusal) return ToHttpResponse(*state.refusal, res);
    std::string body;
    if (reader && state.body_announced && !ReadBody(*reader, state, body, res)) return;
    WebReply reply = ServeRequest(handler_, ToWebRequest(req, std::move(body)));
    NoteLogin(req, reply);
    if (const std::string range = TakeSingleRange(state.range, state.if_range, reply);
        !range.empty())
      res.set_header(kContentRangeHeader, range);
    ToHttpResponse(reply, res);
  }

  // The head phase: what the site decides before a byte of the body is read.
  void OnHead(httplib::Request& req, BoundedStream& stream) {
    RequestState& state = *CurrentRequest();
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
    SetCurrentRequest(&state);
    bool closed = false;
    const bool ok =
        process_request(stream, c.requests_left == 1, closed,
                        [this, &stream](httplib::Request& req) { OnHead(req, stream); });
    SetCurrentRequest(nullptr);
    if (!ok && stream.HeadOverflowed() && !stream.RequestLineEnded()) {
      AnswerUriTooLong(stream);
      state.close_after = true;
    } else if (!ok && stream.RequestLineEndedBare()) {
      AnswerBadRequest(stream);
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
  HttpLimits l = impl_->limits;
  if (l.max_connections_at_start) l.max_connections = l.max_connections_at_start();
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
