/*
 * Builds test peers that break Modbus framing. Flooder opens one loopback TCP connection and, on
 * its own thread, sends a repeated filler chunk until the object is destroyed, counting the bytes
 * the kernel accepted; if socket or connect fails, no thread starts and connected() stays false.
 * The free functions build reads of one holding register for unit 1, and their answers, in MBAP or
 * RTU form, with a chosen length field or a broken CRC.
 */
#include "tests/peers/hostile_master.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tests/peers/hex.h"

namespace test_peers {

namespace {

constexpr size_t kChunk = 64 * 1024;
// A send blocked by a server that reads nothing gives up this often, so that
// the flooder sees its stop.
constexpr suseconds_t kSendWaitUs = 50 * 1000;

}  // namespace

Flooder::Flooder(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) close(fd);
    return;
  }
  const timeval wait{0, kSendWaitUs};
  // The send timeout turns a blocked send into an EAGAIN return, so Run loops back and checks
  // stop_ about every 50 ms.
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  fd_ = fd;
  thread_ = std::thread([this] { Run(); });
}

Flooder::~Flooder() {
  // stop_ is set before the join so that Run leaves its loop; the socket is closed only after the
  // thread has ended, so Run never sends on a closed descriptor.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
}

void Flooder::Run() {
  // Bytes of no frame: no unit address 1, MBAP lengths that never match.
  const std::string garbage(kChunk, '\x5a');
  while (!stop_) {
    // Only the bytes actually taken are counted; any error other than a timeout or an interrupt
    // ends the thread, and fd_ stays open until destruction.
    const ssize_t n = send(fd_, garbage.data(), garbage.size(), MSG_NOSIGNAL);
    if (n > 0) {
      sent_ += static_cast<size_t>(n);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return;
    }
  }
}

}  // namespace test_peers

namespace test_peers {

namespace {

std::string Word(uint16_t w) {
  return {static_cast<char>(w >> 8), static_cast<char>(w & 0xFFU)};
}

}  // namespace

std::string MbapRead(uint16_t trans_id, uint16_t address, uint16_t length) {
  // Word writes big-endian; with the default length 6 this is a well-formed request, e.g. address
  // 0x6B ends in 00 6B 00 01.
  return Word(trans_id) + Word(0) + Word(length) + Bytes("01 03") + Word(address) + Word(1);
}

std::string MbapReadAnswer(uint16_t trans_id, uint16_t value) {
  return Word(trans_id) + Word(0) + Word(5) + Bytes("01 03 02") + Word(value);
}

std::string RtuRead(uint16_t address) {
  // WithCrc takes hex text, so the raw bytes go through Hex first.
  return WithCrc(Hex(Bytes("01 03") + Word(address) + Word(1)));
}

std::string RtuReadWithBadCrc(uint16_t address) {
  std::string frame = RtuRead(address);
  // The last byte is the CRC's high byte, and the XOR changes it, so the frame no longer checks.
  frame.back() = static_cast<char>(frame.back() ^ 0x5A);
  return frame;
}

std::string RtuReadAnswer(uint16_t value) {
  return WithCrc(Hex(Bytes("01 03 02") + Word(value)));
}

}  // namespace test_peers
