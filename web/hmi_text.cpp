/*
 * Converts texts between Windows-1251 and UTF-8 at the HMI's edge, and builds the escaped forms
 * values take in JSON and in script attributes. Cp1251ToUtf8 maps high bytes through the code
 * page's table. IsUtf8 decides whether a decoded query value is UTF-8, which QueryValue uses to
 * choose between converting it to Windows-1251 and keeping its bytes. JsonNumberOrString relies on
 * IsJsonNumber's strict grammar, so only texts a JSON parser accepts as numbers go out bare.
 */
#include "web/hmi_text.h"

#include <algorithm>
#include <cstdio>

#include "core/json_text.h"
#include "platform/cp1251.h"
#include "platform/number_text.h"
#include "web/engine/request_parse.h"

namespace web {

namespace {

constexpr unsigned char kFirstHighByte = 0x80;
// This byte is handled apart from the table: it is written as the code point of the same value.
constexpr unsigned char kUnassignedByte = 0x98;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Digits from pos on; returns how many.
size_t Digits(std::string_view t, size_t pos) {
  size_t n = 0;
  while (pos + n < t.size() && IsDigit(t[pos + n])) ++n;
  return n;
}

}  // namespace

std::string Cp1251ToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < kFirstHighByte) {
      out.push_back(c);
    } else if (b == kUnassignedByte) {
      platform::AppendUtf8(kUnassignedByte, out);
    } else {
      // Subtracting 0x80 indexes the table's entries for the bytes 0x80 to 0xFF.
      platform::AppendUtf8(platform::cp1251_detail::kHighHalf[b - kFirstHighByte], out);
    }
  }
  return out;
}

bool IsUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    char32_t cp = 0;
    char32_t least = 0;
    if (b0 < 0x80) {
      ++i;
      continue;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      extra = 1, cp = b0 & 0x1Fu, least = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      extra = 2, cp = b0 & 0x0Fu, least = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      extra = 3, cp = b0 & 0x07u, least = 0x10000;
    } else {
      return false;
    }
    // The lead byte needs extra bytes after it: a two-byte lead as the last byte leaves size - i
    // == 1, which is refused.
    if (text.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0u) != 0x80u) return false;
      cp = (cp << 6) | (b & 0x3Fu);
    }
    // The least value catches overlong forms (E0 80 80 decodes to 0, below 0x800), and the upper
    // bound catches F4 90 80 80, which decodes to 0x110000.
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

std::string CutDecimals(std::string_view value, size_t n) {
  size_t sep = value.find('.');
  if (sep == std::string_view::npos) sep = value.find(',');
  if (sep == std::string_view::npos) return std::string(value);
  // A number in exponent form loses decimals of its mantissa only: its
  // exponent is its magnitude ("3.5E38" is not "3.5E").
  const size_t exponent = value.find_first_of("eE", sep + 1);
  // The exponent is kept only when the whole text parses as a number. For "1.2345E-5" with n = 2:
  // sep is 1 and the exponent is at 6, so min(6, 4) keeps "1.23" and "E-5" follows.
  if (exponent != std::string_view::npos && platform::ParseNumber(value))
    return std::string(value.substr(0, std::min(exponent, sep + 1 + n))) +
           std::string(value.substr(exponent));
  // substr clamps a cut past the end. With n = 0 the separator stays, so "3.7" gives "3.".
  return std::string(value.substr(0, sep + 1 + n));
}

std::string JsonString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  out += core::JsonEscaped(text);
  out += '"';
  return out;
}

bool IsJsonNumber(std::string_view t) {
  size_t pos = 0;
  if (pos < t.size() && t[pos] == '-') ++pos;
  const size_t whole = Digits(t, pos);
  // An empty text or a lone "-" has no digits, and a leading zero before further digits ("01") is
  // refused.
  if (whole == 0 || (whole > 1 && t[pos] == '0')) return false;
  pos += whole;
  if (pos < t.size() && t[pos] == '.') {
    const size_t frac = Digits(t, pos + 1);
    if (frac == 0) return false;
    pos += 1 + frac;
  }
  if (pos < t.size() && (t[pos] == 'e' || t[pos] == 'E')) {
    ++pos;
    if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) ++pos;
    const size_t exp = Digits(t, pos);
    if (exp == 0) return false;
    pos += exp;
  }
  // Anything left over ("12 " or "1e5x") makes the text no number.
  return pos == t.size();
}

std::string JsonNumberOrString(std::string_view text) {
  return IsJsonNumber(text) ? std::string(text) : JsonString(text);
}

std::string JsInAttribute(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass unchanged. Quotes, backslash, "<", ">" and "&" all fall to the
    // escape, so '"' becomes \x22.
    const bool plain = b >= kFirstHighByte || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       IsDigit(c) || c == ' ' || c == '_' || c == '.' || c == '-' || c == ',' ||
                       c == ':' || c == '/';
    if (plain) {
      out.push_back(c);
    } else {
      // "\xHH" and its terminator take five bytes.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(b));
      out += buf;
    }
  }
  return out;
}

std::string QueryValue(std::string_view raw) {
  // Decoding comes first, so percent-encoded UTF-8 sequences are checked as the bytes they stand
  // for.
  std::string text = PercentDecode(raw);
  return IsUtf8(text) ? platform::Utf8ToCp1251(text) : text;
}

}  // namespace web
