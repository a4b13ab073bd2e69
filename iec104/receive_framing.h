#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "iec104/apdu_queue.h"

namespace iec104 {

enum class FramingResult { Ok, Malformed };

// Cuts the carried bytes and a received block into APDUs appended to queue.
// An incomplete frame at the end is carried to the next block. A frame that
// does not begin with the start byte is skipped by its length octet and ends
// the block; a full queue drops the frame and the rest of the block. An APDU
// whose length octet makes it shorter than its control field or longer than
// its buffer is malformed: nothing after it is framed and nothing is carried.
FramingResult FrameReceivedBlock(std::vector<uint8_t>& carry, std::span<const uint8_t> block,
                                 TBufferAPDU& queue);

}  // namespace iec104
