#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/reply_body.h"

// The bytes of a reply's head as our servers send it.

namespace web {

// A reply as it goes on the wire.
struct WireReply {
  int status = 200;
  // The reply's own fields (Content-Type, Cache-Control, ...), beyond those
  // ReplyHead adds to every reply.
  std::vector<std::pair<std::string, std::string>> fields;
  // The body: body_size bytes of *body from body_from; it may be shared with
  // other replies (a file sent to many peers is one copy, or the file itself).
  std::shared_ptr<const platform::ReplyBody> body;
  size_t body_from = 0;
  size_t body_size = 0;
  bool head_only = false;  // the answer to HEAD: the fields of its body, none of its bytes
};

// The interim answer to "Expect: 100-continue": the peer may send its body.
inline constexpr std::string_view kContinueReply = "HTTP/1.1 100 Continue\r\n\r\n";

// The IMF-fixdate of RFC 9110 5.6.7 ("Sun, 06 Nov 1994 08:49:37 GMT") of a
// time in seconds since 1970-01-01 00:00:00 UTC.
std::string HttpDate(int64_t unix_seconds);

// The status line and header fields of a reply: Date by the system's clock,
// its own fields, a Content-Type for a body without one, the security
// headers every reply carries, Content-Length, and "Connection: close" when
// the connection ends after it, else "Keep-Alive" with keep_alive as its
// value.
std::string ReplyHead(const WireReply& reply, bool close, std::string_view keep_alive);

}  // namespace web
