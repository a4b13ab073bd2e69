/*
 * Opens a Linux character device as a raw serial line and wraps single read, write and poll calls
 * on its descriptor fd_, the only state the methods share. Open stores fd_ only after the path
 * proves to be a character device both before and after it is opened. Configure reads the line's
 * current attributes, lets BuildTermios rewrite them from the settings through the baud table and
 * the two flag helpers, and applies them at once.
 */
#include "platform/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace platform {

namespace {

struct BaudEntry {
  int32_t baud;
  speed_t code;
};

// Linux's standard rates; B0 is not a rate but the hang-up request.
constexpr BaudEntry kBaudCodes[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

constexpr int kMaxReadTimeoutDs = 255;  // VTIME is one byte

// Any value but 5, 6 or 7 gives CS8, so 8 and an out-of-range count alike select eight data bits.
tcflag_t DataBitsFlag(int bits) {
  switch (bits) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    default:
      return CS8;
  }
}

// kNone, and any value not listed, gives 0: no parity bit is sent or checked.
tcflag_t ParityFlags(SerialParity parity) {
  switch (parity) {
    case SerialParity::kOdd:
      return PARENB | PARODD;
    case SerialParity::kEven:
      return PARENB;
    case SerialParity::kMark:  // stick parity: PARODD selects mark
      return PARENB | CMSPAR | PARODD;
    case SerialParity::kSpace:
      return PARENB | CMSPAR;
    default:
      return 0;
  }
}

std::string CallFailureText(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

// Exact match only: 9601 has no entry, and neither has 0, since B0 is kept out of the table.
std::optional<unsigned> BaudCode(int32_t baud) {
  for (const auto& e : kBaudCodes)
    if (e.baud == baud) return e.code;
  return std::nullopt;
}

// Closing first means a failed Open leaves the port closed rather than still on the device it had
// before.
bool SerialPort::Open(const std::string& path, std::string& error, bool non_blocking) {
  Close();
  struct stat st = {};
  if (stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) {
    error = path + " is not a character device";
    return false;
  }
  // No O_CREAT: a path that vanished in between is not replaced by a file.
  const int flags = O_RDWR | O_NOCTTY | O_SYNC | O_CLOEXEC | (non_blocking ? O_NONBLOCK : 0);
  const int fd = open(path.c_str(), flags);
  if (fd < 0) {
    error = CallFailureText(path.c_str());
    return false;
  }
  // The opened descriptor is checked again because the path could name something else by the time
  // open ran than when stat looked.
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
    close(fd);
    error = path + " is not a character device";
    return false;
  }
  fd_ = fd;
  return true;
}

void SerialPort::Close() {
  if (fd_ >= 0) close(std::exchange(fd_, -1));
}

bool BuildTermios(const SerialSettings& settings, ::termios& tio, std::string& error) {
  const auto code = BaudCode(settings.baud);
  if (!code) {
    error = "baud rate " + std::to_string(settings.baud) + " has no Linux speed code";
    return false;
  }
  cfmakeraw(&tio);
  // Every size, stop, parity and hardware-flow bit is cleared before the ORs below, so none of the
  // port's earlier settings mixes with the new frame.
  tio.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS);
  tio.c_cflag |= CREAD | CLOCAL | HUPCL | DataBitsFlag(settings.data_bits);
  if (settings.stop_bits == 2) tio.c_cflag |= CSTOPB;
  tio.c_cflag |= ParityFlags(settings.parity);
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  // With VMIN 0 a blocking read returns once any byte is in or after VTIME tenths; read_timeout_ds
  // 300 is clamped to 255 (25.5 s), and -5 to 0, a read that never waits.
  tio.c_cc[VTIME] =
      static_cast<cc_t>(std::min(std::max(settings.read_timeout_ds, 0), kMaxReadTimeoutDs));
  cfsetispeed(&tio, *code);
  cfsetospeed(&tio, *code);
  return true;
}

bool SerialPort::Configure(const SerialSettings& settings, std::string& error) {
  termios tio{};
  if (tcgetattr(fd_, &tio) != 0) {
    error = CallFailureText("tcgetattr");
    return false;
  }
  if (!BuildTermios(settings, tio, error)) return false;
  if (tcsetattr(fd_, TCSANOW, &tio) != 0) {
    error = CallFailureText("tcsetattr");
    return false;
  }
  return true;
}

ptrdiff_t SerialPort::Write(std::span<const uint8_t> bytes, std::string& error) {
  const ssize_t n = write(fd_, bytes.data(), bytes.size());
  if (n < 0) error = std::strerror(errno);
  return n;
}

ptrdiff_t SerialPort::Read(std::span<uint8_t> out) {
  if (fd_ < 0 || out.empty()) return -1;
  // A terminal without data returns 0 or EAGAIN depending on VTIME; both
  // mean nothing is waiting.
  const ssize_t n = read(fd_, out.data(), out.size());
  // Nothing waiting (0, or EAGAIN on a non-blocking port) and a real error both come out as -1.
  return n > 0 ? n : -1;
}

bool SerialPort::WaitReadable(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  return poll(&p, 1, timeout_ms) > 0 && (p.revents & POLLIN) != 0;
}

bool SerialPort::HungUp() const {
  if (fd_ < 0) return false;
  pollfd p{fd_, 0, 0};
  // With no events asked for, poll still reports hang-up, error and invalid-descriptor states, and
  // a timeout of 0 makes it only look.
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void SerialPort::DiscardInput() {
  if (fd_ >= 0) tcflush(fd_, TCIFLUSH);
}

}  // namespace platform
