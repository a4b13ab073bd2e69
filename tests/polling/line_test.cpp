// The line surface on its own, as a transparent channel uses it: the same
// calls bridge raw client bytes to a serial line and to a TCP line, and the
// device's reply comes back unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "modbus/master_frame.h"
#include "platform/cp1251.h"
#include "polling/line.h"
#include "tests/peers/endpoints.h"
#include "tests/peers/hex.h"
#include "tests/peers/scripted_device.h"
#include "tests/polling/answer_arrives.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

using modbus::tmModbusTcp;
using modbus::tmRtuOverTcp;
using modbus::tmSerialRtu;
using polling::AnswerWaitMs;
using polling::ExchangeLogSink;
using polling::Line;
using polling::LineSetup;
using polling::MakeLine;
using polling::ResetPollingTables;
using polling::TModBus_dev;

namespace {

using test_peers::DeviceFraming;
using test_peers::FromHex;
using test_peers::ScriptedDevice;
using test_peers::ToHex;

// One transport case; request and reply are compared as ToHex text, so they must be spelled
// exactly as ToHex writes them.
struct BridgeCase {
  const char* name;
  int32_t mode;
  const char* request;  // as a client sends it, framing and all
  // When reply_has_crc is set, the received answer is the body plus a two-byte CRC, and the test
  // checks the two parts apart.
  const char* reply;    // as the device sends it back, without an RTU CRC
  bool reply_has_crc;
};

class LineBridge : public ::testing::TestWithParam<BridgeCase> {
 protected:
  // The device's framing follows the line's mode: the default for the serial pty, MBAP for Modbus
  // TCP, and RTU frames for RTU over TCP.
  LineBridge()
      : device_(GetParam().mode == tmSerialRtu   ? ScriptedDevice()
                : GetParam().mode == tmModbusTcp ? ScriptedDevice(DeviceFraming::kMbap)
                                                 : ScriptedDevice(DeviceFraming::kRtu)) {
    // Sets the global answer wait before any line is made from setup_.
    AnswerWaitMs = 30;
    setup_.TransportMode = GetParam().mode;
    if (GetParam().mode == tmSerialRtu) {
      setup_.PortName = device_.pty_path();
    } else {
      setup_.PortName = setup_.Host = "127.0.0.1";
      setup_.TcpPort = device_.port();
    }
    setup_.TcpReadTimeoutMs = 1000;
  }
  // Clears the polling globals so the next test starts clean.
  ~LineBridge() override { ResetPollingTables(); }

  testing_support::ProgramDirFixture program_;
  ScriptedDevice device_;
  LineSetup setup_;
  std::vector<std::string> log_;
  ExchangeLogSink sink_ = [this](const std::string& text) { log_.push_back(text); };
};

TEST_P(LineBridge, ClientBytesGoOutUnchangedAndTheReplyComesBackUnchanged) {
  const BridgeCase& c = GetParam();
  const std::unique_ptr<Line> line = MakeLine(setup_, sink_);
  // The device answers every request: a serial line waits for the answer.
  testing_support::AnswerArrivesClock answers(
      [&] { return testing_support::ComHandleOf(line.get()); });
  // Started after the AnswerArrivesClock exists, since that clock watches this line's handle.
  line->Start();
  // A serial line is named by its port path; a TCP line by host:port.
  EXPECT_EQ(line->Name(), c.mode == tmSerialRtu ? device_.pty_path()
                                                : "127.0.0.1:" + std::to_string(device_.port()));
  // Only the serial mode repeats a write that got no answer.
  EXPECT_EQ(line->RepeatsUnansweredWrites(), c.mode == tmSerialRtu);
  TModBus_dev device;
  device.BaudRate = 9600;
  device.Parity = "N";
  ASSERT_TRUE(line->Open());
  ASSERT_TRUE(line->IsOpen());
  ASSERT_TRUE(line->Configure(&device));

  // A second round shows the same open line carries a further exchange unchanged; the device's
  // second request is checked below.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(line->Send(FromHex(c.request), Line::Payload::kLoggable));
    modbus::FrameBuffer answer;
    line->Receive(answer, false);
    const auto view = answer.View();
    const size_t body = FromHex(c.reply).size();
    // For example, the serial reply body is 7 bytes plus a 2-byte CRC, 9 in all; the Modbus TCP
    // reply is 13 bytes with no CRC.
    ASSERT_EQ(view.size(), body + (c.reply_has_crc ? 2 : 0)) << c.name;
    EXPECT_EQ(ToHex(view.first(body)), c.reply) << c.name;
    if (c.reply_has_crc) {
      EXPECT_TRUE(modbus::CheckCrc(view)) << c.name;
    }
  }
  // Waits for both requests to reach the device, for at most kWaitLimit.
  ASSERT_TRUE(device_.WaitRequests(2, static_cast<int>(testing_support::kWaitLimit.count())));
  EXPECT_EQ(ToHex(device_.Requests()[1]), c.request);

  // Dropping pending input and closing must leave the line reported as closed.
  line->DiscardInput();
  line->Close();
  EXPECT_FALSE(line->IsOpen());
}

// Each request reads two registers from unit 1. In the TCP case, transaction 7 is echoed back, and
// the MBAP length grows from 6 (01 03 00 00 00 02) to 7 (01 03 04 10 00 10 01).
INSTANTIATE_TEST_SUITE_P(
    Transports, LineBridge,
    ::testing::Values(BridgeCase{"serial", tmSerialRtu, "01 03 00 00 00 02 C4 0B",
                                 "01 03 04 10 00 10 01", true},
                      BridgeCase{"modbus tcp", tmModbusTcp, "00 07 00 00 00 06 01 03 00 00 00 02",
                                 "00 07 00 00 00 07 01 03 04 10 00 10 01", false},
                      BridgeCase{"rtu over tcp", tmRtuOverTcp, "01 03 00 00 00 02 C4 0B",
                                 "01 03 04 10 00 10 01", true}),
    [](const ::testing::TestParamInfo<BridgeCase>& p) {
      // Names each case after its mode.
      return std::string(p.param.mode == tmSerialRtu   ? "Serial"
                         : p.param.mode == tmModbusTcp ? "ModbusTcp"
                                                       : "RtuOverTcp");
    });

// The port path names a file in the temp folder that is never created, so Open fails and every
// later call on the line fails with it.
TEST(LineChoice, SerialLineThatCannotOpenTakesNoBytes) {
  testing_support::ProgramDirFixture program;
  LineSetup setup;
  setup.PortName = program.dir().File("ttyNone");
  std::vector<std::string> log;
  const ExchangeLogSink sink = [&](const std::string& text) { log.push_back(text); };
  const std::unique_ptr<Line> line = MakeLine(setup, sink);
  EXPECT_FALSE(line->Open());
  EXPECT_FALSE(line->IsOpen());
  EXPECT_FALSE(line->Configure(nullptr));
  EXPECT_FALSE(line->Send(FromHex("01 03 00 00 00 01 84 0A"), Line::Payload::kLoggable));
  modbus::FrameBuffer answer;
  line->Receive(answer, false);
  EXPECT_EQ(answer.count, 0);
  // The log holds exactly the handle of -1 and the open failure for that path, nothing about the
  // send.
  EXPECT_EQ(log, (std::vector<std::string>{" ComHandle -1",
                                           " Can not open port " + setup.PortName + ". Err =-1"}));
}

// A relay password frame whose send fails leaves a failure line without its
// bytes. The peer never reads, so the line's send buffers fill up until a
// write times out.
TEST(LineSecret, FailedSendOfSecretBytesLogsNoBytes) {
  testing_support::ProgramDirFixture program;
  testing_support::FakeClock clock;  // the pause after each send costs nothing
  // The listener is never read from, so the line's send buffers fill and a write eventually times
  // out.
  test_peers::TcpListener never_reads;
  LineSetup setup;
  setup.TransportMode = tmRtuOverTcp;
  setup.PortName = setup.Host = "127.0.0.1";
  setup.TcpPort = never_reads.port();
  // A short timeout lets the blocked write fail quickly.
  setup.TcpReadTimeoutMs = 50;
  std::vector<std::string> log;
  const ExchangeLogSink sink = [&](const std::string& text) { log.push_back(text); };
  const std::unique_ptr<Line> line = MakeLine(setup, sink);
  line->Start();
  ASSERT_TRUE(line->Open());
  // A full frame of 0xAB bytes, so any hex dump of it in the log would show "AB".
  const std::vector<uint8_t> secret(modbus::kFrameBufferSize, 0xAB);
  const auto failed = [&] {
    return std::any_of(log.begin(), log.end(), [](const std::string& l) {
      // Matches the line's send-failure text, converted by the _w literal.
      return l.find(" ошибка отправки байт "_w) != std::string::npos;
    });
  };
  // Caps the loop so it ends even if no send ever fails.
  constexpr int kEnoughToFillTheBuffers = 100000;
  for (int i = 0; i < kEnoughToFillTheBuffers && !failed(); ++i)
    line->Send(secret, Line::Payload::kSecret);
  ASSERT_TRUE(failed());
  // No log line, the failure line included, may carry the secret's bytes.
  for (const std::string& l : log) EXPECT_EQ(l.find("AB"), std::string::npos) << l;
}

}  // namespace
