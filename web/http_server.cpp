#include "web/http_server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/thread.h"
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
// How often a start looks whether the listening loop has begun.
constexpr int64_t kStartCheckMs = 1;

// Times are milliseconds of the system's monotonic clock: these are bounds
// on real time, which a test's fake clock must not stop.
int64_t NowMs() {
  return platform::SystemMonotonicMs();
}

int64_t SecondsMs(int seconds) {
  return static_cast<int64_t>(seconds) * kMsPerSecond;
}

// When the connection that a worker thread is about to serve was accepted
// (kNotStamped: not known): a connection that waited in the queue has used
// up that time of its deadline.
constexpr int64_t kNotStamped = -1;
thread_local int64_t t_accepted_at = kNotStamped;

struct RequestState;
// The request being served on this worker thread, for the handler that reads
// its body.
thread_local RequestState* t_request = nullptr;

struct RequestState {
  bool close_after = false;  // the rest of the request is unread: the connection ends
};

// A socket stream whose every request must arrive whole before a deadline and
// within a byte budget, however slowly or generously the peer sends: the
// library's own stream bounds each read's wait only.
class BoundedStream final : public httplib::Stream {
 public:
  BoundedStream(socket_t sock, const std::atomic<socket_t>& listener, const HttpLimits& limits)
      : sock_(sock), listener_(listener), limits_(limits), buffer_(kReadBufferBytes) {}

  // The next request must have arrived by the deadline.
  void BeginRequest(int64_t deadline) {
    deadline_ = deadline;
    budget_ = kMaxHeadBytes;
    failed_ = false;
  }
  // The head has been read: the body may take its own budget.
  void HeadComplete() { budget_ = limits_.max_body_bytes + kMaxChunkFramingBytes; }
  bool Failed() const { return failed_; }

  // Waits until the peer has sent a byte (true), or until the keep-alive time,
  // the deadline or the server's stop ends the wait (false).
  bool WaitForRequest() {
    if (offset_ < filled_) return true;
    const int64_t until = std::min(deadline_, NowMs() + SecondsMs(limits_.keep_alive_timeout_s));
    return WaitFor(platform::SocketWait::kReadable, until);
  }

  bool is_readable() const override {
    return offset_ < filled_ || WaitFor(platform::SocketWait::kReadable, ReadUntil());
  }
  bool is_writable() const override {
    return WaitFor(platform::SocketWait::kWritable, NowMs() + SecondsMs(limits_.write_timeout_s));
  }

  ssize_t read(char* ptr, size_t size) override {
    if (offset_ >= filled_ && !Fill()) return -1;
    const size_t n = std::min({size, filled_ - offset_, budget_});
    if (n == 0) return Fail();
    std::copy_n(buffer_.data() + offset_, n, ptr);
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
  int64_t ReadUntil() const {
    return std::min(deadline_, NowMs() + SecondsMs(limits_.read_timeout_s));
  }

  // Waits for the socket in short steps, so that a stopping server is not held.
  bool WaitFor(platform::SocketWait wait, int64_t until) const {
    for (;;) {
      if (listener_.load() == INVALID_SOCKET) return false;
      const int64_t step = std::clamp<int64_t>(until - NowMs(), 0, kStopCheckMs);
      const auto r = platform::WaitSocket(sock_, wait, static_cast<int>(step));
      if (r == platform::SocketReady::kReady) return true;
      if (r == platform::SocketReady::kFailed) return false;
      if (step == 0) return false;
    }
  }

  bool Fill() {
    if (!WaitFor(platform::SocketWait::kReadable, ReadUntil())) return Fail() == 0;
    const ssize_t n = platform::ReceiveSome(sock_, buffer_.data(), buffer_.size());
    if (n <= 0) return Fail() == 0;
    offset_ = 0;
    filled_ = static_cast<size_t>(n);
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
  int64_t deadline_ = 0;
};

// The library's server with our stream under each connection.
class BoundedServer final : public httplib::Server {
 public:
  explicit BoundedServer(const HttpLimits& limits) : limits_(limits) {}

  void WidenListenBacklog() { platform::SetListenBacklog(svr_sock_, limits_.listen_backlog); }

 private:
  bool process_and_close_socket(socket_t sock) override {
    BoundedStream stream(sock, svr_sock_, limits_);
    const int64_t deadline = SecondsMs(limits_.request_deadline_s);
    int64_t start = t_accepted_at == kNotStamped ? NowMs() : t_accepted_at;
    bool ok = false;
    for (int left = limits_.keep_alive_max_requests; left > 0; --left) {
      stream.BeginRequest(start + deadline);
      if (svr_sock_.load() == INVALID_SOCKET || !stream.WaitForRequest()) break;
      RequestState state;
      t_request = &state;
      bool closed = false;
      ok = process_request(stream, left == 1, closed, [&stream](httplib::Request& req) {
        stream.HeadComplete();
        // A request without a length or chunks has no body (the library
        // would wait for the peer to close instead).
        if (!req.has_header(kContentLengthHeader) && !req.has_header(kTransferEncodingHeader))
          req.set_header(kContentLengthHeader, "0");
      });
      t_request = nullptr;
      if (!ok || closed || state.close_after || stream.Failed()) break;
      start = NowMs();
    }
    platform::CloseSocket(sock);
    return ok;
  }

  HttpLimits limits_;
};

// The library's pool, with the time each connection was accepted.
class StampedThreadPool final : public httplib::TaskQueue {
 public:
  // The library's request threads: joined by shutdown, which the listening
  // loop calls before it returns, so that the stop waits for them too.
  explicit StampedThreadPool(size_t threads) : pool_(threads) {}
  void enqueue(std::function<void()> fn) override {
    pool_.enqueue([fn = std::move(fn), at = NowMs()] {
      t_accepted_at = at;
      fn();
      t_accepted_at = kNotStamped;
    });
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
};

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

// Reads the body through our own bound, whatever its framing (length,
// chunks, compression), instead of the library's, which bounds a declared
// length only and form data at a few kilobytes.
bool ReadBody(const httplib::ContentReader& reader, size_t limit, std::string& body,
              httplib::Response& res) {
  bool too_large = false;
  const bool read = reader([&](const char* data, size_t n) {
    if (n > limit - body.size()) {
      too_large = true;
      return false;
    }
    body.append(data, n);
    return true;
  });
  if (read) return true;
  if (t_request) t_request->close_after = true;
  res.status = too_large || res.status == kStatusTooLarge ? kStatusTooLarge : kStatusBadRequest;
  return false;
}

}  // namespace

struct HttpServer::Impl {
  WebHandler handler;
  HttpLimits limits;
  std::mutex mutex;  // guards server against concurrent Activate/Deactivate
  std::unique_ptr<BoundedServer> server;
  // The listening thread; shared with it, as it counts itself out last.
  std::shared_ptr<platform::ThreadCount> threads = std::make_shared<platform::ThreadCount>();
  std::atomic<int> port{0};
};

HttpServer::HttpServer(WebHandler handler, HttpLimits limits) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->limits = limits;
}

HttpServer::~HttpServer() {
  Deactivate();
}

void HttpServer::Activate(const std::string& ip, int port) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->server) return;
  const HttpLimits& l = impl_->limits;
  auto server = std::make_unique<BoundedServer>(l);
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
  const size_t threads = l.threads;
  server->new_task_queue = [threads] { return new StampedThreadPool(threads); };
  const WebHandler handler = impl_->handler;
  const auto serve = [handler](const httplib::Request& req, httplib::Response& res) {
    ToHttpResponse(ServeRequest(handler, ToWebRequest(req, req.body)), res);
  };
  const size_t limit = l.max_body_bytes;
  const auto serve_body = [handler, limit](const httplib::Request& req, httplib::Response& res,
                                           const httplib::ContentReader& reader) {
    std::string body;
    if (!ReadBody(reader, limit, body, res)) return;
    ToHttpResponse(ServeRequest(handler, ToWebRequest(req, std::move(body))), res);
  };
  const std::string any = ".*";
  server->Get(any, serve);
  server->Post(any, serve_body);
  server->Put(any, serve_body);
  server->Delete(any, serve);
  server->Delete(any, serve_body);
  server->Options(any, serve);
  server->Patch(any, serve_body);
  const int bound =
      port == 0 ? server->bind_to_any_port(ip) : (server->bind_to_port(ip, port) ? port : -1);
  if (bound < 0)
    throw std::runtime_error("Could not bind socket " + ip + ":" + std::to_string(port));
  // The library listens with a backlog of 5: a burst of browsers would be
  // dropped by the kernel before a thread could take them.
  server->WidenListenBacklog();
  BoundedServer* raw = server.get();
  const auto count = impl_->threads;
  count->Add();
  try {
    // Joined at stop: Deactivate (the service stop) waits until it has
    // counted itself out, after the library's request threads, which the
    // listening loop joins before it returns.
    platform::StartDetached([raw, count] {
      try {
        raw->listen_after_bind();
      } catch (...) {
        // A failure in the loop ends this server only.
      }
      count->Done();
    });
  } catch (...) {
    count->Done();
    throw;
  }
  // A stop that comes before the loop runs would be lost, and the loop would
  // then never end: the start returns only once the loop is running.
  while (!raw->is_running() && count->Live() > 0) platform::SystemSleepMs(kStartCheckMs);
  impl_->server = std::move(server);
  impl_->port = bound;
}

void HttpServer::Deactivate() {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->server) return;
  impl_->server->stop();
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
