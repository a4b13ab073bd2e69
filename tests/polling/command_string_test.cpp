// Command strings of the device file: splitting into frames and the bytes
// of each frame.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "polling/command_string.h"

using polling::FrameBytes;
using polling::SplitCommandFrames;

namespace {

// One split case: the command text and the frames expected from it, in order.
struct SplitCase {
  const char* command;
  std::vector<std::string> frames;
};

class CommandSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(CommandSplit, GivesTheFrames) {
  EXPECT_EQ(SplitCommandFrames(GetParam().command), GetParam().frames) << GetParam().command;
}

// Pieces are split at ';' and lose their leading blanks. Four-character pieces followed by ';' are
// kept, but a four-character last piece is dropped while a five-character one stays. Only the
// first ten frames are returned, so "0511" and "0512" are lost. An empty command gives no frames.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandSplit,
    ::testing::Values(SplitCase{"050013FF00", {"050013FF00"}},
                      SplitCase{"050013FF00;  0600010002", {"050013FF00", "0600010002"}},
                      SplitCase{"050013FF00;0600", {"050013FF00"}},  // a rest under 5 characters
                      SplitCase{"050013FF00;06000", {"050013FF00", "06000"}},
                      SplitCase{"0501;0502;0503;0504;0505;0506;0507;0508;0509;0510;0511;0512",
                                {"0501", "0502", "0503", "0504", "0505", "0506", "0507", "0508",
                                 "0509", "0510"}},
                      SplitCase{"", {}}));

TEST(CommandFrame, HexPairsBecomeBytes) {
  // Hex digits may be upper or lower case, and each pair becomes one byte.
  EXPECT_EQ(FrameBytes("050013ff00"), (std::vector<uint8_t>{5, 0, 0x13, 0xFF, 0}));
  EXPECT_EQ(FrameBytes("0500131"), (std::vector<uint8_t>{5, 0, 0x13}));  // odd digit ignored
  // Trailing blanks and a CR after the digits are tolerated.
  EXPECT_EQ(FrameBytes("0500 \r"), (std::vector<uint8_t>{5, 0}));
  // A blank between digits, a non-hex character or an empty frame gives nullopt instead of a
  // partial result.
  EXPECT_EQ(FrameBytes("05 00"), std::nullopt);
  EXPECT_EQ(FrameBytes("05G0"), std::nullopt);
  EXPECT_EQ(FrameBytes(""), std::nullopt);
}

}  // namespace
