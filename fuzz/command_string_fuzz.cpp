// Splits arbitrary text as a command string of the device file and turns
// each frame into bytes; checks the limits the sender relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "polling/command_string.h"

using polling::FrameBytes;
using polling::kMaxCommandFrames;
using polling::SplitCommandFrames;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto frames = SplitCommandFrames(text);
  if (frames.size() > kMaxCommandFrames) std::abort();
  for (const auto& frame : frames) {
    if (frame.size() > size) std::abort();
    const auto bytes = FrameBytes(frame);
    if (bytes && (bytes->empty() || bytes->size() > frame.size() / 2)) std::abort();
  }
  return 0;
}
