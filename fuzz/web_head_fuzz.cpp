// The head rules and the chunk framing of our HTTP servers, on any bytes:
// a head is taken only when it ends where its empty line ends, and the
// chunk framing reaches the same verdict however the body is cut into reads.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "web/chunk_framing.h"
#include "web/head_rules.h"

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
  return 0;
}
