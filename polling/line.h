#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "modbus/master_frame.h"
#include "polling/device_tables.h"

// The line a polling thread owns: a serial port or one TCP endpoint. The
// thread, its requests and (later) its transparent channel see only this
// surface; which kind of line it is was chosen once, when the line was made.

namespace polling {

// Receives the exchange-log lines of a line; empty = not logged.
using ExchangeLogSink = std::function<void(const std::string&)>;

// Where a line is and what it is called; the polling-thread set-up fills it.
struct LineSetup {
  int32_t ThreadNumber = 0;  // position in OprosThreads; names the exchange log
  std::string PortName;      // serial device path, or host of a TCP line
  std::string LineName;
  std::string Host;
  int32_t TcpPort = 0;
  int32_t TransportMode = tmSerialRtu;
  int TcpReadTimeoutMs = 6000;
  int TcpConnectTimeoutMs = 10000;
};

// Every line rests this long after an answer before its next request.
inline constexpr int64_t kAfterAnswerPauseMs = 3;

// The shared answer wait is raised to at least `floor` (to `raised` when
// below it) by every line at its start.
struct AnswerWaitFloor {
  int32_t floor = 0;
  int32_t raised = 0;
};

class Line {
 public:
  Line() = default;
  virtual ~Line() = default;
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  // Thread start: a TCP line makes its client and connects (a failure only
  // logs; a later receive reconnects). Serial lines open on first use.
  virtual void Start() = 0;
  // The line's name: the serial device path, or host:port.
  virtual std::string Name() const = 0;
  virtual AnswerWaitFloor AnswerWait() const = 0;

  // False when no request can go out (a serial port that does not open).
  virtual bool Open() = 0;
  // Applies the serial settings of the device being served when they differ
  // from the last ones applied. False when the line cannot carry them, or
  // when a serial line is given no device.
  virtual bool Configure(const TModBus_dev* device) = 0;
  virtual bool IsOpen() const = 0;
  virtual void Close() = 0;

  // Raw byte access, as a request and as a transparent channel use it.
  // Puts the bytes on the line unchanged in one piece, after dropping unread
  // input (a late answer to an earlier request must not pass for this one's).
  // False when the line is closed and nothing could be written: the request
  // then counts as empty. Secret bytes (a relay password) never reach a log
  // line, not even one of a failure.
  enum class Payload { kLoggable, kSecret };
  virtual bool Send(std::span<const uint8_t> bytes, Payload payload) = 0;
  // Collects an answer under the line's timing into `answer` (cleared
  // first). With wait_for_rest, a TCP line whose answer fails its RTU check
  // waits once for the rest; serial lines always stop on a whole RTU frame.
  virtual void Receive(modbus::FrameBuffer& answer, bool wait_for_rest) = 0;
  // Drops whatever arrived and was not read yet.
  virtual void DiscardInput() = 0;

  // A write that got no answer goes out once more (serial lines only).
  virtual bool RepeatsUnansweredWrites() const = 0;
};

// The line of the setup's transport mode: TCP for modes 1 and 2, serial for
// every other mode. Its log lines go to `log`, which must outlive it.
std::unique_ptr<Line> MakeLine(const LineSetup& setup, const ExchangeLogSink& log);

// Exchange-log form of bytes: two upper-case digits and a blank per byte.
std::string HexOf(std::span<const uint8_t> bytes);

}  // namespace polling
