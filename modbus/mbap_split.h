#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "modbus/bytes.h"

// Whole Modbus TCP frames out of a byte stream, cut at the lengths their MBAP
// headers give: for a transparent channel, which must hand a Modbus TCP
// device nothing but whole frames.

namespace modbus {

// The largest Modbus TCP frame: the 6-byte header, the unit id and a PDU of
// up to 253 bytes.
inline constexpr size_t kMbapMaxFrame = 260;
// The least a frame carries behind its header: a unit id and a function code.
inline constexpr size_t kMbapMinLength = 2;

// The length of the frame whose header begins the bytes (header included);
// 0 when they do not hold a whole header.
size_t MbapFrameLength(Bytes bytes);

// Feeds pieces of a stream and returns the frames they complete, in order.
// A frame of more than kMbapMaxFrame bytes, or with less than a unit id and a
// function code behind its header, is skipped whole by its length. Holds at
// most the beginning of one frame, however long the stream.
class MbapFrameSplitter {
 public:
  std::vector<std::vector<uint8_t>> Feed(Bytes piece);
  // Frames skipped so far.
  size_t Skipped() const { return skipped_; }
  // Whether the stream so far ends inside a frame (taken or skipped).
  bool InsideFrame() const { return !partial_.empty() || skip_left_ > 0; }

 private:
  size_t SkipPart(Bytes rest);
  size_t FillHeader(Bytes rest);
  size_t FillBody(Bytes rest, std::vector<std::vector<uint8_t>>& frames);

  std::vector<uint8_t> partial_;  // the frame in progress, its header first
  size_t skip_left_ = 0;          // bytes of a skipped frame still to come
  size_t skipped_ = 0;
};

}  // namespace modbus
