/*
 * Shared helpers for files and queries. One group keeps a requested file name inside a site
 * folder, first by checking the name's text and then by comparing real paths. Others normalise a
 * text file's line endings, put a cached file text into a reply, and read a 32-bit integer out of
 * a query string.
 */
#include "web/site_files.h"

#include <climits>
#include <cstdlib>
#include <memory>

#include "platform/files.h"
#include "platform/number_text.h"
#include "web/engine/http_constants.h"

namespace web {

namespace {

// realpath allocates the resolved path; the unique_ptr frees it with std::free. An unresolvable
// path gives empty, which the callers below treat as outside.
std::string RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : std::string();
}

}  // namespace

// start <= size lets an empty segment after a trailing separator be visited. "a/../b" with "/"
// yields the segments "a", "..", "b" and so returns true; "a..b" is one segment and returns false.
bool HasDotDotSegment(std::string_view document, std::string_view separators) {
  size_t start = 0;
  while (start <= document.size()) {
    size_t end = document.find_first_of(separators, start);
    if (end == std::string_view::npos) end = document.size();
    if (document.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

std::string FileInsideFolder(const std::string& folder, std::string_view relative,
                             std::string_view separators) {
  if (relative.find('\0') != std::string_view::npos || HasDotDotSegment(relative, separators))
    return {};
  const std::string path = folder + std::string(relative);
  if (!platform::FileExists(path)) return {};
  const std::string real_folder = RealPath(folder);
  const std::string real = RealPath(path);
  // The real path must lie strictly below the real folder. Matching the prefix alone would let
  // folder "/site" accept "/site2/x", hence the '/' check.
  if (real_folder.empty() || real.size() <= real_folder.size() ||
      real.compare(0, real_folder.size(), real_folder) != 0 || real[real_folder.size()] != '/')
    return {};
  return path;
}

std::string JoinedLines(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 1);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    // In CR LF the CR is dropped and the LF is kept; a lone CR becomes LF. So "a\r\nb\rc" gives
    // "a\nb\nc\n".
    if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    out.push_back(c == '\r' ? '\n' : c);
  }
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  return out;
}

FileText PutFileText(const std::string& path, const TextForm& form, WebReply& reply) {
  FileText text = SharedFileText(path, form);
  // An empty text counts as missing, the same as an unreadable file.
  if (!text.body || text.body->Size() == 0) {
    reply.status = kStatusNotFound;
    return {};
  }
  reply.file_body = text.body;
  reply.file_from = 0;
  reply.file_size = text.body->Size();
  // A text made of the file is no file as it is: it goes whole.
  reply.whole_file = text.as_it_is;
  return text;
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

int QueryNumber(std::string_view query, std::string_view key, int fallback) {
  const size_t at = query.find(key);
  if (at == std::string_view::npos) return fallback;
  // The value runs from just after the key up to the next "&". Query "y=2024&m=3" with key "m="
  // gives the text "3" and so 3.
  std::string_view text = query.substr(at + key.size());
  text = text.substr(0, text.find('&'));
  const auto n = platform::ParseInteger(text);
  // A number outside 32 bits gives the fallback, not a truncated value.
  if (!n || *n < INT32_MIN || *n > INT32_MAX) return fallback;
  return static_cast<int>(*n);
}

}  // namespace web
