/*
 * Reads and writes a blocking socket while splitting every wait into steps no longer than
 * kStopCheckMs, so that a stop is seen quickly. Peek shows the buffered bytes, capped at what the
 * body budget set by BeginBody still allows. When the buffer is spent, Peek refills it through
 * Fill, which waits under both the read time-out and the rate floor. Take consumes what Peek
 * showed. Until BeginBody gives a budget, Peek fails.
 */
#include "web/engine/bounded_stream.h"

#include <algorithm>

#include "platform/socket.h"
#include "web/engine/server_time.h"

namespace web {

namespace {

enum class Wait { kReady, kTimeout, kGone };

// Waits for the socket in short steps, so that a stopping server is not held.
Wait WaitFor(int fd, platform::SocketWait wait, int64_t until, const std::atomic<bool>& stopping) {
  for (;;) {
    if (stopping.load()) return Wait::kGone;
    // The step is clamped between 0 and kStopCheckMs. A deadline 120 ms away waits 50, 50 and 20
    // ms, then a zero-length poll, so input that is already waiting still wins over the time-out.
    const int64_t step = std::clamp<int64_t>(until - NowMs(), 0, kStopCheckMs);
    const auto r = platform::WaitSocket(fd, wait, static_cast<int>(step));
    if (r == platform::SocketReady::kReady) return Wait::kReady;
    if (r == platform::SocketReady::kFailed) return Wait::kGone;
    if (step == 0) return Wait::kTimeout;
  }
}

}  // namespace

BoundedStream::BoundedStream(int fd, const std::atomic<bool>& stopping, const HttpLimits& limits,
                             std::string input)
    : fd_(fd),
      stopping_(stopping),
      limits_(limits),
      buffer_(std::move(input)),
      rate_(limits.min_body_bytes_per_window, SecondsMs(limits.body_window_s)) {}

void BoundedStream::BeginBody(size_t bytes) {
  budget_ = bytes;
  rate_.Start(NowMs());
}

std::string_view BoundedStream::Peek() {
  if (budget_ == 0) return Fail();
  if (offset_ >= buffer_.size() && !Fill()) return Fail();
  // Capping at budget_ hides any bytes beyond the body, which belong to the next request.
  return std::string_view(buffer_).substr(offset_, budget_);
}

void BoundedStream::Take(size_t n) {
  // Clamped, so a Take larger than what was shown cannot pass the buffer or the body's budget.
  n = std::min({n, buffer_.size() - offset_, budget_});
  offset_ += n;
  budget_ -= n;
}

std::string BoundedStream::TakeUnread() {
  std::string rest = buffer_.substr(offset_);
  buffer_.clear();
  offset_ = 0;
  return rest;
}

bool BoundedStream::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    // The deadline is renewed for each partial write, so the whole reply may take several write
    // time-outs.
    const int64_t until = NowMs() + SecondsMs(limits_.write_timeout_s);
    if (WaitFor(fd_, platform::SocketWait::kWritable, until, stopping_) != Wait::kReady) break;
    const ssize_t n = platform::SendSome(fd_, bytes.data(), bytes.size());
    if (n <= 0) break;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  failed_ = failed_ || !bytes.empty();
  return bytes.empty();
}

bool BoundedStream::WaitForInput() {
  const int64_t stall = NowMs() + SecondsMs(limits_.read_timeout_s);
  for (;;) {
    // Wakes at the end of the rate window even without input, so a body that comes too slowly is
    // stopped without waiting for the full stall time-out.
    const int64_t until = std::min(stall, rate_.WindowEnd());
    const Wait w = WaitFor(fd_, platform::SocketWait::kReadable, until, stopping_);
    if (w == Wait::kReady) return true;
    const int64_t now = NowMs();
    if (w == Wait::kGone || now >= stall || !rate_.Holds(now)) return false;
  }
}

bool BoundedStream::Fill() {
  // Checked again after input arrives, because the window may have ended short while the wait went
  // on.
  if (!WaitForInput() || !rate_.Holds(NowMs())) return false;
  char chunk[kReadBufferBytes];
  const ssize_t n = platform::ReceiveSome(fd_, chunk, sizeof chunk);
  if (n <= 0) return false;
  // Replacing the buffer loses nothing, because Peek calls Fill only once the offset has reached
  // its end.
  buffer_.assign(chunk, static_cast<size_t>(n));
  offset_ = 0;
  rate_.Count(buffer_.size());
  return true;
}

}  // namespace web
