#include "web/engine/http_server.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "platform/socket.h"
#include "platform/spare_descriptor.h"
#include "platform/thread.h"
#include "platform/worker_pool.h"
#include "web/engine/bounded_stream.h"
#include "web/engine/connection_loop.h"
#include "web/engine/reply_writer.h"
#include "web/engine/request_head.h"
#include "web/engine/request_server.h"
#include "web/engine/server_time.h"

namespace web {

namespace {

// All the heads of one connection together may take as long as this many
// heads may each.
constexpr int64_t kHeadBudgetRequests = 2;

ConnectionLimits LoopLimits(const HttpLimits& limits) {
  ConnectionLimits c;
  c.name = limits.name;
  c.max_connections = limits.max_connections;
  c.requests_per_connection = limits.keep_alive_max_requests;
  c.first_byte_ms = SecondsMs(limits.keep_alive_timeout_s);
  c.head_ms = SecondsMs(limits.request_deadline_s);
  c.stall_ms = SecondsMs(limits.read_timeout_s);
  c.head_budget_ms = kHeadBudgetRequests * SecondsMs(limits.request_deadline_s);
  c.max_head_bytes = kMaxHeadBytes;
  c.write_ms = SecondsMs(limits.write_timeout_s);
  // A reply must be taken at the floor a body must come at.
  c.floor_bytes = limits.min_body_bytes_per_window;
  c.floor_window_ms = SecondsMs(limits.body_window_s);
  return c;
}

// One listening port: its connection loop hands each whole head to a
// worker, which answers it and hands the reply back to the loop.
class Server {
 public:
  // Makes every thread of the server but the loop's, which Start makes:
  // throws when one cannot be made, having freed what it made and closed the
  // listener.
  Server(const HttpLimits& limits, HeadHandler head, WebHandler handler, int listener)
      : limits_(limits),
        requests_(limits, std::move(head), std::move(handler)),
        keep_alive_("timeout=" + std::to_string(limits.keep_alive_timeout_s) +
                    ", max=" + std::to_string(limits.keep_alive_max_requests)),
        loop_(
            listener, LoopLimits(limits), [this](Connection c) { Dispatch(std::move(c)); },
            [this](int64_t now) { requests_.Tick(now); }),
        workers_(limits.threads) {}
  ~Server() { Stop(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Joined by Stop, before the server is destroyed, as the workers are.
  void Start() {
    loop_thread_ = std::make_unique<platform::JoinedThread>([this] { loop_.Run(); });
  }

  // Returns once the loop's thread and every worker have left: the loop
  // within a round, a worker once its request ends (every wait of a
  // request ends early when the server stops).
  void Stop() {
    stopping_ = true;
    loop_.Stop();
    if (loop_thread_) loop_thread_->Join();
    workers_.Shutdown();
  }

 private:
  void Dispatch(Connection c) {
    const int fd = c.fd;
    // Shared: a job is copied into the pool's queue, a connection never.
    auto held = std::make_shared<Connection>(std::move(c));
    bool posted = false;
    try {
      posted = workers_.Post([this, held] {
        const int socket = held->fd;
        try {
          if (stopping_) return End(socket);
          ServeOne(std::move(*held));
        } catch (...) {
          // Memory ran out while serving: this connection ends, the server
          // goes on.
          End(socket);
        }
      });
    } catch (...) {
      // No room for the job: the connection ends, as when the pool stops.
    }
    if (!posted) End(fd);
  }

  // Serves the one request whose head has arrived whole; its reply goes out
  // as the peer takes it, and then the connection goes back for its next
  // head, or closes.
  void ServeOne(Connection c) {
    const size_t head_end = HeadEnd(c.input);
    const bool whole = head_end != std::string::npos;
    BoundedStream stream(c.fd, stopping_, limits_, whole ? c.input.substr(head_end) : "");
    Answer answer;
    if (whole) {
      answer = requests_.Serve(std::string_view(c.input).substr(0, head_end), stream, c.fd,
                               c.requests_left == 1);
    } else {
      answer.reply.status = OverlongHeadStatus(c.input);
      answer.end = ConnectionEnd::kClose;
    }
    // A body that failed to come leaves the connection where nothing tells
    // the next request's beginning.
    if (stream.Failed() || stopping_.load()) answer.end = ConnectionEnd::kClose;
    OutgoingReply out;
    out.end = answer.end;
    out.head = ReplyHead(answer.reply, out.end == ConnectionEnd::kClose, keep_alive_);
    if (!answer.reply.head_only) {
      out.body = std::move(answer.reply.body);
      out.body_from = answer.reply.body_from;
      out.body_size = answer.reply.body_size;
    }
    c.input = stream.TakeUnread();
    if (out.end == ConnectionEnd::kKeepOpen) --c.requests_left;
    out.connection = std::move(c);
    loop_.Send(std::move(out));
  }

  void End(int fd) {
    platform::CloseSocket(fd);
    loop_.Closed();
  }

  const HttpLimits limits_;
  RequestServer requests_;
  const std::string keep_alive_;
  std::atomic<bool> stopping_{false};
  ConnectionLoop loop_;
  platform::WorkerPool workers_;
  std::unique_ptr<platform::JoinedThread> loop_thread_;
};

HeadHandler EveryHead(size_t max_body_bytes) {
  HeadHandler every = [max_body_bytes](const WebRequest&, WebReply&) {
    return HeadVerdict{true, max_body_bytes};
  };
  return every;
}

}  // namespace

struct HttpServer::Impl {
  HeadHandler head;
  WebHandler handler;
  HttpLimits limits;
  std::mutex mutex;  // guards server against concurrent Activate/Deactivate
  std::unique_ptr<Server> server;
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
  // A process with HTTP servers lives through a peer that goes away under
  // any writer of it, the HTTP client of its tests included, which writes
  // without MSG_NOSIGNAL.
  platform::IgnoreBrokenPipes();
  int bound = 0;
  const int listener = platform::OpenListener(ip, port, l.listen_backlog, bound);
  if (listener < 0)
    throw std::runtime_error("Could not bind socket " + ip + ":" + std::to_string(port));
  // Now, not once the loop runs: by then descriptors may have run out, and
  // without the spare a waiting peer could not be turned away.
  platform::KeepSpareDescriptor();
  // Every thread is made here, or the server is not started: one that
  // cannot be made is said at once, never found later as a server that
  // hangs. The loop owns the listener from here on and closes it with
  // whatever else was made.
  try {
    auto server = std::make_unique<Server>(l, impl_->head, impl_->handler, listener);
    server->Start();
    impl_->server = std::move(server);
  } catch (const std::exception& e) {
    throw std::runtime_error("HTTP server (" + l.name + ") on " + ip + ":" + std::to_string(port) +
                             " not started: " + e.what());
  }
  impl_->port = bound;
}

void HttpServer::Deactivate() {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->server) return;
  impl_->server->Stop();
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
