#include "web/engine/head_rules.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include "web/engine/header_text.h"
#include "web/engine/http_constants.h"

namespace web {

namespace {

constexpr std::string_view kHeadLineEnd = "\r\n";
// The one version whose requests may come without a Host.
constexpr std::string_view kVersionWithoutHost = " HTTP/1.0";
constexpr char kHorizontalTab = '\t';
constexpr char kDelete = '\x7f';

// The methods the two sites answer, spelled as they spell them; every other
// one (PRI, CONNECT, TRACE, a served one in another case) is refused from
// its request line.
constexpr std::array<std::string_view, 7> kServedMethods = {"GET",    "HEAD",    "POST", "PUT",
                                                            "DELETE", "OPTIONS", "PATCH"};

// A NUL or another control byte in a value: some readers end the value there,
// others keep it, others drop the line.
bool HasControlByte(std::string_view value) {
  return std::any_of(value.begin(), value.end(), [](char c) {
    return (static_cast<unsigned char>(c) < ' ' && c != kHorizontalTab) || c == kDelete;
  });
}

// A line of the head without its CR LF; nullopt when the head has no
// further line ended by CR LF, or a line holds a CR or LF of its own.
std::optional<std::string_view> NextLine(std::string_view& rest) {
  const size_t end = rest.find(kHeadLineEnd);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end + kHeadLineEnd.size());
  if (line.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  return line;
}

// What the header lines say of the body, gathered line by line.
struct Gathered {
  int status = 0;
  int lengths = 0;
  uint64_t length = 0;
  int codings = 0;
  bool chunked = false;
  int hosts = 0;
};

void Refuse(Gathered& g, int status) {
  if (g.status == 0) g.status = status;
}

void TakeLength(std::string_view value, Gathered& g) {
  uint64_t length = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
  const bool digits = !value.empty() && std::all_of(value.begin(), value.end(),
                                                    [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) return Refuse(g, kStatusBadRequest);
  // Digits only, yet too many for any length: a body larger than anything
  // the sites take.
  if (error == std::errc::result_out_of_range) return Refuse(g, kStatusTooLarge);
  if (g.lengths++ > 0 && length != g.length) return Refuse(g, kStatusBadRequest);
  g.length = length;
}

void TakeField(std::string_view line, Gathered& g) {
  const size_t colon = line.find(':');
  // A folded line, a name with a blank before its colon, or no name at all
  // is read differently by different readers.
  if (colon == std::string_view::npos || !IsToken(line.substr(0, colon)))
    return Refuse(g, kStatusBadRequest);
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = TrimBlanks(line.substr(colon + 1));
  if (HasControlByte(value)) return Refuse(g, kStatusBadRequest);
  // Two Hosts could send the request to two sites, one to each reader.
  if (EqualsNoCase(name, kHostHeader) && ++g.hosts > 1) return Refuse(g, kStatusBadRequest);
  if (EqualsNoCase(name, kContentLengthHeader)) return TakeLength(value, g);
  if (EqualsNoCase(name, kTransferEncodingHeader)) {
    g.chunked = ++g.codings == 1 && EqualsNoCase(value, "chunked");
    if (!g.chunked) Refuse(g, kStatusBadRequest);
    return;
  }
  if (EqualsNoCase(name, kContentEncodingHeader) && !EqualsNoCase(value, "identity"))
    Refuse(g, kStatusUnsupportedType);
}

bool ServedMethod(std::string_view request_line) {
  const std::string_view method = request_line.substr(0, request_line.find(' '));
  return std::find(kServedMethods.begin(), kServedMethods.end(), method) != kServedMethods.end();
}

}  // namespace

HeadCheck CheckHead(std::string_view head) {
  HeadCheck check;
  std::string_view rest = head;
  const auto request_line = NextLine(rest);
  if (!request_line) return {kStatusBadRequest, {}};
  if (!ServedMethod(*request_line)) return {kStatusNotImplemented, {}};
  Gathered g;
  for (;;) {
    const auto line = NextLine(rest);
    if (!line) return {kStatusBadRequest, {}};
    if (line->empty()) break;
    TakeField(*line, g);
  }
  // Both a length and chunks: two readers could split the body differently.
  if (!rest.empty() || (g.chunked && g.lengths > 0)) g.status = kStatusBadRequest;
  // Without a Host, each reader would choose the site on its own.
  if (g.hosts == 0 && !request_line->ends_with(kVersionWithoutHost)) Refuse(g, kStatusBadRequest);
  check.status = g.status;
  if (g.chunked)
    check.framing.kind = BodyFraming::Kind::kChunked;
  else if (g.lengths > 0)
    check.framing = {BodyFraming::Kind::kLength, g.length};
  return check;
}

}  // namespace web
