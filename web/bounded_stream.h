#pragma once

#include <httplib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/socket.h"
#include "web/body_limits.h"
#include "web/chunk_framing.h"
#include "web/http_server.h"
#include "web/server_time.h"

// The stream under each request our servers serve: bounds on how long and
// how much a peer may send, whatever the library asks of it.

namespace web {

// The request line and headers together; the library bounds each header line
// only, not their number.
inline constexpr size_t kMaxHeadBytes = 64 * 1024;
// Chunk sizes and their line ends on the wire, beyond the body itself.
inline constexpr size_t kMaxChunkFramingBytes = 64 * 1024;
// How often a connection that waits for its peer looks whether the server is
// stopping.
inline constexpr int64_t kStopCheckMs = 50;
inline constexpr size_t kReadBufferBytes = 4096;

enum class Wait { kReady, kTimeout, kGone };

// A socket stream whose every request head must arrive whole before a
// deadline and within a byte budget, and whose body must keep coming at a
// minimum rate up to the size the head allowed, however slowly or
// generously the peer sends: the library's own stream bounds each read's
// wait only.
class BoundedStream final : public httplib::Stream {
 public:
  // input: what the peer has sent already and no request has taken.
  BoundedStream(socket_t sock, const std::atomic<socket_t>& listener, const HttpLimits& limits,
                std::string_view input);
  // What the peer has sent beyond the requests taken so far.
  std::string TakeUnread();

  // The next request's head must have arrived by the deadline.
  void BeginRequest(int64_t deadline);
  // The head has been read: the body may take up to body_bytes, at the
  // minimum rate, and chunks are held to the strict framing.
  void HeadComplete(size_t body_bytes, bool chunked);
  // The bytes of the head read so far, as they came: the library reads a
  // head one byte at a time, so at the head phase they are the whole head.
  std::string_view Head() const { return head_; }
  bool Failed() const { return failed_; }
  // The head ran past its budget; whether its request line had ended by then.
  bool HeadOverflowed() const { return head_overflow_; }
  bool RequestLineEnded() const { return line_ended_; }
  // The request line ended in LF alone, which the library gives up reading
  // without an answer (a header line so ended it answers with 400).
  bool RequestLineEndedBare() const { return request_line_bare_; }

  bool is_readable() const override;
  bool is_writable() const override;

  ssize_t read(char* ptr, size_t size) override;

  ssize_t write(const char* ptr, size_t size) override;

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    platform::PeerAddress(sock_, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    platform::LocalAddress(sock_, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  // Until when a read may wait for the peer: the head's deadline; in a body,
  // the end of the rate window.
  int64_t StallUntil(int64_t now) const;

  // Waits for the socket in short steps, so that a stopping server is not held.
  Wait WaitFor(platform::SocketWait wait, int64_t until) const;

  // Waits for input: a body whose rate window ended with enough bytes goes
  // on into the next window, until the peer stalls for the read time-out.
  bool WaitForInput();

  bool Fill();

  ssize_t Fail() {
    failed_ = true;
    return -1;
  }

  const socket_t sock_;
  const std::atomic<socket_t>& listener_;
  const HttpLimits& limits_;
  std::vector<char> buffer_;
  size_t offset_ = 0;
  size_t filled_ = 0;
  size_t budget_ = kMaxHeadBytes;
  bool failed_ = false;
  bool in_body_ = false;
  bool head_overflow_ = false;
  bool line_ended_ = false;
  bool request_line_bare_ = false;
  bool chunked_ = false;
  std::string head_;
  ChunkFraming framing_;
  int64_t deadline_ = 0;
  RateFloor rate_;
};

}  // namespace web
