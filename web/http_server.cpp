#include "web/http_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "web/http_constants.h"
#include "web/request_parse.h"

namespace web {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The request line and headers together; the library bounds each header line
// only, not their number.
constexpr size_t kMaxHeadBytes = 64 * 1024;
// Chunk sizes and their line ends on the wire, beyond the body itself.
constexpr size_t kMaxChunkFramingBytes = 64 * 1024;
// How often a connection that waits for its peer looks whether the server is
// stopping.
constexpr auto kStopCheck = std::chrono::milliseconds(50);
constexpr size_t kReadBufferBytes = 4096;

// When the connection that a worker thread is about to serve was accepted: a
// connection that waited in the queue has used up that time of its deadline.
thread_local SteadyClock::time_point t_accepted_at{};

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
  void BeginRequest(SteadyClock::time_point deadline) {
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
    const auto until = std::min(
        deadline_, SteadyClock::now() + std::chrono::seconds(limits_.keep_alive_timeout_s));
    return WaitFor(POLLIN, until);
  }

  bool is_readable() const override { return offset_ < filled_ || WaitFor(POLLIN, ReadUntil()); }
  bool is_writable() const override {
    return WaitFor(POLLOUT, SteadyClock::now() + std::chrono::seconds(limits_.write_timeout_s));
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
    return ::send(sock_, ptr, size, MSG_NOSIGNAL);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    Address(&getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    Address(&getsockname, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  SteadyClock::time_point ReadUntil() const {
    return std::min(deadline_, SteadyClock::now() + std::chrono::seconds(limits_.read_timeout_s));
  }

  // Waits for the socket in short steps, so that a stopping server is not held.
  bool WaitFor(short events, SteadyClock::time_point until) const {
    for (;;) {
      if (listener_.load() == INVALID_SOCKET) return false;
      const auto left = until - SteadyClock::now();
      const auto step =
          std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(left),
                     std::chrono::milliseconds(0), std::chrono::milliseconds(kStopCheck));
      pollfd p{sock_, events, 0};
      const int r = ::poll(&p, 1, static_cast<int>(step.count()));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
      if (r == 0 && step.count() == 0) return false;
    }
  }

  bool Fill() {
    if (!WaitFor(POLLIN, ReadUntil())) return Fail() == 0;
    ssize_t n;
    do {
      n = ::recv(sock_, buffer_.data(), buffer_.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return Fail() == 0;
    offset_ = 0;
    filled_ = static_cast<size_t>(n);
    return true;
  }

  ssize_t Fail() {
    failed_ = true;
    return -1;
  }

  using NameOf = int (*)(int, sockaddr*, socklen_t*);
  void Address(NameOf name_of, std::string& ip, int& port) const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ip.clear();
    port = -1;
    if (name_of(sock_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
      inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
      port = ntohs(v4->sin_port);
    } else if (a.ss_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
      inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      port = ntohs(v6->sin6_port);
    }
    ip = text;
  }

  const socket_t sock_;
  const std::atomic<socket_t>& listener_;
  const HttpLimits& limits_;
  std::vector<char> buffer_;
  size_t offset_ = 0;
  size_t filled_ = 0;
  size_t budget_ = kMaxHeadBytes;
  bool failed_ = false;
  SteadyClock::time_point deadline_{};
};

// The library's server with our stream under each connection.
class BoundedServer final : public httplib::Server {
 public:
  explicit BoundedServer(const HttpLimits& limits) : limits_(limits) {}

  void WidenListenBacklog() { ::listen(svr_sock_, limits_.listen_backlog); }

 private:
  bool process_and_close_socket(socket_t sock) override {
    BoundedStream stream(sock, svr_sock_, limits_);
    const auto deadline = std::chrono::seconds(limits_.request_deadline_s);
    auto start = t_accepted_at == SteadyClock::time_point{} ? SteadyClock::now() : t_accepted_at;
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
      start = SteadyClock::now();
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  HttpLimits limits_;
};

// The library's pool, with the time each connection was accepted.
class StampedThreadPool final : public httplib::TaskQueue {
 public:
  explicit StampedThreadPool(size_t threads) : pool_(threads) {}
  void enqueue(std::function<void()> fn) override {
    pool_.enqueue([fn = std::move(fn), at = SteadyClock::now()] {
      t_accepted_at = at;
      fn();
      t_accepted_at = {};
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
  std::mutex mutex;  // guards server and thread against concurrent Activate/Deactivate
  std::unique_ptr<BoundedServer> server;
  std::thread thread;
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
  server->set_socket_options([](socket_t sock) {
    const int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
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
  auto left = std::make_shared<std::atomic<bool>>(false);
  // Joined by Deactivate (the service stop), with the library's request
  // threads, which the listening loop joins before it returns.
  impl_->thread = std::thread([raw, left] {
    raw->listen_after_bind();
    left->store(true);
  });
  // A stop that comes before the loop runs would be lost, and the loop would
  // then never end: the start returns only once the loop is running.
  while (!raw->is_running() && !left->load()) std::this_thread::yield();
  impl_->server = std::move(server);
  impl_->port = bound;
}
void HttpServer::Deactivate() {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->server) return;
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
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
