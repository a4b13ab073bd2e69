// The head rules, the request head reader and the chunk framing of our HTTP
// servers, on any bytes: a head is taken only when it ends where its empty
// line ends, with a method the sites serve, spelled as they spell it, one
// Host (none only in HTTP/1.0) and no control byte in its header lines; a
// head that is read names a method and a version the servers speak; and the
// chunk framing reaches the same verdict, and the same data, however the
// body is cut into reads.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "web/engine/byte_range.h"
#include "web/engine/chunk_framing.h"
#include "web/engine/head_rules.h"
#include "web/engine/request_head.h"

namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::array<std::string_view, 7> kServed = {"GET",    "HEAD",    "POST", "PUT",
                                                     "DELETE", "OPTIONS", "PATCH"};

bool IsControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte < 0x20 && c != '\t') || byte == 0x7f;
}

bool IsHost(std::string_view line) {
  constexpr std::string_view kName = "host:";
  if (line.size() < kName.size()) return false;
  for (size_t i = 0; i < kName.size(); ++i)
    if ((line[i] | 0x20) != kName[i]) return false;
  return true;
}

// Read again here, apart from the rules: a head that was taken, which ends
// in CR LF CR LF with every line ended by CR LF.
bool TakenHeadKeepsTheRules(std::string_view head) {
  const size_t request_end = head.find(kLineEnd);
  const std::string_view request_line = head.substr(0, request_end);
  const std::string_view method = request_line.substr(0, request_line.find(' '));
  if (std::find(kServed.begin(), kServed.end(), method) == kServed.end()) return false;
  std::string_view fields = head.substr(request_end + kLineEnd.size());
  fields.remove_suffix(kLineEnd.size());  // the empty line
  int hosts = 0;
  while (!fields.empty()) {
    const size_t end = fields.find(kLineEnd);
    const std::string_view line = fields.substr(0, end);
    if (std::any_of(line.begin(), line.end(), IsControl)) return false;
    hosts += IsHost(line) ? 1 : 0;
    fields.remove_prefix(end + kLineEnd.size());
  }
  return hosts == 1 || (hosts == 0 && request_line.ends_with(" HTTP/1.0"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const web::HeadCheck check = web::CheckHead(input);
  if (check.status == 0 && !input.ends_with("\r\n\r\n")) __builtin_trap();
  if (check.status == 0 && input.find('\n') != input.find("\r\n") + 1) __builtin_trap();
  if (check.status == 0 && !TakenHeadKeepsTheRules(input)) __builtin_trap();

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

  web::RequestHead head;
  if (web::ParseRequestHead(input, head) == 0 &&
      (head.method.empty() || head.target.empty() || !head.version.starts_with("HTTP/1.")))
    __builtin_trap();
  const size_t end = web::HeadEnd(input);
  if (end != std::string_view::npos && (end > input.size() || end > web::kMaxHeadBytes))
    __builtin_trap();
  (void)web::RangeReadable(input);
  return 0;
}
