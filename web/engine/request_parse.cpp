/*
 * Reads the parts of a request that arrive as text: percent escapes, the target's path and query,
 * and Basic credentials through a strict base64 decoder. It also judges from Sec-Fetch-Site,
 * Origin and Referer whether a request comes from another site. FromAnotherSite compares
 * authorities only after WithPort has lower-cased each one and added port 80, so "Example.com" and
 * "example.com:80" match. Every function takes views and returns new values, and none keeps state.
 */
#include "web/engine/request_parse.h"

#include <array>
#include <cstdint>

#include "web/engine/header_text.h"

namespace web {

namespace {

constexpr int kBase64Invalid = -1;
constexpr size_t kBase64GroupChars = 4;
constexpr int kBitsPerBase64Char = 6;
constexpr int kBitsPerByte = 8;

// Gives a character's 6-bit value in the standard alphabet: 'A'..'Z' are 0 to 25, 'a'..'z' 26 to
// 51, digits 52 to 61, '+' 62 and '/' 63. Anything else, '=' included, is kBase64Invalid.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return kBase64Invalid;
}

constexpr std::string_view kDefaultHttpPort = "80";

// The values of Sec-Fetch-Site a change is taken with: a page of this very
// origin, or the user's own action (an address typed, a bookmark). Any other,
// a value no browser sends included, is another site.
constexpr std::string_view kFetchSameOrigin = "same-origin";
constexpr std::string_view kFetchByUser = "none";

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

// host:port of an authority, lower-case, with the port HTTP takes when none
// is written.
std::string WithPort(std::string_view authority) {
  // A colon marks the port only when it comes after the last ']', so "[::1]" keeps its colons and
  // becomes "[::1]:80", while "[::1]:8080" splits at its last colon.
  const size_t bracket = authority.rfind(']');
  const size_t colon = authority.rfind(':');
  const bool has_port =
      colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
  std::string host(has_port ? authority.substr(0, colon) : authority);
  std::string_view port = has_port ? authority.substr(colon + 1) : std::string_view{};
  if (port.empty()) port = kDefaultHttpPort;
  return Lower(host) + ":" + std::string(port);
}

}  // namespace

bool FromAnotherSite(std::string_view host, std::string_view origin, std::string_view referer,
                     std::string_view fetch_site) {
  // An empty Sec-Fetch-Site settles nothing, and the Origin and Referer checks decide.
  if (!fetch_site.empty() && fetch_site != kFetchSameOrigin && fetch_site != kFetchByUser)
    return true;
  const std::string_view source = !origin.empty() ? origin : referer;
  if (source.empty()) return false;
  constexpr std::string_view kSeparator = "://";
  const size_t scheme_end = source.find(kSeparator);
  // Our servers speak plain HTTP; "null" and other schemes are other sites.
  if (scheme_end == std::string_view::npos || !EqualsNoCase(source.substr(0, scheme_end), "http"))
    return true;
  std::string_view authority = source.substr(scheme_end + kSeparator.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  // A source with no authority, or a request with no Host, cannot be matched and counts as another
  // site.
  if (authority.empty() || host.empty()) return true;
  return WithPort(authority) != WithPort(host);
}

bool FromAnotherSite(const WebRequest& request) {
  return FromAnotherSite(request.host, request.origin, request.referer, request.fetch_site);
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = HexDigit(text[i + 1]);
      const int lo = HexDigit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

void SplitTarget(std::string_view target, std::string& path, std::string& query) {
  // Only the first '?' splits: "/a?b?c" gives the path "/a" and the query "b?c". With no '?', the
  // whole target is the path and the query is empty.
  const size_t q = target.find('?');
  path = std::string(target.substr(0, q));
  query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
}

std::optional<std::string> Base64Decode(std::string_view text) {
  // The length must be a multiple of four, so an unpadded tail is refused.
  if (text.size() % kBase64GroupChars != 0) return std::nullopt;
  std::string out;
  uint32_t bits = 0;
  int held = 0;
  size_t padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '=') {
      // Padding only at the end, at most two.
      if (i + 2 < text.size()) return std::nullopt;
      ++padding;
      continue;
    }
    if (padding > 0) return std::nullopt;
    const int v = Base64Value(text[i]);
    if (v == kBase64Invalid) return std::nullopt;
    // Bits gather six at a time and leave as a byte for each full eight. Four characters give 24
    // bits and three bytes; a group "xx==" gives 12 bits, which is one byte and four leftover bits
    // that are dropped.
    bits = (bits << kBitsPerBase64Char) | static_cast<uint32_t>(v);
    held += kBitsPerBase64Char;
    if (held >= kBitsPerByte) {
      held -= kBitsPerByte;
      out.push_back(static_cast<char>((bits >> held) & 0xFFu));
    }
  }
  return out;
}

std::optional<BasicCredentials> ParseBasicAuthorization(std::string_view header) {
  // The scheme is compared without case, and blanks around the encoded part are trimmed.
  const size_t blank = header.find(' ');
  if (blank == std::string_view::npos || !EqualsNoCase(header.substr(0, blank), "Basic"))
    return std::nullopt;
  std::string_view encoded = header.substr(blank + 1);
  while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
  while (!encoded.empty() && encoded.back() == ' ') encoded.remove_suffix(1);
  const auto decoded = Base64Decode(encoded);
  if (!decoded) return std::nullopt;
  // The user ends at the first colon, the password keeps any later ones, and either may be empty.
  const size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

}  // namespace web
