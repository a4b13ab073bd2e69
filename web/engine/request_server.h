#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "web/engine/bounded_stream.h"
#include "web/engine/held_connection.h"
#include "web/engine/http_server.h"
#include "web/engine/login_throttle.h"
#include "web/engine/reply_writer.h"
#include "web/engine/request_head.h"
#include "web/engine/request_state.h"

// One request of a connection, from its whole head to its reply: the head
// phase that decides before a byte of the body is read, the body, and the
// site's handler.

namespace web {

// What one request came to.
struct Answer {
  WireReply reply;
  ConnectionEnd end = ConnectionEnd::kKeepOpen;
};

class RequestServer {
 public:
  RequestServer(const HttpLimits& limits, HeadHandler head, WebHandler handler);

  // Answers the request whose head is `head`; the stream holds the
  // connection and what came after the head. last: the connection's last
  // request.
  Answer Serve(std::string_view head, BoundedStream& stream, int fd, bool last);
  // Writes what is due of the log of wrong passwords, whether or not their
  // addresses send again; the connection loop calls it about once a second.
  void Tick(int64_t now_ms);

 private:
  struct Request;
  void Screen(Request& r);
  static bool AsksToContinue(const Request& r);
  void Decide(Request& r);
  WireReply Respond(Request& r, BoundedStream& stream);
  void NoteLogin(const Request& r, const WebReply& reply);
  bool HeldBack(const Request& r);
  int BodyReaders() const;

  const HttpLimits limits_;
  HeadHandler head_;
  WebHandler handler_;
  BodyBudget budget_;
  LoginThrottle logins_;
  std::atomic<int> body_readers_{0};
};

}  // namespace web
