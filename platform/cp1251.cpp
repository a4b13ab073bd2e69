/*
 * Converts text between Windows-1251 bytes and UTF-8 at run time, using the same table and UTF-8
 * decoder that the _w literals use at compile time. One direction maps each byte through the
 * high-half table and encodes it with AppendUtf8; the other decodes one code point at a time and
 * looks up its byte.
 */
#include "platform/cp1251.h"

namespace platform {

void AppendUtf8(char32_t code_point, std::string& out) {
  const char32_t cp = code_point;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // Two bytes carry 11 bits: 0x416 gives 0xC0|0x10 = 0xD0, then 0x80|0x16 = 0x96.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string Cp1251ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    const char32_t cp = b < 0x80 ? b : cp1251_detail::kHighHalf[b - 0x80];
    // The unused byte is 0 in the table and becomes U+FFFD, not a NUL.
    AppendUtf8(cp == 0 ? 0xFFFD : cp, out);
  }
  return out;
}

std::string Utf8ToCp1251(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    // NextCodePoint always advances i by at least one byte, so the loop ends.
    const int b = cp1251_detail::ByteOf(cp1251_detail::NextCodePoint(utf8, i));
    out.push_back(b < 0 ? '?' : static_cast<char>(b));
  }
  return out;
}

}  // namespace platform
