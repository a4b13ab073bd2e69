// Cutting received blocks into APDUs: carried bytes, skipped frames, a full
// receive queue and malformed length octets.
#include <gtest/gtest.h>

#include <vector>

#include "iec104/mess_buff.h"
#include "iec104/receive_framing.h"
#include "tests/iec104/link_harness.h"
#include "tests/peers/hex.h"

namespace iec104 {
namespace {

using test_peers::FromHex;
using test_peers::ToHex;

std::vector<std::string> Queued(TBufferAPDU& q) {
  std::vector<std::string> out;
  while (const T104APDU* a = q.Next()) out.push_back(ToHex(a->View()));
  return out;
}

class FramingTest : public testing::Test {
 protected:
  void SetUp() override { CreateMessBuff(); }
  std::vector<uint8_t> carry;
  TBufferAPDU queue{20};
};

TEST_F(FramingTest, IncompleteFrameIsCarriedToTheNextBlock) {
  const std::vector<uint8_t> first = FromHex("68 04 07 00 00 00  68 04 43 00 00 00  68 0E 00");
  EXPECT_EQ(FrameReceivedBlock(carry, first, queue), FramingResult::Ok);
  EXPECT_EQ(Queued(queue), (std::vector<std::string>{"68 04 07 00 00 00", "68 04 43 00 00 00"}));
  EXPECT_EQ(ToHex(carry), "68 0E 00");
  const std::vector<uint8_t> second = FromHex("00 00 00 64 01 06 00 01 00 00 00 00 14");
  EXPECT_EQ(FrameReceivedBlock(carry, second, queue), FramingResult::Ok);
  EXPECT_EQ(Queued(queue),
            (std::vector<std::string>{"68 0E 00 00 00 00 64 01 06 00 01 00 00 00 00 14"}));
  EXPECT_TRUE(carry.empty());
}

TEST_F(FramingTest, ALoneStartByteIsCarried) {
  EXPECT_EQ(FrameReceivedBlock(carry, FromHex("68"), queue), FramingResult::Ok);
  EXPECT_EQ(ToHex(carry), "68");
  EXPECT_EQ(FrameReceivedBlock(carry, FromHex("04 07 00 00 00"), queue), FramingResult::Ok);
  EXPECT_EQ(Queued(queue), (std::vector<std::string>{"68 04 07 00 00 00"}));
}

TEST_F(FramingTest, AFrameWithoutStartByteIsSkippedAndEndsTheBlock) {
  const std::vector<uint8_t> block = FromHex("05 04 07 00 00 00  68 04 07 00 00 00");
  EXPECT_EQ(FrameReceivedBlock(carry, block, queue), FramingResult::Ok);
  EXPECT_TRUE(Queued(queue).empty());
  EXPECT_TRUE(carry.empty());
}

TEST_F(FramingTest, AFullReceiveQueueDropsTheRestOfTheBlock) {
  TBufferAPDU small(12 + 8);
  std::vector<uint8_t> block;
  for (int i = 0; i < 22; ++i) {
    const std::vector<uint8_t> s = FromHex("68 04 01 00 00 00");
    block.insert(block.end(), s.begin(), s.end());
    block[block.size() - 2] = static_cast<uint8_t>(2 * i);
  }
  block.push_back(0x68);  // and the start of one more
  EXPECT_EQ(FrameReceivedBlock(carry, block, small), FramingResult::Ok);
  EXPECT_EQ(small.indAdd, 20);
  EXPECT_TRUE(carry.empty());
  EXPECT_EQ(Queued(small).back(), "68 04 01 00 26 00");
}

// A length octet below 4 makes an APDU shorter than its control field, one
// above 253 an APDU longer than its 255-byte buffer. Neither is framed, and
// nothing after it is read.
TEST_F(FramingTest, MalformedLengthOctets) {
  for (const char* hex : {"68 00", "68 01 01", "68 02 01 00", "68 03 01 00 00", "68 FE 00 00 00 00",
                          "68 FF 00 00 00 00"}) {
    std::vector<uint8_t> block = FromHex("68 04 43 00 00 00");
    const std::vector<uint8_t> bad = FromHex(hex);
    block.insert(block.end(), bad.begin(), bad.end());
    block.resize(block.size() + 300, 0x68);
    TBufferAPDU q(20);
    std::vector<uint8_t> c;
    EXPECT_EQ(FrameReceivedBlock(c, block, q), FramingResult::Malformed) << hex;
    EXPECT_EQ(q.indAdd, 1) << hex;
    EXPECT_TRUE(c.empty()) << hex;
  }
  // 253 is the longest APDU: 255 bytes in all.
  std::vector<uint8_t> longest = FromHex("68 FD 00 00 00 00");
  longest.resize(255, 0);
  EXPECT_EQ(FrameReceivedBlock(carry, longest, queue), FramingResult::Ok);
  EXPECT_EQ(queue.Next()->Len, 255);
}

// One read of the connection may bring far more than one frame; the window
// is sized to it and the frame cut at its end is carried whole.
TEST_F(FramingTest, AReadLargerThanAnyWindowOverrunsNothing) {
  std::vector<uint8_t> block(59990, 0);
  carry = FromHex("68 04 01");
  block[0] = 0x00;
  block[1] = 0x00;
  block[2] = 0x00;
  const uint8_t s_frame[] = {0x68, 0x04, 0x01, 0x00, 0x00, 0x00};
  for (size_t at = 3; at < block.size(); ++at) block[at] = s_frame[(at - 3) % 6];
  const size_t tail = (block.size() - 3) % 6;
  EXPECT_EQ(FrameReceivedBlock(carry, block, queue), FramingResult::Ok);
  EXPECT_EQ(queue.indAdd, 20);
  EXPECT_TRUE(carry.empty()) << "the rest of the block goes with the full queue";
  TBufferAPDU roomy(20000);
  carry = FromHex("68 04 01");
  EXPECT_EQ(FrameReceivedBlock(carry, block, roomy), FramingResult::Ok);
  EXPECT_EQ(roomy.indAdd, 1 + static_cast<int32_t>((block.size() - 3) / 6));
  EXPECT_EQ(carry.size(), tail);
}

}  // namespace
}  // namespace iec104
