// The head rules, the request head reader and the chunk framing of our HTTP
// servers, on any bytes: a head is taken only when it ends where its empty
// line ends, a head that is read names a method and a version the servers
// speak, and the chunk framing reaches the same verdict, and the same data,
// however the body is cut into reads.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "web/chunk_framing.h"
#include "web/head_rules.h"
#include "web/request_head.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const web::HeadCheck check = web::CheckHead(input);
  if (check.status == 0 && !input.ends_with("\r\n\r\n")) __builtin_trap();
  if (check.status == 0 && input.find('\n') != input.find("\r\n") + 1) __builtin_trap();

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
