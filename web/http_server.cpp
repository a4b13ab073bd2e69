#include "web/http_server.h"

#include <httplib.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "web/request_parse.h"

namespace web {

namespace {

WebRequest ToWebRequest(const httplib::Request& req) {
  WebRequest r;
  r.method = req.method;
  std::string raw_path;
  SplitTarget(req.target, raw_path, r.query);
  r.document = PercentDecode(raw_path);
  r.body = req.body;
  if (req.has_header("Authorization")) {
    if (const auto cred = ParseBasicAuthorization(req.get_header_value("Authorization"))) {
      r.user = cred->user;
      r.password = cred->password;
    }
  }
  return r;
}

void ToHttpResponse(const WebReply& reply, httplib::Response& res) {
  res.status = reply.status;
  if (!reply.cache_control.empty()) res.set_header("Cache-Control", reply.cache_control);
  if (!reply.realm.empty())
    res.set_header("WWW-Authenticate", "Basic realm=\"" + reply.realm + "\"");
  if (!reply.text.empty() || !reply.content_type.empty())
    res.set_content(reply.text, reply.content_type.empty() ? "text/html" : reply.content_type);
}

}  // namespace

struct HttpServer::Impl {
  WebHandler handler;
  HttpLimits limits;
  std::mutex mutex;  // guards server and thread against concurrent Activate/Deactivate
  std::unique_ptr<httplib::Server> server;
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
  auto server = std::make_unique<httplib::Server>();
  const HttpLimits& l = impl_->limits;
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
  server->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  const WebHandler handler = impl_->handler;
  const auto serve = [handler](const httplib::Request& req, httplib::Response& res) {
    ToHttpResponse(ServeRequest(handler, ToWebRequest(req)), res);
  };
  const std::string any = ".*";
  server->Get(any, serve);
  server->Post(any, serve);
  server->Put(any, serve);
  server->Delete(any, serve);
  server->Options(any, serve);
  server->Patch(any, serve);
  const int bound =
      port == 0 ? server->bind_to_any_port(ip) : (server->bind_to_port(ip, port) ? port : -1);
  if (bound < 0)
    throw std::runtime_error("Could not bind socket " + ip + ":" + std::to_string(port));
  httplib::Server* raw = server.get();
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
