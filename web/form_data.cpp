/*
 * Finds the single file in a multipart/form-data body. Boundary reads the boundary parameter of
 * the content type, and FormFileBytes walks the parts from one delimiter to the next. NamesFile
 * counts a part as a file when its Content-Disposition has a filename or filename* parameter. The
 * file comes back as a view into the body, so the body must outlive it, and any failure puts a
 * sentence in reason and returns false.
 */
#include "web/form_data.h"

#include <optional>

#include "web/engine/header_text.h"

namespace web {

namespace {

constexpr std::string_view kFormDataType = "multipart/form-data";
constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kDashes = "--";
// RFC 2046: a boundary has 1 to 70 characters.
constexpr size_t kMaxBoundary = 70;

// Calls f(name, value) for each "name=value" parameter after the first ";".
template <typename F>
void ForEachParameter(std::string_view value, F f) {
  // Items are the pieces between semicolons after the first one. A piece without '=' is skipped,
  // and values keep their quotes: in "form-data; name="f"; filename="a"", both values come back
  // quoted.
  size_t at = value.find(';');
  while (at != std::string_view::npos) {
    const size_t next = value.find(';', at + 1);
    const std::string_view item = value.substr(
        at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1);
    const size_t eq = item.find('=');
    if (eq != std::string_view::npos)
      f(TrimBlanks(item.substr(0, eq)), TrimBlanks(item.substr(eq + 1)));
    at = next;
  }
}

std::string_view Unquoted(std::string_view value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    return value.substr(1, value.size() - 2);
  return value;
}

std::optional<std::string_view> Boundary(std::string_view content_type) {
  std::optional<std::string_view> boundary;
  ForEachParameter(content_type, [&](std::string_view name, std::string_view value) {
    // A later boundary parameter replaces an earlier one.
    if (EqualsNoCase(name, "boundary")) boundary = Unquoted(value);
  });
  if (!boundary || boundary->empty() || boundary->size() > kMaxBoundary) return std::nullopt;
  return boundary;
}

// Whether a part's headers name a file: a Content-Disposition with a
// filename parameter.
bool NamesFile(std::string_view headers) {
  bool file = false;
  while (!headers.empty()) {
    const size_t end = headers.find(kLineEnd);
    const std::string_view line = headers.substr(0, end);
    // The last line may lack CR LF, and it is then read whole.
    headers = end == std::string_view::npos ? std::string_view() : headers.substr(end + 2);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos ||
        !EqualsNoCase(TrimBlanks(line.substr(0, colon)), "Content-Disposition"))
      continue;
    ForEachParameter(line.substr(colon + 1), [&](std::string_view name, std::string_view) {
      if (EqualsNoCase(name, "filename") || EqualsNoCase(name, "filename*")) file = true;
    });
  }
  return file;
}

bool Refuse(std::string& reason, std::string_view text) {
  reason = text;
  return false;
}

}  // namespace

bool IsFormData(std::string_view content_type) {
  const std::string_view type = TrimBlanks(content_type.substr(0, content_type.find(';')));
  return EqualsNoCase(type, kFormDataType);
}

bool FormFileBytes(std::string_view body, std::string_view content_type, std::string_view& file,
                   std::string& reason) {
  const auto boundary = Boundary(content_type);
  if (!boundary) return Refuse(reason, "The form has no boundary");
  const std::string dash = std::string(kDashes) + std::string(*boundary);
  const std::string delimiter = std::string(kLineEnd) + dash;
  // Text before the first boundary (a preamble) is passed over.
  size_t at = 0;
  // A body that opens with "--" plus the boundary has no preamble. Otherwise the first boundary
  // must follow a CR LF, which the delimiter search includes. With boundary "b", dash is "--b" and
  // delimiter is "\r\n--b".
  if (body.substr(0, dash.size()) != dash) {
    at = body.find(delimiter);
    if (at == std::string_view::npos) return Refuse(reason, "The form has no part");
    at += kLineEnd.size();
  }
  at += dash.size();
  int files = 0;
  for (;;) {
    if (body.substr(at, kDashes.size()) == kDashes) break;  // the closing boundary
    while (at < body.size() && (body[at] == ' ' || body[at] == '\t')) ++at;
    if (body.substr(at, kLineEnd.size()) != kLineEnd)
      return Refuse(reason, "The form is malformed after a boundary");
    at += kLineEnd.size();
    size_t content = 0;
    std::string_view headers;
    // A part with no headers has its content start right after the CR LF of the boundary line.
    if (body.substr(at, kLineEnd.size()) == kLineEnd) {
      content = at + kLineEnd.size();
    } else {
      const size_t head_end = body.find(kHeadEnd, at);
      if (head_end == std::string_view::npos)
        return Refuse(reason, "A part of the form has no end to its headers");
      headers = body.substr(at, head_end - at);
      content = head_end + kHeadEnd.size();
    }
    // A part's content stops before the CR LF that begins the next delimiter, so that CR LF is
    // never part of the file.
    const size_t next = body.find(delimiter, content);
    if (next == std::string_view::npos) return Refuse(reason, "The form is cut short");
    if (NamesFile(headers)) {
      ++files;
      // Each file part replaces file, and the counts below refuse a body with no file or with
      // several.
      file = body.substr(content, next - content);
    }
    at = next + delimiter.size();
  }
  if (files == 0) return Refuse(reason, "The form holds no file");
  if (files > 1) return Refuse(reason, "The form holds more than one file");
  return true;
}

}  // namespace web
