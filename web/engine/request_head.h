#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A request head as our servers read it off the bytes the head gatherer
// collected: its request line and fields, and, from the same one pass over
// its lines, the verdict on it. What any reader between the client and us
// would take (a proxy in front, our request reader behind) is read one way
// only: a head that could be read two ways is refused, and so is a method or
// coding that would make the server read or inflate a body the sites never
// asked for.

namespace web {

// The request line and the header lines together may take this much.
inline constexpr size_t kMaxHeadBytes = 64 * 1024;
// A request line or header line longer than this is refused: a request line
// with 414, a header line with 400.
inline constexpr size_t kMaxHeadLineBytes = 8192;
// A head with more header fields than this is refused (431).
inline constexpr size_t kMaxHeadFields = 100;

// How the body that follows a head is framed.
struct BodyFraming {
  enum class Kind { kNone, kLength, kChunked };
  Kind kind = Kind::kNone;
  uint64_t length = 0;  // kLength: the declared length
};

struct RequestHead {
  std::string method;
  std::string target;  // origin form: an absolute-form target is cut to its path and query
  std::string version;
  std::vector<std::pair<std::string, std::string>> fields;

  // 0: the head may go on; else the status that refuses it.
  int status = 0;
  BodyFraming framing;
  // Every line could be read and the framing has one reading: what follows
  // the head is its body as `framing` says, and nothing else. False, and
  // nothing tells where the request ends.
  bool framing_known = false;

  // The first field of that name (any case); nullptr without one.
  const std::string* Find(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }
  // The field's value, empty without the field.
  std::string Value(std::string_view name) const;
  // Whether the comma-separated options of every field of that name hold
  // `option` (any case): "Connection: keep-alive, close" holds "close".
  bool HasOption(std::string_view name, std::string_view option) const;
};

// Reads a whole head (its empty line included), each line ended by CR LF:
// - a request line longer than kMaxHeadLineBytes is 414;
// - a method no site knows (PRI, CONNECT, TRACE, anything else, "get" too:
//   methods are case-sensitive) is 501, judged before the version;
// - a request line that is not three parts apart by one blank each, a
//   version other than HTTP/1.1 and HTTP/1.0, and a target that is neither
//   origin form ("/..."), absolute form ("http://host/...", "https://...")
//   nor "*" of OPTIONS, or holds a control byte, DEL or NUL, are 400;
// - a line not ended by CR LF, a header line longer than kMaxHeadLineBytes,
//   a header name with a blank or nothing before its colon, a folded line,
//   a control byte other than a tab in a value, a Content-Length that is no
//   number or two that differ, a Transfer-Encoding other than exactly one
//   "chunked", or any in HTTP/1.0, both a length and chunks, more than one
//   Host, or none in a request other than HTTP/1.0 are 400;
// - more than kMaxHeadFields header fields are 431;
// - a Content-Length too large for any number is 413;
// - a Content-Encoding other than identity is 415: no body is ever inflated.
// The request line's status comes first; among the fields', a 400 (a head
// that could be read two ways) outranks the others, else the first counts.
RequestHead ReadRequestHead(std::string_view head);

// Whether the sites serve the method: GET, HEAD (answered as GET, without
// its body) and POST. The methods HTTP defines for a document that no site
// serves (PUT, DELETE, PATCH, OPTIONS) pass the reader and are refused with
// 405 (kSiteMethodsList names the served ones); any other is refused by
// the reader (501).
bool SiteMethod(std::string_view method);

// Where the head ends in what a connection sent (just after its empty line);
// npos when no end lies within the bytes a head may take.
size_t HeadEnd(std::string_view input);

// The status that refuses a connection's input whose head has no end within
// its bytes: 414 while the request line has not even ended, else 400.
int OverlongHeadStatus(std::string_view input);

// The origin form of a request target: "http://host/path?q" is served as
// "/path?q" (RFC 9112 3.2.2), an absolute target with no path as "/".
std::string OriginForm(std::string_view target);

}  // namespace web
