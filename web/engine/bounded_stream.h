#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "web/engine/body_limits.h"
#include "web/engine/http_server.h"

// The connection under a request while a worker serves it: a body must keep
// coming at a minimum rate and may take no more bytes than its head allowed,
// however slowly or generously the peer sends; a reply is written with each
// write waiting a bounded time.

namespace web {

// Chunk sizes and their line ends on the wire, beyond the body itself.
inline constexpr size_t kMaxChunkFramingBytes = 64 * 1024;
// How often a connection that waits for its peer looks whether the server is
// stopping.
inline constexpr int64_t kStopCheckMs = 50;
inline constexpr size_t kReadBufferBytes = 4096;

class BoundedStream {
 public:
  // input: what the peer has sent already beyond the head, which no request
  // has taken; stopping: set when the server stops, which ends every wait.
  BoundedStream(int fd, const std::atomic<bool>& stopping, const HttpLimits& limits,
                std::string input);

  // The body begins: it may take up to `bytes` off the wire, at the minimum
  // rate.
  void BeginBody(size_t bytes);
  // What has come of the body and is not taken yet, waiting for more when
  // nothing is here; empty once the peer stalled or closed, the body's bytes
  // are spent, or the server stops (then Failed()).
  std::string_view Peek();
  void Take(size_t n);
  // What the peer has sent beyond the requests taken so far.
  std::string TakeUnread();
  bool Failed() const { return failed_; }

  // Sends all bytes, each write waiting up to the write time-out for the peer
  // to take some; false (and Failed()) when it does not.
  bool Write(std::string_view bytes);

 private:
  // Waits for input: a body whose rate window ended with enough bytes goes
  // on into the next window, until the peer stalls for the read time-out.
  bool WaitForInput();
  bool Fill();
  std::string_view Fail() {
    failed_ = true;
    return {};
  }

  const int fd_;
  const std::atomic<bool>& stopping_;
  const HttpLimits& limits_;
  std::string buffer_;
  size_t offset_ = 0;
  size_t budget_ = 0;
  bool failed_ = false;
  RateFloor rate_;
};

}  // namespace web
