#pragma once

#include <cstdint>
#include <string_view>

// What a request's head must be before anything of it is taken: one reading
// of its framing that any reader between the client and us would share
// (a proxy in front, our request reader behind), and no method or coding
// that would make the server read or inflate a body the sites never asked
// for.

namespace web {

// How the body that follows a head is framed.
struct BodyFraming {
  enum class Kind { kNone, kLength, kChunked };
  Kind kind = Kind::kNone;
  uint64_t length = 0;  // kLength: the declared length
};

struct HeadCheck {
  int status = 0;  // 0: the head may go on; else the status that refuses it
  BodyFraming framing;
};

// Checks the bytes of a whole request head (request line, header lines and
// the empty line, each ended by CR LF):
// - a method the sites do not serve (PRI, CONNECT, TRACE, anything else,
//   "get" too: methods are case-sensitive) is 501, before anything else is
//   looked at;
// - a line not ended by CR LF, a header name with a blank or nothing before
//   its colon, a folded line, a control byte other than a tab in a value,
//   a Content-Length that is no number or two that differ, a
//   Transfer-Encoding other than exactly one "chunked", both a length and
//   chunks, more than one Host, or none in a request other than HTTP/1.0
//   are 400;
// - a Content-Length too large for any number is 413;
// - a Content-Encoding other than identity is 415: no body is ever inflated.
HeadCheck CheckHead(std::string_view head);

}  // namespace web
