// Reads arbitrary text as a relay parameter file; checks the limits the
// polling thread relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "polling/relay_params.h"

using polling::kMaxRelayParams;
using polling::ParseRelayParams;
using polling::TSepamParam;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto params = ParseRelayParams(text);
  if (params.size() > static_cast<size_t>(kMaxRelayParams)) std::abort();
  for (const TSepamParam& p : params)
    if (p.Key.empty() || p.Value.empty() || p.Key.size() > size || p.Value.size() > size)
      std::abort();
  return 0;
}
