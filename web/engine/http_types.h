#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/reply_body.h"

// The request and reply of our HTTP servers, apart from their sockets and
// wire format, so that a site's handler runs in tests without a socket.

namespace web {

struct WebRequest {
  std::string method;    // "GET", "POST", ...
  std::string document;  // the path of the URI, percent-decoded
  std::string query;     // the text after "?", exactly as sent
  std::string body;
  std::string user;  // Basic authentication; empty without the header
  std::string password;
  std::string host;          // the Host header
  std::string origin;        // the Origin header; empty without one
  std::string referer;       // the Referer header; empty without one
  std::string fetch_site;    // the Sec-Fetch-Site header; empty without one
  std::string content_type;  // the Content-Type header; empty without one
};

struct WebReply {
  int status = 200;
  std::string content_type;
  std::string cache_control;  // no header when empty
  std::string text;           // the body, unless file_path is set
  std::string file_path;      // the body is this file, byte for byte
  std::string realm;          // set: 401 with a Basic-authentication challenge
  // The request's credentials were looked at and are right (a page that asks
  // for none leaves this false, whatever the request carried).
  bool credentials_accepted = false;
  // The body is a file as it is (file_path, read by ServeRequest): a single
  // range of it may be sent instead of the whole.
  bool whole_file = false;
  // A file's bytes in place of text (ServeShared), shared by every reply that
  // sends the file; file_size bytes of it from file_from are sent.
  std::shared_ptr<const platform::ReplyBody> file_body;
  size_t file_from = 0;
  size_t file_size = 0;
};

using WebHandler = std::function<void(const WebRequest&, WebReply&)>;

// A request the handler cannot answer for what the client sent (a day that
// is no day): status 400 with the message, a plain reason of our own.
class BadRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a site decides from a request's head (everything but the body),
// before any byte of the body is read.
struct HeadVerdict {
  // False: the reply the head handler filled is the answer, and the body is
  // never read.
  bool go_on = true;
  // The longest body the request may carry; a longer one is refused (413).
  size_t max_body_bytes = 0;
};
using HeadHandler = std::function<HeadVerdict(const WebRequest& head, WebReply& reply)>;

// Runs a handler as the server does: a BadRequest becomes status 400 with
// its reason, any other failure that escapes it status 500 with the
// failure's message, each without the service's folders; a realm becomes
// status 401; a file reply is read here (a file that is not there is 404,
// one that cannot be read a failure).
WebReply ServeRequest(const WebHandler& handler, const WebRequest& request);
// As ServeRequest, but a file's bytes come as file_body, shared with every
// other reply of the same file while it is unchanged, never copied: the
// servers send them so.
WebReply ServeShared(const WebHandler& handler, const WebRequest& request);

// Runs a head handler as the server does; a refusal comes back as its reply,
// a realm made status 401 as ServeRequest makes it.
HeadVerdict ServeHead(const HeadHandler& handler, const WebRequest& head, WebReply& reply);

}  // namespace web
