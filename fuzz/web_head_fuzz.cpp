// The request head reader and the chunk framing of our HTTP servers, on any
// bytes. A head that the reader takes is read again here, apart from it,
// and must keep every rule: it ends where its empty line ends, every line
// by CR LF; its request line is three parts with a method a site knows,
// spelled as the sites spell it, a version we speak and a target of a form
// we take, with no control byte; at most 100 fields, none longer than a
// line may be, each a token name and a value with no control byte but a
// tab; one Host (none only in HTTP/1.0); lengths that agree, at most one
// coding, "chunked", never beside a length nor in HTTP/1.0, no body coding;
// and the framing the reader gives is the one these fields say. A head the
// reader refuses gets one of the statuses it may give. The chunk framing
// reaches the same verdict, and the same data, however the body is cut into
// reads.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/engine/byte_range.h"
#include "web/engine/chunk_framing.h"
#include "web/engine/request_head.h"

namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::array<std::string_view, 7> kKnown = {"GET",    "HEAD",    "POST", "PUT",
                                                    "DELETE", "OPTIONS", "PATCH"};
constexpr std::array<int, 6> kRefusals = {400, 413, 414, 415, 431, 501};
constexpr size_t kMostFields = 100;
constexpr size_t kLongestLine = 8192;

bool IsControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// A run of decimal digits as a number; nullopt for anything else or past
// 64 bits.
std::optional<uint64_t> Digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool IsTokenName(std::string_view name) {
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kMarks.find(c) != std::string_view::npos;
  });
}

std::string_view Trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

bool TargetOfAForm(std::string_view target, std::string_view method) {
  if (target.empty() || std::any_of(target.begin(), target.end(), IsControl)) return false;
  if (target == "*") return method == "OPTIONS";
  if (target.front() == '/') return true;
  for (const std::string_view scheme : {std::string_view("http://"), std::string_view("https://")})
    if (target.size() > scheme.size() && SameNoCase(target.substr(0, scheme.size()), scheme))
      return target[scheme.size()] != '/' && target[scheme.size()] != '?';
  return false;
}

// Every CR of the input is followed by LF, and every LF follows a CR.
bool OnlyCrLf(std::string_view input) {
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\r' && (i + 1 == input.size() || input[i + 1] != '\n')) return false;
    if (input[i] == '\n' && (i == 0 || input[i - 1] != '\r')) return false;
  }
  return true;
}

// Read again here, apart from the reader: a head it took.
bool TakenHeadKeepsTheRules(std::string_view input, const web::RequestHead& head) {
  if (!input.ends_with("\r\n\r\n") || !OnlyCrLf(input)) return false;
  const size_t request_end = input.find(kLineEnd);
  const std::string_view request_line = input.substr(0, request_end);
  if (request_line.size() > kLongestLine) return false;
  const size_t first = request_line.find(' ');
  const size_t last = request_line.rfind(' ');
  if (first == std::string_view::npos || first == last) return false;
  const std::string_view method = request_line.substr(0, first);
  const std::string_view target = request_line.substr(first + 1, last - first - 1);
  const std::string_view version = request_line.substr(last + 1);
  if (std::find(kKnown.begin(), kKnown.end(), method) == kKnown.end()) return false;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  if (!TargetOfAForm(target, method)) return false;
  if (head.method != method || head.version != version || head.target.empty()) return false;

  std::string_view rest = input.substr(request_end + kLineEnd.size());
  rest.remove_suffix(kLineEnd.size());  // the empty line
  size_t fields = 0;
  int hosts = 0;
  int codings = 0;
  std::vector<std::string_view> lengths;
  while (!rest.empty()) {
    const size_t end = rest.find(kLineEnd);
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + kLineEnd.size());
    const size_t colon = line.find(':');
    if (line.size() > kLongestLine || colon == std::string_view::npos) return false;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = Trimmed(line.substr(colon + 1));
    if (!IsTokenName(name)) return false;
    if (std::any_of(value.begin(), value.end(), [](char c) { return IsControl(c) && c != '\t'; }))
      return false;
    if (head.fields.size() <= fields || head.fields[fields].first != name ||
        head.fields[fields].second != value)
      return false;
    ++fields;
    hosts += SameNoCase(name, "host") ? 1 : 0;
    if (SameNoCase(name, "transfer-encoding") && (++codings > 1 || !SameNoCase(value, "chunked")))
      return false;
    if (SameNoCase(name, "content-encoding") && !SameNoCase(value, "identity")) return false;
    if (SameNoCase(name, "content-length")) lengths.push_back(value);
  }
  if (fields > kMostFields || fields != head.fields.size()) return false;
  if (!(hosts == 1 || (hosts == 0 && version == "HTTP/1.0"))) return false;
  if (codings > 0 && (!lengths.empty() || version == "HTTP/1.0")) return false;
  for (const std::string_view length : lengths)
    if (length != lengths.front() || !Digits(length)) return false;
  using Kind = web::BodyFraming::Kind;
  if (!head.framing_known) return false;
  if (codings > 0) return head.framing.kind == Kind::kChunked;
  if (lengths.empty()) return head.framing.kind == Kind::kNone;
  return head.framing.kind == Kind::kLength && head.framing.length == *Digits(lengths.front());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const web::RequestHead head = web::ReadRequestHead(input);
  if (head.status == 0 && !TakenHeadKeepsTheRules(input, head)) __builtin_trap();
  if (head.status != 0 &&
      std::find(kRefusals.begin(), kRefusals.end(), head.status) == kRefusals.end())
    __builtin_trap();
  // A method no site knows is refused as such, whatever else its head holds.
  if (!head.method.empty() &&
      std::find(kKnown.begin(), kKnown.end(), head.method) == kKnown.end() && head.status != 501)
    __builtin_trap();

  web::ChunkFraming whole;
  const bool whole_ok = whole.Take(input);
  web::ChunkFraming bytewise;
  bool bytewise_ok = true;
  for (const char c : input) bytewise_ok = bytewise.Take(std::string_view(&c, 1)) && bytewise_ok;
  if (whole_ok != bytewise_ok || whole.Done() != bytewise.Done()) __builtin_trap();
  // A finished body takes nothing more.
  if (whole.Done() && whole.Take("0")) __builtin_trap();

  web::ChunkFraming some;
  std::string whole_data;
  const size_t used = some.TakeSome(input, whole_data);
  web::ChunkFraming piecewise;
  std::string piece_data;
  size_t piece_used = 0;
  while (piece_used < input.size() && !piecewise.Done() && !piecewise.Broken())
    piece_used += piecewise.TakeSome(input.substr(piece_used, 1), piece_data);
  if (used != piece_used || whole_data != piece_data || some.Done() != piecewise.Done() ||
      some.Broken() != piecewise.Broken() || whole_data.size() > used)
    __builtin_trap();

  const size_t end = web::HeadEnd(input);
  if (end != std::string_view::npos && (end > input.size() || end > web::kMaxHeadBytes))
    __builtin_trap();
  (void)web::RangeReadable(input);
  return 0;
}
