#include "web/engine/http_server.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>

#include "platform/head_gatherer.h"
#include "platform/reply_sender.h"
#include "platform/socket.h"
#include "platform/spare_descriptor.h"
#include "platform/thread.h"
#include "platform/worker_pool.h"
#include "web/engine/bounded_stream.h"
#include "web/engine/reply_writer.h"
#include "web/engine/request_head.h"
#include "web/engine/request_server.h"
#include "web/engine/server_time.h"

namespace web {

namespace {

// All the heads of one connection together may take as long as this many
// heads may each.
constexpr int64_t kHeadBudgetRequests = 2;

platform::ReplySenderLimits SenderLimits(const HttpLimits& limits) {
  platform::ReplySenderLimits s;
  s.write_ms = SecondsMs(limits.write_timeout_s);
  return s;
}

// One listening port: the head gatherer hands each whole head to a worker,
// which answers it and gives the connection back for its next head, or ends
// it.
class Server {
 public:
  Server(const HttpLimits& limits, HeadHandler head, WebHandler handler, int listener)
      : limits_(limits),
        requests_(limits, std::move(head), std::move(handler)),
        listener_(listener),
        keep_alive_("timeout=" + std::to_string(limits.keep_alive_timeout_s) +
                    ", max=" + std::to_string(limits.keep_alive_max_requests)) {}

  // Gathers heads and serves them until Stop; returns once every request
  // thread has left.
  void Run() {
    // The thread that sends the rest of each reply: joined below, after the
    // request threads, which hand it their replies.
    platform::WorkerPool sending(1);
    sending.Post([this] { sender_.Run(); });
    // The request threads: joined below, before Run returns, so that the
    // stop waits for them too.
    platform::WorkerPool pool(limits_.threads);
    gatherer_.Configure(listener_, GathererLimits(), [this, &pool](platform::WaitingConnection c) {
      const int fd = c.fd;
      const auto serve = [this, c = std::move(c)]() mutable {
        const int socket = c.fd;
        try {
          ServeOne(std::move(c));
        } catch (...) {
          // Memory ran out while serving: this connection ends, the server
          // goes on.
          End(socket);
        }
      };
      if (!pool.Post(serve)) End(fd);
    });
    gatherer_.EverySecond([this](int64_t now) { requests_.Tick(now); });
    gatherer_.Run();
    pool.Shutdown();
    sender_.Stop();
    sending.Shutdown();
  }

  void Stop() {
    stopping_ = true;
    gatherer_.Stop();
  }

 private:
  platform::HeadGathererLimits GathererLimits() const {
    platform::HeadGathererLimits g;
    g.first_byte_ms = SecondsMs(limits_.keep_alive_timeout_s);
    g.head_ms = SecondsMs(limits_.request_deadline_s);
    g.stall_ms = SecondsMs(limits_.read_timeout_s);
    g.head_budget_ms = kHeadBudgetRequests * SecondsMs(limits_.request_deadline_s);
    g.max_head_bytes = kMaxHeadBytes;
    g.max_connections = limits_.max_connections;
    g.requests_per_connection = limits_.keep_alive_max_requests;
    g.send_timeout_ms = SecondsMs(limits_.write_timeout_s);
    return g;
  }

  // Serves the one request whose head has arrived whole; its reply goes out
  // as the peer takes it, and then the connection goes back for its next
  // head, or ends.
  void ServeOne(platform::WaitingConnection c) {
    const size_t head_end = HeadEnd(c.input);
    const bool whole = head_end != std::string::npos;
    BoundedStream stream(c.fd, stopping_, limits_, whole ? c.input.substr(head_end) : "");
    Answer answer;
    if (whole) {
      answer = requests_.Serve(std::string_view(c.input).substr(0, head_end), stream, c.fd,
                               c.requests_left == 1);
    } else {
      answer.reply.status = OverlongHeadStatus(c.input);
      answer.close = answer.linger = answer.body_unread = true;
    }
    platform::OutgoingReply out;
    out.head = ReplyHead(answer.reply, answer.close, keep_alive_);
    if (!answer.reply.head_only) {
      out.body = std::move(answer.reply.body);
      out.body_from = answer.reply.body_from;
      out.body_size = answer.reply.body_size;
    }
    c.input = stream.TakeUnread();
    out.after = After(answer, stream.Failed(), c);
    if (out.after == platform::AfterReply::kGiveBack) --c.requests_left;
    out.connection = std::move(c);
    sender_.Send(std::move(out));
  }

  // What becomes of the connection once the reply is out. A connection that
  // ends is closed at once when nothing of its peer's is left unread: a
  // peer that sent a refused head and waits for nothing more holds no
  // lingering place.
  platform::AfterReply After(const Answer& answer, bool failed,
                             const platform::WaitingConnection& c) const {
    if (!answer.close && !failed && !stopping_.load()) return platform::AfterReply::kGiveBack;
    const bool unread = answer.body_unread || !c.input.empty() ||
                        platform::WaitSocket(c.fd, platform::SocketWait::kReadable, 0) ==
                            platform::SocketReady::kReady;
    return answer.linger && unread ? platform::AfterReply::kLinger : platform::AfterReply::kClose;
  }

  void End(int fd) {
    platform::CloseSocket(fd);
    gatherer_.Closed();
  }

  const HttpLimits limits_;
  RequestServer requests_;
  const int listener_;
  const std::string keep_alive_;
  std::atomic<bool> stopping_{false};
  platform::HeadGatherer gatherer_;
  platform::ReplySender sender_{gatherer_, SenderLimits(limits_)};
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
  // A process with HTTP servers lives through a peer that goes away under
  // any writer of it, the HTTP client of its tests included, which writes
  // without MSG_NOSIGNAL.
  platform::IgnoreBrokenPipes();
  int bound = 0;
  const int listener = platform::OpenListener(ip, port, l.listen_backlog, bound);
  if (listener < 0)
    throw std::runtime_error("Could not bind socket " + ip + ":" + std::to_string(port));
  // Now, not once the serving thread runs: by then descriptors may have run
  // out, and without the spare a waiting peer could not be turned away.
  platform::KeepSpareDescriptor();
  // The gatherer owns the listener from here on.
  auto server = std::make_unique<Server>(l, impl_->head, impl_->handler, listener);
  Server* raw = server.get();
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
    platform::CloseSocket(listener);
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
