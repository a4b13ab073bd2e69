#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

struct termios;

namespace platform {

enum class SerialParity { kNone, kOdd, kEven, kMark, kSpace };

struct SerialSettings {
  int32_t baud = 9600;
  int data_bits = 8;  // 5..8
  int stop_bits = 1;  // 1 or 2
  SerialParity parity = SerialParity::kNone;
  // Kernel read time-out in tenths of a second (VTIME), with a minimum read
  // count of 0. Reads of a port opened non-blocking do not wait for it.
  int read_timeout_ds = 0;
};

// The termios speed code of a baud rate, when Linux has one.
std::optional<unsigned> BaudCode(int32_t baud);

// Raw-mode terminal settings for a line: receiver on, modem lines ignored,
// hang-up on close, no flow control, VMIN 0. False (tio untouched, error
// set) when the baud rate has no speed code.
bool BuildTermios(const SerialSettings& settings, ::termios& tio, std::string& error);

// A raw serial line. Only an existing character device is opened: a name
// that is missing or names a file is refused and nothing is created.
class SerialPort {
 public:
  SerialPort() = default;
  ~SerialPort() { Close(); }
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Opens read-write, without a controlling terminal, with synchronous
  // writes, non-blocking unless told otherwise. On failure returns false and
  // sets error to a readable reason.
  bool Open(const std::string& path, std::string& error, bool non_blocking = true);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  int Handle() const { return fd_; }

  // Raw mode, receiver on, modem lines ignored, hang-up on close, no flow
  // control, applied at once. Fails without touching the line when the baud
  // rate has no speed code (a line is never hung up by speed 0).
  bool Configure(const SerialSettings& settings, std::string& error);

  // One write call; returns the bytes written or -1 (error then set).
  ptrdiff_t Write(std::span<const uint8_t> bytes, std::string& error);
  // One read of what is waiting, at most out.size() bytes; returns the
  // count, or -1 on failure or when nothing is waiting.
  ptrdiff_t Read(std::span<uint8_t> out);
  // Waits up to timeout_ms for input; true when bytes are waiting.
  bool WaitReadable(int timeout_ms);
  // Drops whatever arrived and was not read yet.
  void DiscardInput();
  // True when the line is gone (hung up, the adapter unplugged): no read or
  // write on this handle will work again. Does not wait.
  bool HungUp() const;

 private:
  int fd_ = -1;
};

}  // namespace platform
