#include "web/engine/reply_writer.h"

#include <array>

#include "web/engine/header_text.h"
#include "web/engine/http_constants.h"

namespace web {

namespace {

struct Field {
  const char* name;
  const char* value;
};
// Every reply of both sites: no page of ours may be shown inside another
// site's frame, and a reply is taken as the type it says it is.
constexpr std::array<Field, 3> kSecurityFields = {{
    {kFrameOptionsHeader, kFrameOptionsDeny},
    {kContentSecurityHeader, kNoFraming},
    {kTypeOptionsHeader, kNoSniff},
}};

struct Reason {
  int status;
  const char* text;
};
constexpr std::array<Reason, 17> kReasons = {{
    {100, "Continue"},
    {200, "OK"},
    {206, "Partial Content"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {304, "Not Modified"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {429, "Too Many Requests"},
    {501, "Not Implemented"},
    {503, "Service Unavailable"},
}};

std::string_view ReasonOf(int status) {
  for (const auto& r : kReasons)
    if (r.status == status) return r.text;
  return status >= kStatusFailure ? "Internal Server Error" : "";
}

bool HasField(const WireReply& reply, std::string_view name) {
  for (const auto& [key, value] : reply.fields)
    if (EqualsNoCase(key, name)) return true;
  return false;
}

void AddLine(std::string& head, std::string_view name, std::string_view value) {
  head.append(name).append(": ").append(value).append("\r\n");
}

}  // namespace

std::string ReplyHead(const WireReply& reply, bool close, std::string_view keep_alive) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " ";
  head.append(ReasonOf(reply.status)).append("\r\n");
  for (const auto& [name, value] : reply.fields) AddLine(head, name, value);
  if (reply.body_size > 0 && !HasField(reply, kContentTypeHeader))
    AddLine(head, kContentTypeHeader, kPlainType);
  if (reply.head_only && !HasField(reply, "Accept-Ranges")) AddLine(head, "Accept-Ranges", "bytes");
  for (const auto& f : kSecurityFields) AddLine(head, f.name, f.value);
  AddLine(head, kContentLengthHeader, std::to_string(reply.body_size));
  if (close)
    AddLine(head, kConnectionHeader, "close");
  else
    AddLine(head, kKeepAliveHeader, keep_alive);
  head.append("\r\n");
  return head;
}

}  // namespace web
