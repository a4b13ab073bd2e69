// The slave side of the framings: requests cut out of what a connection or a
// serial line delivers, and answers wrapped for the wire.
#include <gtest/gtest.h>

#include <vector>

#include "modbus/mbap.h"
#include "modbus/rtu_framing.h"
#include "tests/peers/hex.h"

namespace {

using modbus::AssembleMbap;
using modbus::AssembleRtuOverTcp;
using modbus::AssembleSerialRtu;
using modbus::MBAPToRtu;
using test_peers::Bytes;
using test_peers::Hex;
using test_peers::WithCrc;

// The unit the slave answers as; every well-formed request below starts with unit 01 to match it.
constexpr int32_t kStation = 1;

TEST(Mbap, ConvertsToRtuAndWrapsTheAnswer) {
  // The six header bytes go, the six of unit, function and data stay, and two more follow them; a
  // header with nothing after it gives an empty string.
  EXPECT_EQ(Hex(MBAPToRtu(Bytes("00 07 00 00 00 06 01 03 00 00 00 01"))),
            "01 03 00 00 00 01 84 0A");
  EXPECT_EQ(MBAPToRtu(Bytes("00 07 00 00 00 06")), "");
  // The answer's last two bytes are dropped, and the new header carries transaction id 7 and
  // length 5: unit, function, byte count and two data bytes.
  EXPECT_EQ(Hex(modbus::WrapMbapAnswer(0x0007, WithCrc("01 03 02 00 05"))),
            "00 07 00 00 00 05 01 03 02 00 05");
}

TEST(Mbap, TakesAnExactFrame) {
  std::string buffer = Bytes("00 07 00 00 00 06 01 03 00 00 00 01");
  // The frame is taken whole, header included, and removed from the buffer; trans_id comes from
  // the first two bytes, 00 07, which is 7.
  const auto request = AssembleMbap(buffer, kStation);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->trans_id, 7);
  EXPECT_EQ(Hex(request->frame), "00 07 00 00 00 06 01 03 00 00 00 01");
  EXPECT_TRUE(buffer.empty());
}

TEST(Mbap, WaitsForTheSecondPiece) {
  std::string buffer = Bytes("00 07 00 00 00 06");
  // With only the header in, nothing is taken and all six bytes stay, so the next read is appended
  // to them and completes the frame.
  EXPECT_FALSE(AssembleMbap(buffer, kStation));
  EXPECT_EQ(buffer.size(), 6U);
  buffer += Bytes("01 03 00 00 00 01");
  EXPECT_TRUE(AssembleMbap(buffer, kStation));
}

// Every request that can be cut out of a buffer, in order, by transaction id.
std::vector<int> TakeAllMbap(std::string& buffer) {
  // AssembleMbap is called until it yields nothing, so the ids are every request one pass can
  // take, in buffer order.
  std::vector<int> ids;
  while (const auto request = AssembleMbap(buffer, kStation)) ids.push_back(request->trans_id);
  return ids;
}

// The id fills only the low byte of the transaction id, so it must be 0 to 255; the default length
// 00 06 is true for the six bytes that follow, and any other length makes the header lie.
std::string Read1(int id, const char* length = "00 06") {
  return Bytes("00") + static_cast<char>(id) + Bytes("00 00") + Bytes(length) +
         Bytes("01 03 00 00 00 01");
}

// A malformed frame costs only itself: the well-formed ones around it are
// all taken, in order.
TEST(Mbap, OneMalformedFrameCostsOnlyItself) {
  // Length 0B is 11: unit, function, address, count, byte count and four data bytes.
  const std::string write2 = Bytes("00 09 00 00 00 0B 01 10 00 00 00 02 04 00 01 00 02");
  struct Case {
    const char* what;
    std::string received;
    std::vector<int> ids;
  };
  // With length 255 or 65535 the header claims more bytes than will ever come, yet the later
  // requests must still be returned, not waited for; with 7 or 2 the claimed end misses the real
  // one.
  const Case cases[] = {
      {"two at once", Read1(1) + Read1(2), {1, 2}},
      {"five at once", Read1(1) + Read1(2) + Read1(3) + Read1(4) + Read1(5), {1, 2, 3, 4, 5}},
      {"block write among reads", Read1(1) + write2 + Read1(2), {1, 9, 2}},
      {"length 7 lies", Read1(1, "00 07") + Read1(2), {2}},
      {"length 255 lies", Read1(1, "00 FF") + Read1(2) + Read1(3), {2, 3}},
      {"length 65535 lies", Read1(1, "FF FF") + Read1(2), {2}},
      {"length 2 lies", Read1(1, "00 02") + Read1(2), {2}},
      {"garbage after a frame", Read1(1) + Bytes("5A 5A 5A 5A 5A 5A 5A 5A 5A 5A"), {1}},
      {"garbage between frames", Read1(1) + Bytes("5A 00 01 5A") + Read1(2), {1, 2}},
      {"another unit's frame", Bytes("00 07 00 00 00 06 02 03 00 00 00 01") + Read1(2), {2}},
      {"unserved function", Bytes("00 07 00 00 00 02 01 07") + Read1(2), {2}},
  };
  for (const Case& c : cases) {
    std::string buffer = c.received;
    EXPECT_EQ(TakeAllMbap(buffer), c.ids) << c.what;
    // Whatever is left over, such as trailing garbage, may hold at most 10 bytes, so bad input
    // cannot pile up in the buffer.
    EXPECT_LE(buffer.size(), 10U) << c.what;
  }
}

// A request behind a lying header, arriving later, is still taken.
TEST(Mbap, ALyingHeaderDoesNotWaitForTheNextRequest) {
  // The 00 FF header claims 255 bytes that never come; once request 2 arrives it must be taken and
  // the buffer must end empty.
  std::string buffer = Read1(1, "00 FF");
  EXPECT_TRUE(TakeAllMbap(buffer).empty());
  buffer += Read1(2);
  EXPECT_EQ(TakeAllMbap(buffer), std::vector<int>{2});
  EXPECT_TRUE(buffer.empty());
}

TEST(Mbap, ProtocolIdentifierIsNotExamined) {
  // The bytes after the transaction id are AB CD, not zero, and the frame is still taken.
  std::string buffer = Bytes("12 34 AB CD 00 06 01 03 00 00 00 01");
  EXPECT_TRUE(AssembleMbap(buffer, kStation));
}

TEST(RtuOverTcp, SkipsBytesBeforeTheStation) {
  // The two stray bytes before station byte 01 are skipped and consumed along with the frame.
  std::string buffer = Bytes("55 66") + WithCrc("01 03 00 00 00 01");
  const auto request = AssembleRtuOverTcp(buffer, kStation);
  ASSERT_TRUE(request);
  EXPECT_EQ(Hex(*request), Hex(WithCrc("01 03 00 00 00 01")));
  EXPECT_TRUE(buffer.empty());
}

TEST(RtuOverTcp, DropsLongRequestsAndGarbage) {
  // A write of 6 registers is 21 bytes: taken out, then dropped.
  std::string write6 = WithCrc("01 10 00 00 00 06 0C 00 01 00 02 00 03 00 04 00 05 00 06");
  // 7 bytes up to the byte count, 12 data bytes and 2 check bytes make 21.
  ASSERT_EQ(write6.size(), 21U);
  const auto dropped = AssembleRtuOverTcp(write6, kStation);
  ASSERT_TRUE(dropped);
  // A present but empty result means a frame was cut out and thrown away; an absent one means keep
  // waiting.
  EXPECT_TRUE(dropped->empty());
  // Garbage costs nothing: at most a frame's worth waits, and a request
  // behind it is taken.
  std::string garbage(25, '\x01');
  EXPECT_FALSE(AssembleRtuOverTcp(garbage, kStation));
  // Twenty-five bytes of 01 each look like a station byte but never form a frame; at most 8 of
  // them may stay buffered.
  EXPECT_LE(garbage.size(), 8U);
  garbage += WithCrc("01 03 00 00 00 01");
  const auto behind = AssembleRtuOverTcp(garbage, kStation);
  ASSERT_TRUE(behind);
  EXPECT_EQ(Hex(*behind), Hex(WithCrc("01 03 00 00 00 01")));
  // A valid frame for another unit is taken when no station byte is there.
  std::string other = WithCrc("02 03 00 00 00 02");
  // Makes sure the frame holds no byte 09, the station number used on the next line.
  ASSERT_EQ(other.find('\x09'), std::string::npos);
  EXPECT_TRUE(AssembleRtuOverTcp(other, 9));
}

TEST(SerialRtu, ResynchronisesOnTheStation) {
  constexpr int32_t kStation17 = 17;
  // The stray 05 before the frame for station 17 (0x11) is skipped.
  std::string buffer = Bytes("05") + WithCrc("11 03 00 00 00 01");
  const auto request = AssembleSerialRtu(buffer, kStation17);
  ASSERT_TRUE(request);
  EXPECT_EQ(Hex(*request), Hex(WithCrc("11 03 00 00 00 01")));

  // Station 17 with function 07: nothing is returned and the bytes are dropped, not kept waiting.
  std::string unserved = Bytes("11 07 00");
  EXPECT_FALSE(AssembleSerialRtu(unserved, kStation17));
  EXPECT_TRUE(unserved.empty());

  std::string other_unit = WithCrc("12 03 00 00 00 01");
  // Unlike over TCP, a complete frame for another unit yields nothing here and is removed from the
  // buffer.
  EXPECT_FALSE(AssembleSerialRtu(other_unit, kStation17));
  EXPECT_TRUE(other_unit.empty());
}

TEST(SerialRtu, AssemblesPiecesAndDropsLongGarbage) {
  const std::string frame = WithCrc("01 10 00 00 00 02 04 00 01 00 02");
  std::string buffer;
  // Every prefix short of the last byte is an incomplete frame, so each call must return nothing.
  for (size_t i = 0; i + 1 < frame.size(); ++i) {
    buffer += frame[i];
    EXPECT_FALSE(AssembleSerialRtu(buffer, kStation)) << i;
  }
  buffer += frame.back();
  EXPECT_TRUE(AssembleSerialRtu(buffer, kStation));

  // Forty-one bytes that begin like a read for station 1 but never form one: nothing is taken and
  // all of them are dropped.
  std::string garbage = Bytes("01 03") + std::string(39, '\x55');
  ASSERT_EQ(garbage.size(), 41U);
  EXPECT_FALSE(AssembleSerialRtu(garbage, kStation));
  EXPECT_TRUE(garbage.empty());
  // A block write that has not come in full waits, up to 40 bytes.
  std::string forty = Bytes("01 10 00 00 00 10 20") + std::string(33, '\x55');
  ASSERT_EQ(forty.size(), 40U);
  EXPECT_FALSE(AssembleSerialRtu(forty, kStation));
  EXPECT_EQ(forty.size(), 40U);
  forty += '\x55';
  EXPECT_FALSE(AssembleSerialRtu(forty, kStation));
  EXPECT_TRUE(forty.empty());
}

// After a CRC error the next requests are taken at once, on a serial line and
// over TCP alike.
TEST(RtuResync, ACrcErrorCostsOnlyItsOwnFrame) {
  const std::string good1 = WithCrc("01 03 00 00 00 01");
  const std::string good2 = WithCrc("01 03 00 02 00 01");
  const std::string write2 = WithCrc("01 10 00 00 00 02 04 00 01 00 02");
  std::string bad = good1;
  // Flipping the low bit of the last byte spoils the check of an otherwise good request.
  bad.back() = static_cast<char>(bad.back() ^ 0x01);
  struct Case {
    const char* what;
    std::string received;
    std::vector<std::string> taken;
  };
  const Case cases[] = {
      {"bad then good", bad + good1, {good1}},
      {"bad then three good", bad + good1 + write2 + good2, {good1, write2, good2}},
      {"two good at once", good1 + good2, {good1, good2}},
      {"garbage then good", Bytes("01 01 01") + good2, {good2}},
  };
  using Assemble = std::optional<std::string> (*)(std::string&, int32_t);
  // Both assemblers share one signature, so every case runs through each of them through a
  // function pointer.
  const std::pair<const char*, Assemble> framings[] = {{"serial", &AssembleSerialRtu},
                                                       {"over TCP", &AssembleRtuOverTcp}};
  for (const auto& [name, assemble] : framings) {
    for (const Case& c : cases) {
      std::string buffer = c.received;
      std::vector<std::string> taken;
      while (const auto r = assemble(buffer, kStation)) taken.push_back(Hex(*r));
      std::vector<std::string> expected;
      for (const auto& t : c.taken) expected.push_back(Hex(t));
      EXPECT_EQ(taken, expected) << name << ": " << c.what;
    }
  }
}

// The good request comes in a later read than the bad one.
TEST(RtuResync, AGoodRequestAfterABadOneInALaterRead) {
  std::string bad = WithCrc("01 03 00 00 00 01");
  // Byte 2, the high byte of the start address, is changed after the check bytes were added, so
  // the frame no longer matches them.
  bad[2] = 0x7F;
  const std::string good = WithCrc("01 03 00 00 00 01");
  std::string serial = bad;
  // The bad frame alone yields nothing, and the good one appended in a later read must still be
  // found behind it.
  EXPECT_FALSE(AssembleSerialRtu(serial, kStation));
  serial += good;
  const auto on_serial = AssembleSerialRtu(serial, kStation);
  ASSERT_TRUE(on_serial);
  EXPECT_EQ(Hex(*on_serial), Hex(good));
  std::string tcp = bad;
  EXPECT_FALSE(AssembleRtuOverTcp(tcp, kStation));
  tcp += good;
  const auto over_tcp = AssembleRtuOverTcp(tcp, kStation);
  ASSERT_TRUE(over_tcp);
  EXPECT_EQ(Hex(*over_tcp), Hex(good));
}

}  // namespace
