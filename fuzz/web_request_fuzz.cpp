// The parts of an HTTP request our layer reads itself: the target split into
// document and query, percent-decoding, the query's values, the Basic-authentication header, the
// name checks of uploads, and the site named by Origin, Referer and
// Sec-Fetch-Site. Input: target, a NUL, then the header value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "web/config_site.h"
#include "web/engine/request_parse.h"
#include "web/hmi_text.h"
#include "web/html_escape.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view target = input.substr(0, nul);
  const std::string_view header =
      nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  std::string path, query;
  web::SplitTarget(target, path, query);
  const std::string document = web::PercentDecode(path);
  if (document.size() > path.size()) __builtin_trap();
  if (!document.empty() && web::UploadableName(std::string_view(document).substr(1))) {
    const std::string_view name = std::string_view(document).substr(1);
    if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos ||
        name.find('\\') != std::string_view::npos || name == "..")
      __builtin_trap();
  }
  // Decoding and the code page both only shrink a text.
  if (web::QueryValue(query).size() > query.size()) __builtin_trap();
  (void)web::ParseBasicAuthorization(header);
  // The header value as Origin and as Referer, against the target as Host: a
  // site is always its own.
  (void)web::FromAnotherSite(target, header, "", "");
  (void)web::FromAnotherSite(target, "", header, "");
  // The header value as Sec-Fetch-Site: only the two values of this site's
  // own requests let a change through.
  if (!web::FromAnotherSite(target, "", "", header) && !header.empty() && header != "same-origin" &&
      header != "none")
    __builtin_trap();
  if (web::FromAnotherSite(header, "http://" + std::string(header), "", "")) {
    const bool plain_host = header.find_first_of("/?#@") == std::string_view::npos &&
                            !header.empty() && header.find(':') == header.rfind(':');
    if (plain_host) __builtin_trap();
  }
  const std::string escaped = web::HtmlEscape(input);
  if (escaped.find('<') != std::string::npos || escaped.find('\0') != std::string::npos)
    __builtin_trap();
  return 0;
}
