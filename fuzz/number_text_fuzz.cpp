// Number texts: parsing never fails hard, and every parsed finite number
// formats and parses back to a number within 15 significant digits.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/number_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = platform::ParseNumber(text);
  platform::ParseInteger(text);
  if (!value || !std::isfinite(*value)) return 0;
  const auto back = platform::ParseNumber(platform::FormatNumber(*value));
  if (!back) std::abort();
  const double tolerance = std::fabs(*value) * 1e-14;
  if (std::fabs(*back - *value) > tolerance) std::abort();
  return 0;
}
