// Feeds arbitrary byte streams, cut into pieces, to the splitter a
// transparent channel cuts a Modbus TCP client's block with, and checks that
// only whole frames of 8 to 260 bytes come out, the same however the stream
// is cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "modbus/mbap.h"
#include "modbus/mbap_split.h"

namespace {

struct Outcome {
  std::vector<std::vector<uint8_t>> frames;
  size_t skipped = 0;
  bool inside = false;
};

Outcome Split(std::span<const uint8_t> stream, size_t piece) {
  modbus::MbapFrameSplitter splitter;
  Outcome out;
  for (size_t at = 0; at < stream.size(); at += piece) {
    const size_t n = stream.size() - at < piece ? stream.size() - at : piece;
    for (auto& frame : splitter.Feed(stream.subspan(at, n))) {
      if (frame.size() < modbus::kMbapHeaderSize + modbus::kMbapMinLength ||
          frame.size() > modbus::kMbapMaxFrame || modbus::MbapFrameLength(frame) != frame.size())
        std::abort();
      out.frames.push_back(std::move(frame));
    }
  }
  out.skipped = splitter.Skipped();
  out.inside = splitter.InsideFrame();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = (data[0] % 32) + 1;
  const std::span<const uint8_t> stream(data + 1, size - 1);
  const Outcome whole = Split(stream, stream.size() + 1);
  const Outcome pieces = Split(stream, piece);
  if (whole.frames != pieces.frames || whole.skipped != pieces.skipped ||
      whole.inside != pieces.inside)
    std::abort();
  return 0;
}
