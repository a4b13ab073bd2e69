// Whole Modbus TCP frames cut out of a stream by their MBAP lengths, as a
// transparent channel hands them to a Modbus TCP device.
#include "modbus/mbap_split.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "tests/peers/hex.h"

namespace {

using modbus::MbapFrameSplitter;
using test_peers::FromHex;
using test_peers::ToHex;

// A request of the given length (header included) with unit 17 and
// function 16; the length field says so. Built from text: GCC 12 takes a
// vector filled in place for an out-of-bounds write.
std::vector<uint8_t> Frame(size_t length, uint8_t id = 1) {
  const size_t rest = length - 6;
  char header[32];
  std::snprintf(header, sizeof header, "00 %02X 00 00 %02X %02X 11 10", id,
                static_cast<unsigned>(rest >> 8), static_cast<unsigned>(rest & 0xFF));
  std::string hex = header;
  for (size_t i = 8; i < length; ++i) hex += " A5";
  return FromHex(hex);
}

std::vector<uint8_t> Join(const std::vector<std::vector<uint8_t>>& parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<std::string> Hexes(const std::vector<std::vector<uint8_t>>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(ToHex(f));
  return out;
}

TEST(MbapFrameLength, IsTheHeaderAndItsLength) {
  EXPECT_EQ(modbus::MbapFrameLength(FromHex("00 01 00 00 00 06 11 03 00 00 00 01")), 12u);
  EXPECT_EQ(modbus::MbapFrameLength(FromHex("00 01 00 00 01 00")), 262u);
  EXPECT_EQ(modbus::MbapFrameLength(FromHex("00 01 00 00 00")), 0u);
}

// However the stream is cut into pieces, the same frames come out, and only
// whole ones of 8 to 260 bytes.
TEST(MbapFrameSplitter, CutsAtTheLengthsAndSkipsWhatCannotBeARequest) {
  const std::vector<uint8_t> largest = Frame(260, 1);
  const std::vector<uint8_t> fc16_123 = Frame(259, 2);
  const std::vector<uint8_t> read = FromHex("00 03 00 00 00 06 11 03 00 00 00 01");
  const std::vector<uint8_t> too_long = Frame(261, 4);
  const std::vector<uint8_t> only_unit = FromHex("00 05 00 00 00 01 11");
  const std::vector<uint8_t> empty = FromHex("00 06 00 00 00 00");
  const std::vector<uint8_t> longest_field = Frame(6 + 0xFFFF, 7);
  const std::vector<uint8_t> stream =
      Join({largest, too_long, fc16_123, only_unit, read, empty, longest_field, read});
  const std::vector<std::string> want = Hexes({largest, fc16_123, read, read});
  for (const size_t piece : {stream.size(), size_t{1}, size_t{7}, size_t{259}, size_t{1000}}) {
    SCOPED_TRACE(piece);
    MbapFrameSplitter splitter;
    std::vector<std::vector<uint8_t>> frames;
    for (size_t at = 0; at < stream.size(); at += piece) {
      const size_t n = std::min(piece, stream.size() - at);
      for (auto& f : splitter.Feed(std::span(stream).subspan(at, n))) frames.push_back(f);
    }
    EXPECT_EQ(Hexes(frames), want);
    EXPECT_EQ(splitter.Skipped(), 4u);
    EXPECT_FALSE(splitter.InsideFrame());
  }
}

TEST(MbapFrameSplitter, AStreamThatEndsInsideAFrameSaysSo) {
  const std::vector<uint8_t> fc16_123 = Frame(259);
  for (const size_t cut : {size_t{1}, size_t{6}, size_t{249}, size_t{258}}) {
    SCOPED_TRACE(cut);
    MbapFrameSplitter splitter;
    EXPECT_TRUE(splitter.Feed(std::span(fc16_123).first(cut)).empty());
    EXPECT_TRUE(splitter.InsideFrame());
  }
  MbapFrameSplitter skipping;
  const std::vector<uint8_t> too_long = Frame(300);
  EXPECT_TRUE(skipping.Feed(std::span(too_long).first(100)).empty());
  EXPECT_TRUE(skipping.InsideFrame());
  EXPECT_EQ(skipping.Skipped(), 1u);
}

}  // namespace
