// The rules our HTTP layer applies to what a peer sends with a request: the
// Range header against a document, and the file of an upload form. Input:
// the Range or Content-Type header value, a NUL, then the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "web/engine/byte_range.h"
#include "web/form_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view header = input.substr(0, nul);
  const std::string_view body =
      nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  // No range reaches outside the document.
  if (const auto r = web::SingleByteRange(header, body.size())) {
    if (r->length == 0 || r->first + r->length > body.size()) __builtin_trap();
  }
  std::string_view file;
  std::string reason;
  if (web::FormFileBytes(body, header, file, reason)) {
    // The file is a view into the body itself.
    if (file.data() < body.data() || file.data() + file.size() > body.data() + body.size())
      __builtin_trap();
  } else if (reason.empty()) {
    __builtin_trap();
  }
  return 0;
}
