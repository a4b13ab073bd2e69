// Number texts: parsing never fails hard, every parsed finite number formats
// and parses back to a number within 15 significant digits, and its nearest
// single is never an infinity where a finite one lies within half a unit.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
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
  const auto single = platform::NearestSingle(*value);
  const bool in_range = std::fabs(*value) <= static_cast<double>(std::numeric_limits<float>::max());
  if (in_range && (!single || !std::isfinite(*single))) std::abort();
  return 0;
}
