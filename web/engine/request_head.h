#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The request line and header fields of a request head, as our servers read
// them off the bytes the head gatherer collected.

namespace web {

// The request line and the header lines together may take this much.
inline constexpr size_t kMaxHeadBytes = 64 * 1024;
// A request line or header line longer than this is refused: a request line
// with 414, a header line with 400.
inline constexpr size_t kMaxHeadLineBytes = 8192;

struct RequestHead {
  std::string method;
  std::string target;  // origin form: an absolute-form target is cut to its path and query
  std::string version;
  std::vector<std::pair<std::string, std::string>> fields;

  // The first field of that name (any case); nullptr without one.
  const std::string* Find(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }
  // The field's value, empty without the field.
  std::string Value(std::string_view name) const;
};

// Where the head ends in what a connection sent (just after its empty line);
// npos when no end lies within the bytes a head may take.
size_t HeadEnd(std::string_view input);

// The status that refuses a connection's input whose head has no end within
// its bytes: 414 while the request line has not even ended, else 400.
int OverlongHeadStatus(std::string_view input);

// Reads a whole head (its empty line included): 0, or the status that refuses
// it (414 for an overlong request line, 400 for a line that cannot be read).
// The framing rules (CheckHead) are checked apart.
int ParseRequestHead(std::string_view head, RequestHead& out);

// The origin form of a request target: "http://host/path?q" is served as
// "/path?q" (RFC 9112 3.2.2), an absolute target with no path as "/".
std::string OriginForm(std::string_view target);

}  // namespace web
