#pragma once

#include <string>
#include <string_view>

// File and query rules both sites share.

namespace web {

// A value of exactly this marks a text that is no number.
inline constexpr double kNoNumberMark = -123456;
// The months a date asked for in a query may name.
inline constexpr int kMonths = 12;

// Whether a request's path has a ".." segment between the given separators.
bool HasDotDotSegment(std::string_view document, std::string_view separators);

// The path of a file named by a request inside a site folder, or empty when
// the name holds a NUL or a ".." segment, the file is missing, or its real
// path leads outside the folder (a symbolic link). separators: the characters
// that split the name into segments.
std::string FileInsideFolder(const std::string& folder, std::string_view relative,
                             std::string_view separators);

// A file read as lines and joined again with one line feed after each; throws
// std::runtime_error when it cannot be read.
std::string FileAsText(const std::string& path);

// Whether part occurs in text.
bool Contains(std::string_view text, std::string_view part);

// The number after key= in a query, up to the next "&"; fallback when the key
// is missing or its text is no 32-bit integer.
int QueryNumber(std::string_view query, std::string_view key, int fallback);

}  // namespace web
