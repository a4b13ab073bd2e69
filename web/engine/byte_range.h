#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "web/engine/http_types.h"

// The Range rule of our servers: a reply is never larger than the document
// it answers. A file sent as it is may be sent as one range of its bytes;
// every other request gets the whole document.

namespace web {

struct ByteRange {
  size_t first = 0;
  size_t length = 0;
};

// The one range of a document of `size` bytes that a Range header value asks
// for, clipped to the document; nullopt when the document goes whole: no
// header, another unit, several ranges, a malformed or unsatisfiable one.
std::optional<ByteRange> SingleByteRange(std::string_view header, size_t size);

// Whether a Range value can be read as byte ranges at all ("bytes=" and
// ranges first-last, first- or -suffix, first not past last; the unit in any
// case, as every token of HTTP): one that cannot
// is answered 416; a readable one may still go whole (SingleByteRange).
bool RangeReadable(std::string_view value);

// Cuts a reply that is a whole file as it is down to the one range a Range
// header asks for (status 206), unless If-Range came with it: the
// Content-Range value, or empty when the reply goes whole.
std::string TakeSingleRange(std::string_view range_header, bool if_range, WebReply& reply);

}  // namespace web
