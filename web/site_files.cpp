#include "web/site_files.h"

#include <climits>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "platform/files.h"
#include "platform/number_text.h"
#include "platform/process.h"
#include "web/site_frame.h"

namespace web {

namespace {

std::string RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : std::string();
}

}  // namespace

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
  if (real_folder.empty() || real.size() <= real_folder.size() ||
      real.compare(0, real_folder.size(), real_folder) != 0 || real[real_folder.size()] != '/')
    return {};
  return path;
}

std::string FileAsText(const std::string& path) {
  const auto bytes = platform::ReadWholeFile(path);
  if (!bytes) throw std::runtime_error("Cannot open file \"" + path + "\"");
  return JoinLines(platform::SplitLines(*bytes));
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

int QueryNumber(std::string_view query, std::string_view key, int fallback) {
  const size_t at = query.find(key);
  if (at == std::string_view::npos) return fallback;
  std::string_view text = query.substr(at + key.size());
  text = text.substr(0, text.find('&'));
  const auto n = platform::ParseInteger(text);
  if (!n || *n < INT32_MIN || *n > INT32_MAX) return fallback;
  return static_cast<int>(*n);
}

}  // namespace web
