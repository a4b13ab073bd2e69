// Decodes every group of an arbitrary device file from arbitrary register
// values and answer lengths: no table is read or written out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "polling/device_file.h"
#include "polling/device_tables.h"
#include "polling/reg_decode.h"

using polling::DecodeRegGroup;
using polling::ModBus_dev;
using polling::ModBusDevCount;
using polling::ReadModbusCfgText;
using polling::RegImage;

namespace {
constexpr size_t kImageBytes = 2 * 128 + 1;  // 128 words and the answer length
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kImageBytes) return 0;
  for (size_t p = 1; p <= 128; ++p) RegImage[p] = data[2 * p - 2] * 256 + data[2 * p - 1];
  const int32_t carried = data[kImageBytes - 1];
  ReadModbusCfgText(
      std::string(reinterpret_cast<const char*>(data) + kImageBytes, size - kImageBytes));
  for (int32_t d = 0; d <= ModBusDevCount + 1; ++d) {
    const int32_t groups = d >= 1 && d <= ModBusDevCount ? ModBus_dev[d].GroupCount : 1;
    for (int32_t g = 0; g <= groups + 1; ++g) {
      try {
        DecodeRegGroup(d, g, false, carried);
        DecodeRegGroup(d, g, true, carried);
      } catch (...) {
        // A value beyond the number range fails the hand-over, as designed.
      }
    }
  }
  return 0;
}
