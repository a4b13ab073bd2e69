#pragma once

#include <string_view>

// The HTTP words the sites answer with: status codes, content types and cache
// directives, and the header names the server reads and writes.

namespace web {

inline constexpr int kStatusOk = 200;
inline constexpr int kStatusBadRequest = 400;
inline constexpr int kStatusUnauthorized = 401;
inline constexpr int kStatusForbidden = 403;
inline constexpr int kStatusNotFound = 404;
inline constexpr int kStatusMethodNotAllowed = 405;
inline constexpr int kStatusTooLarge = 413;
inline constexpr int kStatusUriTooLong = 414;
inline constexpr int kStatusUnsupportedType = 415;
inline constexpr int kStatusTooManyRequests = 429;
inline constexpr int kStatusFieldsTooLarge = 431;
inline constexpr int kStatusFailure = 500;
inline constexpr int kStatusNotImplemented = 501;
inline constexpr int kStatusUnavailable = 503;
inline constexpr int kStatusRangeNotSatisfiable = 416;
inline constexpr int kStatusPartial = 206;

inline constexpr std::string_view kHttp10 = "HTTP/1.0";
inline constexpr std::string_view kHttp11 = "HTTP/1.1";

// The methods a site serves (HEAD as GET, without the body), as the Allow
// of a 405 names them.
inline constexpr std::string_view kSiteMethodsList = "GET, HEAD, POST";

inline constexpr std::string_view kHtmlType = "text/html";
inline constexpr std::string_view kHtmlUtf8Type = "text/html; charset=utf-8";
inline constexpr std::string_view kHtmlCp1251Type = "text/html; charset=windows-1251";
inline constexpr std::string_view kCssType = "text/css";
inline constexpr std::string_view kPlainType = "text/plain";
inline constexpr std::string_view kScriptType = "application/x-javascript";
inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";
inline constexpr std::string_view kOctetStreamType = "application/octet-stream";
inline constexpr std::string_view kJpegType = "image/jpeg";
inline constexpr std::string_view kGifType = "image/gif";
inline constexpr std::string_view kPngType = "image/png";
inline constexpr std::string_view kSvgType = "image/svg+xml";
inline constexpr std::string_view kTtfType = "font/ttf";
inline constexpr std::string_view kWoffType = "application/x-font-woff";
// Appended to a text type that is sent in UTF-8.
inline constexpr std::string_view kUtf8Charset = "; charset=utf-8";

inline constexpr std::string_view kNoCache = "no-cache";

inline constexpr char kAllowHeader[] = "Allow";
inline constexpr char kAuthorizationHeader[] = "Authorization";
inline constexpr char kCacheControlHeader[] = "Cache-Control";
inline constexpr char kContentLengthHeader[] = "Content-Length";
inline constexpr char kContentEncodingHeader[] = "Content-Encoding";
inline constexpr char kHostHeader[] = "Host";
inline constexpr char kOriginHeader[] = "Origin";
inline constexpr char kRefererHeader[] = "Referer";
inline constexpr char kFetchSiteHeader[] = "Sec-Fetch-Site";
inline constexpr char kTransferEncodingHeader[] = "Transfer-Encoding";
inline constexpr char kAuthenticateHeader[] = "WWW-Authenticate";
inline constexpr char kConnectionHeader[] = "Connection";
inline constexpr char kContentRangeHeader[] = "Content-Range";
inline constexpr char kContentTypeHeader[] = "Content-Type";
inline constexpr char kDateHeader[] = "Date";
inline constexpr char kExpectHeader[] = "Expect";
inline constexpr char kIfRangeHeader[] = "If-Range";
inline constexpr char kKeepAliveHeader[] = "Keep-Alive";
inline constexpr char kRangeHeader[] = "Range";

// Every reply of both sites: no page of ours may be shown inside another
// site's frame (where a click meant for that site would land on ours), and a
// reply is taken as the type it says it is.
inline constexpr char kFrameOptionsHeader[] = "X-Frame-Options";
inline constexpr char kFrameOptionsDeny[] = "DENY";
inline constexpr char kContentSecurityHeader[] = "Content-Security-Policy";
inline constexpr char kNoFraming[] = "frame-ancestors 'none'";
inline constexpr char kTypeOptionsHeader[] = "X-Content-Type-Options";
inline constexpr char kNoSniff[] = "nosniff";

}  // namespace web
