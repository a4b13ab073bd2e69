/*
 * Joins the bytes carried from the last read with a new block and cuts the window into APDUs by
 * start byte and length octet. Complete frames are queued and a trailing partial frame is carried;
 * on Malformed the carry stays empty.
 */
#include "iec104/receive_framing.h"

namespace iec104 {

namespace {
constexpr size_t kFrameHeader = 2;  // start byte and length octet
}

FramingResult FrameReceivedBlock(std::vector<uint8_t>& carry, std::span<const uint8_t> block,
                                 TBufferAPDU& queue) {
  // The window is sized to what arrived, however much one read brought.
  std::vector<uint8_t> window;
  window.reserve(carry.size() + block.size());
  window.insert(window.end(), carry.begin(), carry.end());
  window.insert(window.end(), block.begin(), block.end());
  carry.clear();
  size_t pos = 0;
  bool stop = false;
  while (pos < window.size() && !stop) {
    if (window[pos] != kStartByte) stop = true;
    size_t frame_len = kFrameHeader;
    if (pos + 1 < window.size()) {
      const uint8_t length_octet = window[pos + 1];
      if (!stop && (length_octet < kMinLengthOctet || length_octet > kMaxLengthOctet))
        return FramingResult::Malformed;
      frame_len += length_octet;
    }
    // A frame needs 2 bytes plus its length octet: a length octet of 10 at pos 6 in a 10-byte
    // window needs 12 bytes but finds 4, so those 4 are carried.
    if (window.size() - pos < frame_len) {
      carry.assign(window.begin() + static_cast<std::ptrdiff_t>(pos), window.end());
      return FramingResult::Ok;
    }
    if (!stop) {
      if (queue.IsFull()) {
        stop = true;
      } else {
        queue.Add(T104APDU::CreateFromBytes(window, pos, frame_len));
      }
    }
    pos += frame_len;
  }
  return FramingResult::Ok;
}

}  // namespace iec104
