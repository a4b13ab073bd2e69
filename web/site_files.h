#pragma once

#include <string>
#include <string_view>

#include "web/engine/file_cache.h"
#include "web/engine/http_types.h"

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

// A file's bytes as lines (ended by CR LF, CR or LF) joined again with one
// line feed after each.
std::string JoinedLines(std::string_view bytes);
inline constexpr TextForm kFileLines{"lines", &JoinedLines};

// Puts the text of the file at path in a form into the reply as its body,
// shared with every reply of the file while it is unchanged: status 404 and
// no body when the file cannot be read or its text is empty. A file too
// large to keep a copy of goes as it is (then a range of it may be sent).
// Returns what went.
FileText PutFileText(const std::string& path, const TextForm& form, WebReply& reply);

// Whether part occurs in text.
bool Contains(std::string_view text, std::string_view part);

// The number after key= in a query, up to the next "&"; fallback when the key
// is missing or its text is no 32-bit integer.
int QueryNumber(std::string_view query, std::string_view key, int fallback);

}  // namespace web
