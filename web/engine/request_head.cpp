#include "web/engine/request_head.h"

#include "web/engine/header_text.h"

namespace web {

namespace {

constexpr std::string_view kLineEnd = "\r\n";

bool KnownVersion(std::string_view version) {
  return version == "HTTP/1.1" || version == "HTTP/1.0";
}

// Method, target and version, each separated by one blank.
bool ParseRequestLine(std::string_view line, RequestHead& out) {
  const size_t first = line.find(' ');
  const size_t last = line.rfind(' ');
  if (first == std::string_view::npos || first == last) return false;
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, last - first - 1);
  const std::string_view version = line.substr(last + 1);
  if (target.empty() || target.find(' ') != std::string_view::npos) return false;
  // Any token names a method: CheckHead answers one the sites do not serve
  // (an unknown one, or a served one in another case) with 501.
  if (!IsToken(method) || !KnownVersion(version)) return false;
  out.method = method;
  out.target = OriginForm(target);
  out.version = version;
  return true;
}

bool ParseField(std::string_view line, RequestHead& out) {
  const size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos || line.size() > kMaxHeadLineBytes)
    return false;
  out.fields.emplace_back(line.substr(0, colon), TrimBlanks(line.substr(colon + 1)));
  return true;
}

}  // namespace

const std::string* RequestHead::Find(std::string_view name) const {
  for (const auto& [key, value] : fields)
    if (EqualsNoCase(key, name)) return &value;
  return nullptr;
}

std::string RequestHead::Value(std::string_view name) const {
  const std::string* value = Find(name);
  return value ? *value : std::string();
}

size_t HeadEnd(std::string_view input) {
  // What the gatherer takes for an end: a line end, then an empty line,
  // whether each is CR LF or LF alone; CheckHead refuses the LF alone.
  const std::string_view head = input.substr(0, kMaxHeadBytes);
  const size_t crlf = head.find("\n\r\n");
  const size_t lf = head.find("\n\n");
  if (crlf == std::string_view::npos && lf == std::string_view::npos) return std::string_view::npos;
  return crlf < lf ? crlf + 3 : lf + 2;
}

int OverlongHeadStatus(std::string_view input) {
  return input.substr(0, kMaxHeadBytes).find('\n') == std::string_view::npos ? 414 : 400;
}

int ParseRequestHead(std::string_view head, RequestHead& out) {
  constexpr int kBad = 400;
  const size_t line_end = head.find(kLineEnd);
  if (line_end == std::string_view::npos) return kBad;
  if (line_end > kMaxHeadLineBytes) return 414;
  if (!ParseRequestLine(head.substr(0, line_end), out)) return kBad;
  for (size_t at = line_end + kLineEnd.size(); at < head.size();) {
    const size_t end = head.find(kLineEnd, at);
    if (end == std::string_view::npos) return kBad;
    if (end == at) return 0;
    if (!ParseField(head.substr(at, end - at), out)) return kBad;
    at = end + kLineEnd.size();
  }
  return kBad;
}

std::string OriginForm(std::string_view target) {
  constexpr std::string_view kSchemeEnd = "://";
  if (target.starts_with('/')) return std::string(target);
  const size_t scheme = target.find(kSchemeEnd);
  if (scheme == std::string_view::npos || !(EqualsNoCase(target.substr(0, scheme), "http") ||
                                            EqualsNoCase(target.substr(0, scheme), "https")))
    return std::string(target);
  const std::string_view rest = target.substr(scheme + kSchemeEnd.size());
  const size_t path = rest.find_first_of("/?");
  if (path == std::string_view::npos) return "/";
  std::string origin;
  // A query without a path asks for the root.
  if (rest[path] == '?') origin.push_back('/');
  origin.append(rest.substr(path));
  return origin;
}

}  // namespace web
