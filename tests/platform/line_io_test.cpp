// The serial port and the TCP client against real endpoints: a
// pseudo-terminal and loopback connections.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "platform/serial_port.h"
#include "platform/tcp_client.h"
#include "tests/peers/endpoints.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using platform::SerialParity;
using platform::SerialSettings;
using testing_support::WaitUntil;

// Open fails with the same message for each path that is not a character device (a regular file, a
// path that does not exist, and a directory), and the port stays closed each time. The stat call
// then shows that Open did not create the missing path. The pty's slave end is a character device,
// so it opens.
TEST(SerialPort, OpensOnlyACharacterDeviceAndCreatesNothing) {
  testing_support::TempDir dir;
  dir.Write("file", "x");
  platform::SerialPort port;
  std::string error;
  for (const std::string& path : {dir.File("file"), dir.File("missing"), dir.path()}) {
    EXPECT_FALSE(port.Open(path, error)) << path;
    EXPECT_EQ(error, path + " is not a character device");
    EXPECT_FALSE(port.IsOpen());
  }
  struct stat st = {};
  EXPECT_NE(stat(dir.File("missing").c_str(), &st), 0);

  test_peers::PtyPair pty;
  ASSERT_TRUE(port.Open(pty.slave_path(), error)) << error;
  EXPECT_TRUE(port.IsOpen());
}

// BaudCode maps a rate to its termios speed constant. Any rate without one gives something false:
// zero, a negative rate, non-standard rates such as 12345 and 14400, and anything above 4000000.
TEST(SerialPort, BaudCodesAreTheStandardRatesOnly) {
  EXPECT_EQ(platform::BaudCode(9600), static_cast<unsigned>(B9600));
  EXPECT_EQ(platform::BaudCode(50), static_cast<unsigned>(B50));
  EXPECT_EQ(platform::BaudCode(4000000), static_cast<unsigned>(B4000000));
  for (const int32_t baud : {0, -9600, 12345, 14400, 4000001})
    EXPECT_FALSE(platform::BaudCode(baud)) << baud;
}

// Each case starts from flags set by some earlier configuration: every parity bit, hardware and
// software flow control, and 5-bit characters. BuildTermios must therefore clear bits as well as
// set them. Only the chosen parity bits may remain, characters become 8 bits, and two stop bits
// set CSTOPB.
TEST(SerialPort, TermiosCarriesParityDataAndStopBits) {
  struct Case {
    SerialParity parity;
    tcflag_t expected;
  };
  const Case cases[] = {
      {SerialParity::kNone, 0},
      {SerialParity::kOdd, PARENB | PARODD},
      {SerialParity::kEven, PARENB},
      {SerialParity::kMark, PARENB | CMSPAR | PARODD},
      {SerialParity::kSpace, PARENB | CMSPAR},
  };
  for (const auto& c : cases) {
    termios tio{};
    tio.c_cflag = PARENB | PARODD | CMSPAR | CRTSCTS | CS5;  // left over from before
    tio.c_iflag = IXON | IXOFF;
    SerialSettings s;
    s.baud = 19200;
    s.parity = c.parity;
    s.stop_bits = 2;
    // 1000 tenths of a second is 100 s. Cutting that value to one byte would give 232, so the
    // expected 255 shows the value is capped instead.
    s.read_timeout_ds = 1000;
    std::string error;
    ASSERT_TRUE(platform::BuildTermios(s, tio, error));
    EXPECT_EQ(tio.c_cflag & (PARENB | PARODD | CMSPAR), c.expected);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (CSTOPB | CREAD | CLOCAL | HUPCL),
              static_cast<tcflag_t>(CSTOPB | CREAD | CLOCAL | HUPCL));
    EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | IXANY), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u);
    // VMIN 0 with a nonzero VTIME makes a read return as soon as one byte arrives or when the
    // timer runs out.
    EXPECT_EQ(tio.c_cc[VMIN], 0);
    EXPECT_EQ(tio.c_cc[VTIME], 255);  // one byte holds at most 25.5 s
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B19200));
    EXPECT_EQ(cfgetispeed(&tio), static_cast<speed_t>(B19200));
  }
}

// Configure checks the rate before it changes the line. After a good setup at 38400, a failed one
// at 12345 leaves the device speed at B38400, as tcgetattr reads it back.
TEST(SerialPort, UnknownBaudRateLeavesTheLineAsItWas) {
  test_peers::PtyPair pty;
  platform::SerialPort port;
  std::string error;
  ASSERT_TRUE(port.Open(pty.slave_path(), error));
  SerialSettings s;
  s.baud = 38400;
  ASSERT_TRUE(port.Configure(s, error)) << error;
  s.baud = 12345;
  EXPECT_FALSE(port.Configure(s, error));
  EXPECT_EQ(error, "baud rate 12345 has no Linux speed code");
  termios tio{};
  tcgetattr(port.Handle(), &tio);
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B38400));
}

// With default settings, Read returns -1 at once when nothing is waiting. DiscardInput drops bytes
// that have already arrived, so only bytes written after it are read.
TEST(SerialPort, ReadsWithoutBlockingAndDiscardsStaleInput) {
  test_peers::PtyPair pty;
  platform::SerialPort port;
  std::string error;
  ASSERT_TRUE(port.Open(pty.slave_path(), error));
  ASSERT_TRUE(port.Configure(SerialSettings{}, error)) << error;
  std::array<uint8_t, 16> buf{};
  EXPECT_EQ(port.Read(buf), -1);  // nothing waiting: no wait either

  const uint8_t stale[] = {1, 2, 3};
  ASSERT_EQ(write(pty.far_end(), stale, sizeof stale), 3);
  // Waiting first makes sure the stale bytes have reached the slave end. Otherwise DiscardInput
  // could run before they arrive, and they would turn up in the next Read.
  ASSERT_TRUE(port.WaitReadable(2000));
  port.DiscardInput();
  EXPECT_EQ(port.Read(buf), -1);

  const uint8_t fresh[] = {7, 8};
  ASSERT_EQ(write(pty.far_end(), fresh, sizeof fresh), 2);
  ASSERT_TRUE(port.WaitReadable(2000));
  ASSERT_EQ(port.Read(buf), 2);
  EXPECT_EQ(buf[0], 7);

  const uint8_t out[] = {0x11, 0x03};
  EXPECT_EQ(port.Write(out, error), 2);
  std::array<uint8_t, 4> got{};
  EXPECT_EQ(read(pty.far_end(), got.data(), got.size()), 2);
}

// client_ is declared after listener_, so it is built with the port the listener was already
// given.
class TcpClientTest : public ::testing::Test {
 protected:
  // Accepts the client's connection on the listener.
  int AcceptOne() { return listener_.Accept(2000); }

  test_peers::TcpListener listener_;
  platform::TcpClient client_{"127.0.0.1", listener_.port()};
};

// Of the four bytes sent back, ReadByte takes the first. Available then counts the other three
// once they have arrived. ReadAvailable copies only as many as the buffer holds, and DiscardInput
// drops the rest.
TEST_F(TcpClientTest, ExchangesBytesAndReadsWhatIsBuffered) {
  std::string error;
  ASSERT_TRUE(client_.Connect(error)) << error;
  const int peer = AcceptOne();
  ASSERT_GE(peer, 0);
  EXPECT_TRUE(client_.Connected());
  const uint8_t req[] = {1, 2, 3};
  ASSERT_TRUE(client_.Write(req, error));
  std::array<uint8_t, 8> got{};
  EXPECT_EQ(recv(peer, got.data(), got.size(), 0), 3);

  const uint8_t answer[] = {9, 8, 7, 6};
  ASSERT_EQ(send(peer, answer, sizeof answer, 0), 4);
  uint8_t first = 0;
  ASSERT_EQ(client_.ReadByte(first, error), platform::TcpClient::ReadResult::kOk);
  EXPECT_EQ(first, 9);
  ASSERT_TRUE(WaitUntil([&] { return client_.Available() >= 3; }));
  EXPECT_EQ(client_.Available(), 3u);
  std::array<uint8_t, 2> small{};
  EXPECT_EQ(client_.ReadAvailable(small), 2u);  // bounded by the buffer given
  client_.DiscardInput();
  EXPECT_EQ(client_.Available(), 0u);
  close(peer);
}

// With a 100 ms timeout, ReadByte returns kTimeout and the connection stays up. Once the peer
// closes, Connected turns false and the client no longer holds a socket.
TEST_F(TcpClientTest, ReadTimesOutAndClosedPeerIsSeen) {
  client_.set_read_timeout_ms(100);
  std::string error;
  ASSERT_TRUE(client_.Connect(error));
  const int peer = AcceptOne();
  uint8_t b = 0;
  EXPECT_EQ(client_.ReadByte(b, error), platform::TcpClient::ReadResult::kTimeout);
  EXPECT_TRUE(client_.Connected());
  close(peer);
  EXPECT_TRUE(WaitUntil([&] { return !client_.Connected(); }));
  EXPECT_FALSE(client_.HasSocket());
}

TEST_F(TcpClientTest, WritingToAVanishedPeerFailsWithoutASignal) {
  std::string error;
  ASSERT_TRUE(client_.Connect(error));
  const int peer = AcceptOne();
  ASSERT_GE(peer, 0);
  sockaddr_in client_end{};
  socklen_t length = sizeof client_end;
  // The client's own port, as the accepted socket sees it, lets PeerClosedConnection pick out this
  // connection.
  ASSERT_EQ(getpeername(peer, reinterpret_cast<sockaddr*>(&client_end), &length), 0);
  close(peer);
  // The writes below must meet a peer that is gone, not one still closing.
  ASSERT_TRUE(WaitUntil([&] {
    return testing_support::PeerClosedConnection(ntohs(client_end.sin_port), listener_.port());
  }));
  std::array<uint8_t, 4096> block{};
  bool failed = false;
  // Blocks are written up to 50 times because a write to a closed peer can still be taken by the
  // kernel; only a later write fails.
  for (int i = 0; i < 50 && !failed; ++i) failed = !client_.Write(block, error);
  EXPECT_TRUE(failed);  // and the process is still here
  EXPECT_FALSE(client_.HasSocket());
}

// A refused connect fails with a message. Port 70000 lies outside the 16-bit port range and fails
// too.
TEST_F(TcpClientTest, RefusedConnectAndBadPortFail) {
  const testing_support::RefusingLoopbackPort refusing;
  platform::TcpClient refused("127.0.0.1", refusing.port());
  std::string error;
  EXPECT_FALSE(refused.Connect(error));
  EXPECT_FALSE(error.empty());
  platform::TcpClient bad_port("127.0.0.1", 70000);
  EXPECT_FALSE(bad_port.Connect(error));
}

}  // namespace
