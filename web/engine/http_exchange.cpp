/*
 * Translates between a parsed request head and what a site's handler receives, and between a
 * site's reply and the fields and body the server writes. ToWebRequest turns HEAD into GET, splits
 * the target and decodes its path, and copies Basic credentials and a few header values.
 * ToWireReply adds the reply's fields and picks its body from a shared file range or from text.
 */
#include "web/engine/http_exchange.h"

#include <memory>

#include "web/engine/http_constants.h"
#include "web/engine/request_parse.h"

namespace web {

bool EndsConnection(int status) {
  return status == kStatusBadRequest || status == kStatusTooLarge || status == kStatusUriTooLong ||
         status == kStatusUnsupportedType || status == kStatusNotImplemented ||
         status == kStatusTooManyRequests || status == kStatusFieldsTooLarge;
}

WebRequest ToWebRequest(const RequestHead& head, std::string body) {
  WebRequest r;
  // HEAD is answered as GET would be, so it goes to the site as GET: the
  // same status and fields, and the server leaves the body out.
  r.method = head.method == "HEAD" ? "GET" : head.method;
  std::string raw_path;
  SplitTarget(head.target, raw_path, r.query);
  // Only the path is percent-decoded; the query keeps whatever form SplitTarget leaves it in.
  r.document = PercentDecode(raw_path);
  r.body = std::move(body);
  if (const std::string* auth = head.Find(kAuthorizationHeader)) {
    // Credentials that fail to parse leave user and password empty, as if none came.
    if (const auto cred = ParseBasicAuthorization(*auth)) {
      r.user = cred->user;
      r.password = cred->password;
    }
  }
  r.host = head.Value(kHostHeader);
  r.origin = head.Value(kOriginHeader);
  r.referer = head.Value(kRefererHeader);
  r.fetch_site = head.Value(kFetchSiteHeader);
  r.content_type = head.Value(kContentTypeHeader);
  return r;
}

WireReply ToWireReply(WebReply reply, const std::string& content_range) {
  WireReply wire;
  wire.status = reply.status;
  if (!content_range.empty()) wire.fields.emplace_back(kContentRangeHeader, content_range);
  if (!reply.cache_control.empty())
    wire.fields.emplace_back(kCacheControlHeader, reply.cache_control);
  if (!reply.realm.empty())
    wire.fields.emplace_back(kAuthenticateHeader, "Basic realm=\"" + reply.realm + "\"");
  if (reply.status == kStatusMethodNotAllowed)
    wire.fields.emplace_back(kAllowHeader, kSiteMethodsList);
  const size_t size = reply.file_body ? reply.file_size : reply.text.size();
  // A reply with no body and no type, such as a bare 401 challenge, gets neither a Content-Type
  // nor a body.
  if (size == 0 && reply.content_type.empty()) return wire;
  wire.fields.emplace_back(
      kContentTypeHeader, reply.content_type.empty() ? std::string(kHtmlType) : reply.content_type);
  wire.body_size = size;
  // A file body goes out as its range from file_from; text becomes a body of its own.
  if (reply.file_body) {
    wire.body = std::move(reply.file_body);
    wire.body_from = reply.file_from;
  } else {
    wire.body = platform::TextBody(std::move(reply.text));
  }
  return wire;
}

}  // namespace web
