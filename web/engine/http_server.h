#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "web/engine/http_types.h"
#include "web/engine/login_throttle.h"

// One HTTP server of ours: it reads requests and writes replies itself, and
// hands each request to a site's handlers as our request and reply.

namespace web {

// Bounds that keep a misbehaving client from holding the server.
struct HttpLimits {
  size_t max_body_bytes = 4 * 1024 * 1024;  // a larger body is refused (413) before it is stored
  // Request bodies held in memory at once, across all connections; a body
  // that would pass it is refused (503).
  size_t body_budget_bytes = 64 * 1024 * 1024;
  int request_deadline_s = 10;  // a request's head must have arrived by then, or it is dropped
  // A body must keep coming, and a reply must be taken, at least this many
  // bytes in each window, so a slow link can send or take a large one and a
  // stalled or trickling one still ends.
  size_t min_body_bytes_per_window = 10 * 1024;
  int body_window_s = 10;
  int read_timeout_s = 5;   // a sender that stalls this long is dropped
  int write_timeout_s = 5;  // and a reader that takes nothing this long
  int keep_alive_timeout_s = 5;
  int keep_alive_max_requests = 100;
  size_t threads = 8;  // requests served at once
  // Connections the kernel holds until the server takes them: room for a
  // burst of a few hundred browsers, each opening its connection at once
  // (fewer, and the kernel drops the rest, which retry a second later).
  int listen_backlog = 512;
  // Connections open at once, on a worker or not: when full, one is let go
  // for a new one (one lingering after its reply, else the one that has
  // waited the longest for its head, else the slowest reader of a reply),
  // and a new one is closed at once only when every one is on a worker, so
  // that a flood of connections on this port leaves the process's
  // descriptors to its other ports.
  int max_connections = 256;
  // When set, read as the server starts in place of max_connections: a cap
  // that follows what the process may open then.
  std::function<int()> max_connections_at_start;
  // The server's name in its log lines (wrong passwords, connections let go
  // for new ones), and how wrong passwords are held back per address.
  std::string name = "HTTP";
  LoginThrottleLimits logins;
};

class HttpServer {
 public:
  // Every request reaches head first, with everything but its body; the body
  // is read only when the head goes on, and only up to what head allows.
  HttpServer(HeadHandler head, WebHandler handler, HttpLimits limits = {});
  // Every head goes on, with bodies up to the limits' max_body_bytes.
  explicit HttpServer(WebHandler handler, HttpLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on ip:port (port 0: the kernel picks one) and serves on threads
  // of its own, all made here. Throws std::runtime_error when the port
  // cannot be opened or a thread cannot be made; the server is then not
  // active and holds nothing.
  void Activate(const std::string& ip, int port);
  // Stops listening and waits until its threads have left: the connection
  // loop at once, a worker once its request ends.
  void Deactivate();
  bool Active() const;
  int Port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace web
