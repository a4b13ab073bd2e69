/*
 * Wraps one client socket for the HTTP library and puts bounds on every request it reads. Reads
 * are served from an internal buffer, which starts out holding any input left over from earlier
 * requests. BeginRequest must come before each head: it sets the head's deadline and its byte
 * budget. HeadComplete switches to the body phase, with its own byte budget, strict chunk framing
 * and a minimum rate. Every wait runs in short steps that watch the shared listener, so a server
 * that is stopping is not held up. TakeUnread hands back whatever the requests did not consume.
 */
#include "web/bounded_stream.h"

#include <algorithm>
#include <cstring>

namespace web {

namespace {

// Whether the last `added` bytes of the head hold an LF without its CR.
bool BareLineFeed(std::string_view head, size_t added) {
  // Only the newly added bytes are scanned, but each one looks back one byte into the older head.
  // A CR that ended the previous one-byte read therefore still counts: with head "…\r" plus added
  // "\n", nothing is found. Requires added ≤ head.size().
  for (size_t i = head.size() - added; i < head.size(); ++i)
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) return true;
  return false;
}

}  // namespace

BoundedStream::BoundedStream(socket_t sock, const std::atomic<socket_t>& listener,
                             const HttpLimits& limits, std::string_view input)
    : sock_(sock),
      listener_(listener),
      limits_(limits),
      buffer_(input.begin(), input.end()),
      filled_(input.size()),
      rate_(limits.min_body_bytes_per_window, SecondsMs(limits.body_window_s)) {
  // The buffer never shrinks below the read size. filled_ marks where the carried-over input ends,
  // and bytes past it are scratch space.
  buffer_.resize(std::max(buffer_.size(), kReadBufferBytes));
}

std::string BoundedStream::TakeUnread() {
  std::string rest(buffer_.data() + offset_, filled_ - offset_);
  // Emptying the buffer makes the next read call Fill instead of handing back bytes already
  // returned here.
  offset_ = filled_ = 0;
  return rest;
}

// chunked_ and framing_ are not reset here. HeadComplete sets both before any body byte is read.
void BoundedStream::BeginRequest(int64_t deadline) {
  deadline_ = deadline;
  budget_ = kMaxHeadBytes;
  failed_ = false;
  in_body_ = false;
  head_overflow_ = false;
  line_ended_ = false;
  request_line_bare_ = false;
  head_.clear();
}

void BoundedStream::HeadComplete(size_t body_bytes, bool chunked) {
  // The framing allowance applies to a body of declared length as well. For example, a 1000-byte
  // body may read up to 1000 + 65536 bytes.
  budget_ = body_bytes + kMaxChunkFramingBytes;
  in_body_ = true;
  chunked_ = chunked;
  framing_ = ChunkFraming();
  rate_.Start(NowMs());
}

bool BoundedStream::is_readable() const {
  return offset_ < filled_ ||
         WaitFor(platform::SocketWait::kReadable, StallUntil(NowMs())) == Wait::kReady;
}

bool BoundedStream::is_writable() const {
  return WaitFor(platform::SocketWait::kWritable, NowMs() + SecondsMs(limits_.write_timeout_s)) ==
         Wait::kReady;
}

ssize_t BoundedStream::read(char* ptr, size_t size) {
  if (offset_ >= filled_ && !Fill()) return -1;
  const size_t n = std::min({size, filled_ - offset_, budget_});
  // n is zero only when the budget is spent or the caller asked for zero bytes. That counts as a
  // head overflow only before HeadComplete.
  if (n == 0) {
    head_overflow_ = !in_body_;
    return Fail();
  }
  std::copy_n(buffer_.data() + offset_, n, ptr);
  // The bytes are copied before they are checked. On failure offset_ does not advance, so they are
  // not consumed.
  if (in_body_ && chunked_ && !framing_.Take({ptr, n})) return Fail();
  if (!in_body_) {
    const bool in_request_line = !line_ended_;
    if (!line_ended_) line_ended_ = std::memchr(ptr, '\n', n) != nullptr;
    head_.append(ptr, n);
    // A line of a head ended by LF alone: the head is refused here, where
    // the library would pass over the line and wait on for another end.
    if (BareLineFeed(head_, n)) {
      // This is set only when the request line had not ended before this read. Since the head
      // arrives one byte at a time, that means the bare LF itself ended the request line.
      request_line_bare_ = in_request_line;
      return Fail();
    }
  }
  offset_ += n;
  budget_ -= n;
  return static_cast<ssize_t>(n);
}

ssize_t BoundedStream::write(const char* ptr, size_t size) {
  if (!is_writable()) return -1;
  return platform::SendSome(sock_, ptr, size);
}

int64_t BoundedStream::StallUntil(int64_t now) const {
  const int64_t stall = now + SecondsMs(limits_.read_timeout_s);
  // The earlier limit wins. With a 30 s read time-out and a head deadline 5 s away, the wait ends
  // in 5 s.
  return std::min(stall, in_body_ ? rate_.WindowEnd() : deadline_);
}

Wait BoundedStream::WaitFor(platform::SocketWait wait, int64_t until) const {
  for (;;) {
    if (listener_.load() == INVALID_SOCKET) return Wait::kGone;
    // Steps are capped at 50 ms so the listener is checked between them. A deadline 120 ms away
    // gives steps of 50, 50 and 20, then one zero-length poll before kTimeout.
    const int64_t step = std::clamp<int64_t>(until - NowMs(), 0, kStopCheckMs);
    const auto r = platform::WaitSocket(sock_, wait, static_cast<int>(step));
    if (r == platform::SocketReady::kReady) return Wait::kReady;
    if (r == platform::SocketReady::kFailed) return Wait::kGone;
    if (step == 0) return Wait::kTimeout;
  }
}

bool BoundedStream::WaitForInput() {
  const int64_t stall = NowMs() + SecondsMs(limits_.read_timeout_s);
  for (;;) {
    const Wait w = WaitFor(platform::SocketWait::kReadable, std::min(stall, StallUntil(NowMs())));
    if (w == Wait::kReady) return true;
    const int64_t now = NowMs();
    // In the head phase any timeout ends the wait. In a body, a window that closed with enough
    // bytes lets the wait continue until the peer has been silent for the whole read time-out.
    if (w == Wait::kGone || !in_body_ || now >= stall || !rate_.Holds(now)) return false;
  }
}

bool BoundedStream::Fill() {
  // Fail() returns -1, so comparing it with 0 records the failure and makes Fill return false.
  if (!WaitForInput()) return Fail() == 0;
  if (in_body_ && !rate_.Holds(NowMs())) return Fail() == 0;
  const ssize_t n = platform::ReceiveSome(sock_, buffer_.data(), buffer_.size());
  // Zero means the peer closed the connection and a negative value means a receive error; either
  // one ends the stream.
  if (n <= 0) return Fail() == 0;
  offset_ = 0;
  filled_ = static_cast<size_t>(n);
  // Chunk framing bytes count toward the rate, along with the body itself.
  if (in_body_) rate_.Count(filled_);
  return true;
}

}  // namespace web
