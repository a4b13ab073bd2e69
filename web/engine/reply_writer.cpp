/*
 * Builds the status line and header fields of each reply our servers send, with HttpDate
 * formatting a Date from seconds since 1970. ReplyHead takes the reason phrase from a fixed table
 * and a Date cached per thread, adds the reply's own fields, then a Content-Type when a body has
 * none, the security fields, Content-Length and the connection field, ending with the empty line.
 */
#include "web/engine/reply_writer.h"

#include <array>
#include <chrono>
#include <cstdio>

#include "platform/clock.h"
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
constexpr std::array<Reason, 19> kReasons = {{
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
    {405, "Method Not Allowed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {501, "Not Implemented"},
    {503, "Service Unavailable"},
}};

// A linear search of the table; a status not listed gets "Internal Server Error" when at least
// kStatusFailure, else an empty reason, so the status line ends with the blank after the code.
std::string_view ReasonOf(int status) {
  for (const auto& r : kReasons)
    if (r.status == status) return r.text;
  return status >= kStatusFailure ? "Internal Server Error" : "";
}

// Field names compare without case, so a handler's "content-type" counts as a Content-Type already
// set.
bool HasField(const WireReply& reply, std::string_view name) {
  for (const auto& [key, value] : reply.fields)
    if (EqualsNoCase(key, name)) return true;
  return false;
}

void AddLine(std::string& head, std::string_view name, std::string_view value) {
  head.append(name).append(": ").append(value).append("\r\n");
}

constexpr int64_t kMicrosecondsPerSecond = 1000000;

// The Date of a reply now, written once a second by each thread that
// writes replies.
std::string_view CurrentHttpDate() {
  // Each thread keeps its own copy, so no lock is needed; the text is rebuilt only when the whole
  // second changes, and replies within that second reuse it.
  thread_local int64_t written_for = -1;
  thread_local std::string text;
  const int64_t now = platform::SystemUtcMicroseconds() / kMicrosecondsPerSecond;
  if (now != written_for) {
    text = HttpDate(now);
    written_for = now;
  }
  return text;
}

}  // namespace

std::string HttpDate(int64_t unix_seconds) {
  using namespace std::chrono;
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const sys_seconds time{seconds{unix_seconds}};
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  // The time since that day's midnight, so hours run 0 to 23.
  const hh_mm_ss clock{time - day};
  std::array<char, 64> text{};
  // c_encoding gives 0 for Sunday, matching kDays; the month, 1 to 12, less one indexes kMonths;
  // the result is 29 characters, well inside the buffer.
  const int length = std::snprintf(
      text.data(), text.size(), "%s, %02u %s %04d %02ld:%02ld:%02ld GMT",
      kDays[weekday{day}.c_encoding()], static_cast<unsigned>(date.day()),
      kMonths[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
      static_cast<long>(clock.hours().count()), static_cast<long>(clock.minutes().count()),
      static_cast<long>(clock.seconds().count()));
  // A negative length, an encoding failure, gives an empty string.
  return std::string(text.data(), length > 0 ? static_cast<size_t>(length) : 0);
}

namespace {}  // namespace

std::string ReplyHead(const WireReply& reply, bool close, std::string_view keep_alive) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " ";
  head.append(ReasonOf(reply.status)).append("\r\n");
  AddLine(head, kDateHeader, CurrentHttpDate());
  for (const auto& [name, value] : reply.fields) AddLine(head, name, value);
  // Only a body with bytes gets the plain type; an empty body carries no Content-Type unless the
  // handler set one.
  if (reply.body_size > 0 && !HasField(reply, kContentTypeHeader))
    AddLine(head, kContentTypeHeader, kPlainType);
  for (const auto& f : kSecurityFields) AddLine(head, f.name, f.value);
  // Always body_size, head_only or not, so an answer to HEAD states the length its body would
  // have.
  AddLine(head, kContentLengthHeader, std::to_string(reply.body_size));
  if (close)
    AddLine(head, kConnectionHeader, "close");
  else
    AddLine(head, kKeepAliveHeader, keep_alive);
  head.append("\r\n");
  return head;
}

}  // namespace web
