// Wireshark's IEC 60870-5-104 dissector as a second opinion on every frame
// the station builds: the frames go into a capture as TCP from port 2404,
// and tshark must decode the fields we meant, with nothing malformed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "iec104/apdu.h"
#include "iec104/asdu.h"
#include "iec104/cp56_time.h"
#include "platform/process.h"
#include "tests/iec104/link_harness.h"
#include "tests/peers/hex.h"
#include "tests/support/outside_tools.h"
#include "tests/support/temp_dir.h"

namespace iec104_test {
namespace {

using Fields = std::map<std::string, std::string>;

// One frame to decode and the fields tshark must show for it; fields not listed are not checked,
// so each case names only what it means to pin down.
struct Case {
  std::string name;
  std::vector<uint8_t> apdu;
  Fields expected;  // tshark field name (without the protocol prefix) -> value
};

// Built once on first call from Params with no overrides and shared by every IFrame call, so all
// station frames use the same codec parameters.
const iec104::TPrmn& Prm() {
  static const iec104::TPrmn prm = Params({});
  return prm;
}

// Encodes 2026-12-13 14:05:07.250 with the station's own codec; kTime expects ms 7250 because the
// field carries seconds and milliseconds together, 7 * 1000 + 250, and year 26 for 2026.
std::string Cp56Hex() {
  iec104::Cp56Time cp{};
  iec104::DateTimeToCP56(cp, {2026, 12, 13, 14, 5, 7, 250});
  return test_peers::ToHex(cp);
}

// An I frame built by the station's codec: the data follow the first address.
std::vector<uint8_t> IFrame(int type, uint32_t vsq, uint32_t cot, uint32_t ioa,
                            const std::string& data_hex, int ns) {
  const std::vector<uint8_t> data = test_peers::FromHex(data_hex);
  // The 1 is the common address, which every case checking asdu.addr expects as 1; the size passed
  // is the byte count of data_hex, not the object count.
  const auto asdu = iec104::TIEC_ASDUt::CreateNew(type, vsq, cot, 1, ioa, data.size(), data, Prm());
  iec104::T104APDU apdu = iec104::T104APDU::CreateFromASDU(asdu);
  // Sets the send number to ns and the receive number to 5, which is why the first case expects
  // 104.tx 0 and 104.rx 5.
  apdu.SetIControl(ns, 5);
  // Copies only the first Len bytes, so unused room in the APDU buffer never reaches the capture.
  return {apdu.Bytes.begin(), apdu.Bytes.begin() + apdu.Len};
}

const Fields kTime = {{"asdu.cp56time.ms", "7250"},  {"asdu.cp56time.min", "5"},
                      {"asdu.cp56time.hour", "14"},  {"asdu.cp56time.day", "13"},
                      {"asdu.cp56time.month", "12"}, {"asdu.cp56time.year", "26"}};

// f is taken by value and map insert keeps existing keys, so on a duplicate name the entry already
// in f wins over the one in more.
Fields With(Fields f, const Fields& more) {
  f.insert(more.begin(), more.end());
  return f;
}

std::vector<Case> StationFrames() {
  // Each station case below uses its own send number, 0 through 18 in order.
  const std::string t = Cp56Hex();
  std::vector<Case> c;
  // With vsq 2 the data after the first address are SIQ 01 for object 10, then the address 0B 00
  // 00 (11) and SIQ 00, which tshark must show as ioa 10,11 and spi 1,0.
  c.push_back({"M_SP_NA_1 interrogated",
               IFrame(1, 2, 20, 10, "01 0B 00 00 00", 0),
               {{"104.tx", "0"},
                {"104.rx", "5"},
                {"asdu.typeid", "1"},
                {"asdu.numix", "2"},
                {"asdu.causetx", "20"},
                {"asdu.addr", "1"},
                {"asdu.ioa", "10,11"},
                {"asdu.siq.spi", "1,0"}}});
  c.push_back({"M_SP_TB_1 spontaneous", IFrame(30, 1, 3, 10, "01 " + t, 1),
               With({{"104.tx", "1"},
                     {"asdu.typeid", "30"},
                     {"asdu.causetx", "3"},
                     {"asdu.ioa", "10"},
                     {"asdu.siq.spi", "1"}},
                    kTime)});
  c.push_back({"M_DP_NA_1 interrogated",
               IFrame(3, 2, 20, 20, "02 15 00 00 01", 2),
               {{"asdu.typeid", "3"},
                {"asdu.causetx", "20"},
                {"asdu.ioa", "20,21"},
                {"asdu.diq.dpi", "2,1"}}});
  c.push_back({"M_DP_TB_1 spontaneous", IFrame(31, 1, 3, 20, "01 " + t, 3),
               With({{"asdu.typeid", "31"}, {"asdu.causetx", "3"}, {"asdu.diq.dpi", "1"}}, kTime)});
  // Object 30 carries float bytes 00 00 48 41 (12.5) and quality 00, then address 1F 00 00 (31),
  // float 00 00 50 C0 (-3.25) and quality 80, whose top bit is the invalid flag.
  c.push_back({"M_ME_NC_1 interrogated",
               IFrame(13, 2, 20, 30, "00 00 48 41 00 1F 00 00 00 00 50 C0 80", 4),
               {{"asdu.typeid", "13"},
                {"asdu.causetx", "20"},
                {"asdu.ioa", "30,31"},
                {"asdu.float", "12.5,-3.25"},
                {"asdu.qds.iv", "0,1"}}});
  c.push_back(
      {"M_ME_TF_1 spontaneous", IFrame(36, 1, 3, 30, "00 00 48 41 00 " + t, 5),
       With({{"asdu.typeid", "36"}, {"asdu.causetx", "3"}, {"asdu.float", "12.5"}}, kTime)});
  c.push_back({"C_SC_NA_1 select confirmed",
               IFrame(45, 1, 7, 5, "81", 6),
               {{"asdu.typeid", "45"},
                {"asdu.causetx", "7"},
                {"asdu.nega", "0"},
                {"asdu.ioa", "5"},
                {"asdu.sco.on", "1"},
                {"asdu.sco.se", "1"}}});
  c.push_back({"C_SC_NA_1 execute confirmed",
               IFrame(45, 1, 7, 5, "00", 7),
               {{"asdu.causetx", "7"}, {"asdu.sco.on", "0"}, {"asdu.sco.se", "0"}}});
  // The cause byte 0x6F splits into cause 47 in its low six bits and the negative bit 0x40, so
  // tshark reports causetx 47 and nega 1.
  c.push_back({"C_SC_NA_1 unknown object",
               IFrame(45, 1, 0x6F, 6, "01", 8),
               {{"asdu.causetx", "47"}, {"asdu.nega", "1"}, {"asdu.ioa", "6"}}});
  c.push_back(
      {"C_DC_NA_1 select confirmed",
       IFrame(46, 1, 7, 7, "82", 9),
       {{"asdu.typeid", "46"}, {"asdu.causetx", "7"}, {"asdu.dco.on", "2"}, {"asdu.dco.se", "1"}}});
  c.push_back({"C_DC_NA_1 execute confirmed",
               IFrame(46, 1, 7, 7, "01", 10),
               {{"asdu.dco.on", "1"}, {"asdu.dco.se", "0"}}});
  c.push_back({"C_DC_NA_1 invalid state",
               IFrame(46, 1, 45, 7, "03", 11),
               {{"asdu.causetx", "45"}, {"asdu.nega", "0"}}});
  c.push_back({"C_SE_NC_1 select confirmed",
               IFrame(50, 1, 7, 8, "00 00 48 41 80", 12),
               {{"asdu.typeid", "50"},
                {"asdu.causetx", "7"},
                {"asdu.float", "12.5"},
                {"asdu.qos.se", "1"},
                {"asdu.qos.ql", "0"}}});
  c.push_back(
      {"C_SE_NC_1 execute refused",
       IFrame(50, 1, 0x6F, 9, "CD CC CC 3D 00", 13),
       {{"asdu.causetx", "47"}, {"asdu.nega", "1"}, {"asdu.float", "0.1"}, {"asdu.qos.se", "0"}}});
  c.push_back(
      {"C_IC_NA_1 confirmation",
       IFrame(100, 1, 7, 0, "14", 14),
       {{"asdu.typeid", "100"}, {"asdu.causetx", "7"}, {"asdu.ioa", "0"}, {"asdu.qoi", "20"}}});
  c.push_back({"C_IC_NA_1 termination",
               IFrame(100, 1, 10, 0, "14", 15),
               {{"asdu.typeid", "100"}, {"asdu.causetx", "10"}, {"asdu.qoi", "20"}}});
  // 0x89 is cause 9 with the test bit 0x80 set; 0x87 below is cause 7 with it, and 0x6D further on
  // is 0x40 + 45, cause 45 with the negative bit.
  c.push_back({"C_SC_NA_1 deactivation confirmed under test",
               IFrame(45, 1, 0x89, 5, "01", 16),
               {{"asdu.causetx", "9"}, {"asdu.nega", "0"}, {"asdu.test", "1"}}});
  c.push_back({"C_SC_NA_1 execute confirmed under test",
               IFrame(45, 1, 0x87, 5, "01", 17),
               {{"asdu.causetx", "7"}, {"asdu.nega", "0"}, {"asdu.test", "1"}}});
  c.push_back({"C_SE_NC_1 unknown cause",
               IFrame(50, 1, 0x6D, 8, "00 00 48 41 00", 18),
               {{"asdu.causetx", "45"}, {"asdu.nega", "1"}, {"asdu.test", "0"}}});
  return c;
}

// The U and S frames, as the link itself writes them.
std::vector<Case> LinkFrames() {
  // Each next call takes whatever the link wrote since the previous call, so every step below must
  // leave exactly one frame written.
  LinkHarness h;
  std::vector<Case> c;
  const auto next = [&](const std::string& name, Fields f) {
    const std::vector<std::string> writes = h.transport.TakeWrites();
    EXPECT_EQ(writes.size(), 1U) << name;
    // A step that wrote zero or several frames is reported by the EXPECT and left out, so it
    // cannot shift the later cases against tshark's output lines.
    if (writes.size() == 1) c.push_back({name, test_peers::FromHex(writes[0]), std::move(f)});
  };
  h.master.StartDtAct();
  h.Deliver();
  next("STARTDT con", {{"104.type", "0x00000003"}, {"104.utype", "0x00000002"}});
  h.master.TestFrAct();
  h.Deliver();
  next("TESTFR con", {{"104.utype", "0x00000020"}});
  // After 30000 ms of the fake clock without traffic, Service makes the link send its own TESTFR
  // act.
  h.clock.Advance(30000);
  h.Service();
  next("TESTFR act", {{"104.utype", "0x00000010"}});
  h.master.TakeFrames();
  h.Deliver();  // the master's answer
  for (int i = 0; i < 8; ++i) h.master.SendAsdu(test_peers::InterrogationAsdu(1));
  h.Deliver();
  h.Service();
  next("S frame", {{"104.type", "0x00000001"}, {"104.rx", "8"}});
  h.master.StopDtAct();
  h.Deliver();
  next("STOPDT con", {{"104.utype", "0x00000008"}});
  return c;
}

#ifdef BROVANE_REQUIRE_TSHARK
// Set from the build; when Required says the tools must be present, their absence fails the test
// instead of skipping it.
constexpr bool kTsharkRequiredByBuild = true;
#else
constexpr bool kTsharkRequiredByBuild = false;
#endif

std::vector<std::string> Split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::string cell;
  std::istringstream in(line);
  while (std::getline(in, cell, sep)) out.push_back(cell);
  // getline yields no cell for a trailing separator, so one empty cell is added: a line of two
  // values ending in a tab gives three cells, keeping cells in step with the header columns.
  if (!line.empty() && line.back() == sep) out.emplace_back();
  return out;
}

// A flag field as 1 or 0 whichever tshark printed it: 4.0 (Debian 12) prints
// 1/0, 4.4 (Debian 13) True/False; each occurrence of a list on its own.
std::string FlagsAsDigits(const std::string& cell) {
  std::string out;
  for (const std::string& one : Split(cell, ',')) {
    if (!out.empty()) out += ',';
    // Only the exact words True and False are mapped, so values such as 12.5,-3.25 pass unchanged,
    // while True,False becomes 1,0.
    out += one == "True" ? "1" : one == "False" ? "0" : one;
  }
  return out;
}

TEST(TsharkDecodeTest, EveryStationFrameDecodesAsMeant) {
  if (!testing_support::OnPath("tshark") || !testing_support::OnPath("text2pcap")) {
    if (testing_support::Required(kTsharkRequiredByBuild))
      FAIL() << "tshark and text2pcap are needed (scripts/install-deps.sh)";
    GTEST_SKIP() << "tshark not installed; run scripts/install-deps.sh to check frames with it";
  }
  std::vector<Case> cases = StationFrames();
  // The link frames follow the station frames, and that order is the order of packets in the
  // capture and of tshark's output lines.
  for (Case& c : LinkFrames()) cases.push_back(std::move(c));

  testing_support::TempDir dir;
  std::string dump;
  // Each frame is one line starting at offset 000000, so text2pcap makes one packet per case.
  for (const Case& c : cases) dump += "000000 " + test_peers::ToHex(c.apdu) + "\n";
  dir.Write("frames.txt", dump);
  std::string out;
  // -T wraps each packet in TCP from port 2404, where tshark's IEC 60870-5-104 dissector is
  // registered, to port 53000; -q keeps text2pcap quiet and 2>&1 puts its errors into out.
  ASSERT_EQ(platform::RunShell("text2pcap -q -T 2404,53000 '" + dir.File("frames.txt") + "' '" +
                                   dir.File("frames.pcap") + "' 2>&1",
                               out),
            0)
      << out;

  std::vector<std::string> names;
  for (const Case& c : cases)
    for (const auto& [field, value] : c.expected) names.push_back("iec60870_" + field);
  // A header row names each column, every occurrence of a field in a packet is printed joined by
  // commas, and columns are tab-separated, which gives lists such as 10,11 for two objects.
  std::string command = "tshark -r '" + dir.File("frames.pcap") +
                        "' -T fields -E header=y -E occurrence=a -E aggregator=, -E separator=/t";
  for (const std::string& n : names) command += " -e " + n;
  ASSERT_EQ(platform::RunShell(command + " 2>/dev/null", out), 0) << out;
  std::istringstream lines(out);
  std::string line;
  // The first line is the header row and is read before the per-case lines.
  std::getline(lines, line);
  const std::vector<std::string> header = Split(line, '\t');
  for (const Case& c : cases) {
    // Lines follow packets in capture order, so the n-th line belongs to the n-th case.
    ASSERT_TRUE(std::getline(lines, line)) << "no decoded line for " << c.name;
    const std::vector<std::string> cells = Split(line, '\t');
    for (const auto& [field, value] : c.expected) {
      const std::string column = "iec60870_" + field;
      std::string got;
      // Every column with the requested name is scanned and the last kept; a field absent from the
      // packet leaves an empty or missing cell, so got stays empty and the check fails.
      for (size_t i = 0; i < header.size() && i < cells.size(); ++i)
        if (header[i] == column) got = FlagsAsDigits(cells[i]);
      EXPECT_EQ(got, value) << c.name << ": " << field << " in " << test_peers::ToHex(c.apdu);
    }
  }

  // A second, verbose pass over the same capture looks for decode errors that the field columns
  // would not show.
  ASSERT_EQ(platform::RunShell("tshark -r '" + dir.File("frames.pcap") + "' -V 2>/dev/null", out),
            0);
  EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
  EXPECT_EQ(out.find("<ERR"), std::string::npos) << out;
  // Each decoded APDU gets one tree line starting with this text, so the count must equal the
  // number of cases.
  size_t decoded = 0;
  for (size_t at = out.find("IEC 60870-5-104:"); at != std::string::npos;
       at = out.find("IEC 60870-5-104:", at + 1))
    ++decoded;
  EXPECT_EQ(decoded, cases.size());
}

}  // namespace
}  // namespace iec104_test
