#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "web/http_types.h"

// One HTTP server on the HTTP library, behind our request and reply.

namespace web {

// Bounds that keep a misbehaving client from holding the server.
struct HttpLimits {
  size_t max_body_bytes = 4 * 1024 * 1024;  // a larger body is refused (413) before it is stored
  int request_deadline_s =
      10;                  // a request (head and body) must have arrived by then, or it is dropped
  int read_timeout_s = 5;  // a sender that stalls this long is dropped
  int write_timeout_s = 5;
  int keep_alive_timeout_s = 5;
  int keep_alive_max_requests = 100;
  size_t threads = 8;       // requests served at once
  int listen_backlog = 64;  // connections the kernel holds until a thread takes them
};

class HttpServer {
 public:
  explicit HttpServer(WebHandler handler, HttpLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on ip:port (port 0: the kernel picks one) and serves on a thread
  // of its own. Throws std::runtime_error when the port cannot be opened.
  void Activate(const std::string& ip, int port);
  // Stops listening and waits until the serving thread has left.
  void Deactivate();
  bool Active() const;
  int Port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace web
