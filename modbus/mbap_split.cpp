/*
 * Cuts a byte stream into whole MBAP frames, with state carried across Feed calls. Feed hands each
 * remaining stretch of a piece to one of three steps: drop the rest of a skipped frame, fill a
 * 6-byte header, or fill the body until the length field's count is reached.
 */
#include "modbus/mbap_split.h"

#include <algorithm>

#include "modbus/mbap.h"

namespace modbus {

namespace {

// High byte first: 0x00 0x06 gives 6.
size_t LengthField(Bytes header) {
  return static_cast<size_t>(header[kMbapLengthHighAt]) << 8 | header[kMbapLengthLowAt];
}

}  // namespace

size_t MbapFrameLength(Bytes bytes) {
  return bytes.size() < kMbapHeaderSize ? 0 : kMbapHeaderSize + LengthField(bytes);
}

std::vector<std::vector<uint8_t>> MbapFrameSplitter::Feed(Bytes piece) {
  std::vector<std::vector<uint8_t>> frames;
  size_t at = 0;
  // Each step consumes at least one byte, so the loop ends; a whole header always leaves a body
  // byte to take, as lengths below 2 are skipped.
  while (at < piece.size()) {
    const Bytes rest = piece.subspan(at);
    if (skip_left_ > 0) {
      at += SkipPart(rest);
    } else if (partial_.size() < kMbapHeaderSize) {
      at += FillHeader(rest);
    } else {
      at += FillBody(rest, frames);
    }
  }
  return frames;
}

size_t MbapFrameSplitter::SkipPart(Bytes rest) {
  const size_t n = std::min(skip_left_, rest.size());
  skip_left_ -= n;
  return n;
}

// Once the header is whole, a frame that cannot be a request is skipped.
size_t MbapFrameSplitter::FillHeader(Bytes rest) {
  const size_t n = std::min(kMbapHeaderSize - partial_.size(), rest.size());
  partial_.insert(partial_.end(), rest.begin(), rest.begin() + static_cast<ptrdiff_t>(n));
  if (partial_.size() < kMbapHeaderSize) return n;
  const size_t length = LengthField(partial_);
  // A length of 255 gives 261 bytes, past 260, so its 255 body bytes are skipped.
  if (length < kMbapMinLength || kMbapHeaderSize + length > kMbapMaxFrame) {
    ++skipped_;
    skip_left_ = length;
    partial_.clear();
  }
  return n;
}

size_t MbapFrameSplitter::FillBody(Bytes rest, std::vector<std::vector<uint8_t>>& frames) {
  const size_t n = std::min(MbapFrameLength(partial_) - partial_.size(), rest.size());
  partial_.insert(partial_.end(), rest.begin(), rest.begin() + static_cast<ptrdiff_t>(n));
  if (partial_.size() == MbapFrameLength(partial_)) {
    // Cleared after the move so the next header starts from an empty buffer.
    frames.push_back(std::move(partial_));
    partial_.clear();
  }
  return n;
}

}  // namespace modbus
