#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Texts of the service (logs, project file, configuration pages) are single-byte
// Windows-1251. Source files are UTF-8: write the texts readably and convert
// them at compile time with the _w suffix, so the bytes on disk match exactly.
//   WriteLog("Полный запуск "_w ...)

namespace platform {

namespace cp1251_detail {

// Unicode code points of the bytes 0x80..0xFF; 0 marks the one unused byte (0x98).
inline constexpr std::array<char16_t, 128> kHighHalf = {
#include "platform/cp1251_table.inc"
};

// Byte for a code point, or -1 when Windows-1251 has none.
constexpr int ByteOf(char32_t cp) {
  if (cp < 0x80) return static_cast<int>(cp);
  for (size_t i = 0; i < kHighHalf.size(); ++i)
    if (kHighHalf[i] != 0 && kHighHalf[i] == cp) return static_cast<int>(0x80 + i);
  return -1;
}

// Decodes one UTF-8 sequence at s[i]; advances i. Invalid input gives U+FFFD.
constexpr char32_t NextCodePoint(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i++]);
  if (b0 < 0x80) return b0;
  int extra = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : b0 >= 0xC0 ? 1 : -1;
  if (extra < 0) return 0xFFFD;
  char32_t cp = b0 & (0x3F >> extra);
  for (; extra > 0; --extra) {
    if (i >= s.size()) return 0xFFFD;
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b & 0x3F);
    ++i;
  }
  return cp;
}

template <size_t N>
struct Utf8Literal {
  char text[N]{};
  consteval Utf8Literal(const char (&s)[N]) {  // NOLINT: implicit on purpose
    for (size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

template <Utf8Literal S>
consteval size_t EncodedLength() {
  size_t len = 0;
  const auto v = S.view();
  for (size_t i = 0; i < v.size();) {
    const char32_t cp = NextCodePoint(v, i);
    if (ByteOf(cp) < 0) throw "text has a character that Windows-1251 cannot hold";
    ++len;
  }
  return len;
}

template <Utf8Literal S>
struct Encoded {
  static constexpr size_t kLength = EncodedLength<S>();
  static constexpr std::array<char, kLength + 1> kBytes = [] {
    std::array<char, kLength + 1> out{};
    const auto v = S.view();
    size_t o = 0;
    for (size_t i = 0; i < v.size();) out[o++] = static_cast<char>(ByteOf(NextCodePoint(v, i)));
    return out;
  }();
};

}  // namespace cp1251_detail

// Appends the UTF-8 form of a code point of the Basic Multilingual Plane (all
// that Windows-1251 maps to) to out.
void AppendUtf8(char32_t code_point, std::string& out);

// Runtime conversions for the edges (the HMI speaks UTF-8).
std::string Cp1251ToUtf8(std::string_view bytes);
// Characters that Windows-1251 cannot hold become '?'.
std::string Utf8ToCp1251(std::string_view utf8);

namespace literals {
// The Windows-1251 bytes of a UTF-8 literal, converted at compile time.
template <cp1251_detail::Utf8Literal S>
std::string operator""_w() {
  using E = cp1251_detail::Encoded<S>;
  return std::string(E::kBytes.data(), E::kLength);
}
}  // namespace literals

}  // namespace platform

using namespace platform::literals;  // NOLINT: the _w suffix is used everywhere
