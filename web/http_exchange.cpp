/*
 * Adapts the HTTP library's requests and responses to WebRequest and WebReply, and decides when a
 * connection ends. FinishHeaders reads the thread's current RequestState: a reply closes the
 * connection when its status ends it, or when an earlier step set close_after. AnswerAndClose
 * writes raw replies for request lines the library abandons, carrying the same security headers.
 */
#include "web/http_exchange.h"

#include <string_view>

#include "web/http_constants.h"
#include "web/request_parse.h"
#include "web/request_state.h"

namespace web {

namespace {

struct SecurityHeader {
  const char* name;
  const char* value;
};
constexpr SecurityHeader kSecurityHeaders[] = {
    {kFrameOptionsHeader, kFrameOptionsDeny},
    {kContentSecurityHeader, kNoFraming},
    {kTypeOptionsHeader, kNoSniff},
};

}  // namespace

bool EndsConnection(int status) {
  return status == kStatusBadRequest || status == kStatusTooLarge || status == kStatusUriTooLong ||
         status == kStatusUnsupportedType || status == kStatusNotImplemented ||
         status == kStatusTooManyRequests;
}

void FinishHeaders(httplib::Response& res) {
  // The library names a failure that escaped a handler in a header of its own.
  res.headers.erase("EXCEPTION_WHAT");
  for (const auto& h : kSecurityHeaders) res.set_header(h.name, h.value);
  RequestState* state = CurrentRequest();
  // Without a current request state, only the status decides whether the connection stays open.
  if (!EndsConnection(res.status) && !(state && state->close_after)) return;
  // Setting close_after lets the serving code see that this connection must end.
  if (state) state->close_after = true;
  // Erasing first leaves a single Connection header and no keep-alive offer.
  res.headers.erase(kConnectionHeader);
  res.headers.erase(kKeepAliveHeader);
  res.set_header(kConnectionHeader, "close");
}

namespace {

// A reply without a body that ends the connection, written straight to it.
void AnswerAndClose(BoundedStream& stream, std::string_view status_line) {
  std::string reply(status_line);
  reply += "\r\nConnection: close\r\nContent-Length: 0\r\n";
  for (const auto& h : kSecurityHeaders)
    reply += std::string(h.name) + ": " + std::string(h.value) + "\r\n";
  reply += "\r\n";
  stream.write(reply.data(), reply.size());
}

}  // namespace

void AnswerUriTooLong(BoundedStream& stream) {
  AnswerAndClose(stream, "HTTP/1.1 414 URI Too Long");
}

void AnswerBadRequest(BoundedStream& stream) {
  AnswerAndClose(stream, "HTTP/1.1 400 Bad Request");
}

std::string HeaderOf(const httplib::Request& req, const char* name) {
  return req.has_header(name) ? req.get_header_value(name) : std::string();
}

WebRequest ToWebRequest(const httplib::Request& req, std::string body) {
  WebRequest r;
  r.method = req.method;
  std::string raw_path;
  SplitTarget(req.target, raw_path, r.query);
  // Only the path is percent-decoded; the query stays raw, to be decoded key by key.
  r.document = PercentDecode(raw_path);
  r.body = std::move(body);
  if (req.has_header(kAuthorizationHeader)) {
    // A malformed Authorization header leaves user and password empty, so the request counts as
    // carrying no credentials.
    if (const auto cred = ParseBasicAuthorization(req.get_header_value(kAuthorizationHeader))) {
      r.user = cred->user;
      r.password = cred->password;
    }
  }
  r.host = HeaderOf(req, kHostHeader);
  r.origin = HeaderOf(req, kOriginHeader);
  r.referer = HeaderOf(req, kRefererHeader);
  r.fetch_site = HeaderOf(req, kFetchSiteHeader);
  // The head phase may erase the Content-Type header for form data, so the type kept in the state
  // is the one passed on.
  if (const RequestState* state = CurrentRequest()) r.content_type = state->content_type;
  return r;
}

void ToHttpResponse(const WebReply& reply, httplib::Response& res) {
  res.status = reply.status;
  if (!reply.cache_control.empty()) res.set_header(kCacheControlHeader, reply.cache_control);
  if (!reply.realm.empty())
    res.set_header(kAuthenticateHeader, "Basic realm=\"" + reply.realm + "\"");
  // A reply with neither text nor type gets no body; a text without a type goes out as HTML.
  if (!reply.text.empty() || !reply.content_type.empty())
    res.set_content(reply.text,
                    reply.content_type.empty() ? std::string(kHtmlType) : reply.content_type);
}

}  // namespace web
