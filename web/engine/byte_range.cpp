/*
 * Reads Range header values. RangeReadable checks only the syntax of every comma-separated range.
 * SingleByteRange resolves a lone range against the document size. TakeSingleRange applies that
 * range to a whole-file reply, either through the file offsets or by trimming the text. It then
 * sets status 206 and returns the Content-Range value.
 */
#include "web/engine/byte_range.h"

#include <charconv>

#include "web/engine/header_text.h"
#include "web/engine/http_constants.h"

namespace web {

namespace {

constexpr std::string_view kBytesUnit = "bytes=";

// A whole run of decimal digits (no sign, no blank); nullopt otherwise or on
// overflow.
std::optional<size_t> Number(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  size_t value = 0;
  // from_chars rejects a sign or a leading blank and reports overflow as an error, so both give
  // nullopt.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// One range of a Range value, as its text is: "first-last", "first-" or
// "-suffix".
bool OneRangeReadable(std::string_view range) {
  const size_t dash = range.find('-');
  if (dash == std::string_view::npos) return false;
  const std::string_view first_text = range.substr(0, dash);
  const std::string_view last_text = range.substr(dash + 1);
  // A suffix form needs digits after the dash, so "-" alone is unreadable.
  if (first_text.empty()) return Number(last_text).has_value();
  const auto first = Number(first_text);
  if (!first || last_text.empty()) return first.has_value();
  const auto last = Number(last_text);
  // "5-3" is unreadable, while "3-5" and "5-5" are readable.
  return last && *first <= *last;
}

}  // namespace

bool RangeReadable(std::string_view value) {
  if (!StartsWithNoCase(value, kBytesUnit)) return false;
  std::string_view ranges = value.substr(kBytesUnit.size());
  for (;;) {
    const size_t comma = ranges.find(',');
    // Each part is trimmed. An empty part, as after a trailing comma, has no dash and fails the
    // whole value.
    if (!OneRangeReadable(TrimBlanks(ranges.substr(0, comma)))) return false;
    if (comma == std::string_view::npos) return true;
    ranges.remove_prefix(comma + 1);
  }
}

std::optional<ByteRange> SingleByteRange(std::string_view header, size_t size) {
  header = TrimBlanks(header);
  // A document of zero bytes always goes whole.
  if (size == 0 || !StartsWithNoCase(header, kBytesUnit)) return std::nullopt;
  const std::string_view bounds = TrimBlanks(header.substr(kBytesUnit.size()));
  const size_t dash = bounds.find('-');
  if (dash == std::string_view::npos || bounds.find(',') != std::string_view::npos)
    return std::nullopt;
  const std::string_view first_text = bounds.substr(0, dash);
  const std::string_view last_text = bounds.substr(dash + 1);
  if (first_text.empty()) {
    // The last n bytes.
    const auto suffix = Number(last_text);
    if (!suffix || *suffix == 0) return std::nullopt;
    // A suffix longer than the document is clipped: for 100 bytes, "-500" gives first 0 and length
    // 100, and "-10" gives first 90 and length 10.
    const size_t length = *suffix < size ? *suffix : size;
    return ByteRange{size - length, length};
  }
  const auto first = Number(first_text);
  // A first byte at or past the end cannot be satisfied, so the document goes whole.
  if (!first || *first >= size) return std::nullopt;
  size_t last = size - 1;
  if (!last_text.empty()) {
    const auto asked = Number(last_text);
    if (!asked || *asked < *first) return std::nullopt;
    // The last byte is clipped to the end: for 100 bytes, "10-500" gives first 10 and length 90.
    if (*asked < last) last = *asked;
  }
  return ByteRange{*first, last - *first + 1};
}

std::string TakeSingleRange(std::string_view range_header, bool if_range, WebReply& reply) {
  // Only a whole-file 200 reply is cut, and never when If-Range came with the request.
  if (!reply.whole_file || reply.status != kStatusOk || range_header.empty() || if_range) return {};
  const size_t size = reply.file_body ? reply.file_body->Size() : reply.text.size();
  const auto range = SingleByteRange(range_header, size);
  if (!range) return {};
  if (reply.file_body) {
    reply.file_from = range->first;
    reply.file_size = range->length;
  } else {
    // Dropping the leading bytes and then truncating leaves exactly the range.
    reply.text.erase(0, range->first);
    reply.text.resize(range->length);
  }
  reply.status = kStatusPartial;
  // For 100 bytes and the range 10+90, this gives "bytes 10-99/100".
  return "bytes " + std::to_string(range->first) + "-" +
         std::to_string(range->first + range->length - 1) + "/" + std::to_string(size);
}

}  // namespace web
