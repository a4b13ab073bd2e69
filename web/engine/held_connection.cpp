#include "web/engine/held_connection.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "platform/socket.h"
#include "web/engine/server_time.h"

namespace web {

namespace {

constexpr size_t kReadBytes = 4096;
// The longest end of a head: LF CR LF.
constexpr size_t kHeadEndBytes = 3;
// A reply shows its pace only after this long.
constexpr int64_t kPaceShownMs = 1000;

// Whether the bytes from `from` on end a head: an empty line after CR LF,
// or any line ended by LF alone. A head may not have such a line, and is
// handed on as it stands, to be refused by its server at once rather than
// left to run out its time here.
bool EndsHead(std::string_view in, size_t from) {
  if (in.find("\n\r\n", from) != std::string_view::npos) return true;
  for (size_t at = in.find('\n', from); at != std::string_view::npos; at = in.find('\n', at + 1))
    if (at == 0 || in[at - 1] != '\r') return true;
  return false;
}

}  // namespace

void ReplyPace::Start(int64_t now, size_t total) {
  total_ = total;
  taken_ = 0;
  start_ms_ = progress_ms_ = window_ms_ = now;
  window_taken_ = 0;
}

bool ReplyPace::Holds(int64_t now, size_t taken, const ConnectionLimits& limits) {
  if (taken > taken_) {
    taken_ = taken;
    progress_ms_ = now;
  }
  if (taken_ >= total_) return true;
  if (now - progress_ms_ >= limits.write_ms) return false;
  if (now - window_ms_ < limits.floor_window_ms) return true;
  // A reply with less than the floor left owes only what was left.
  const size_t owed = std::min(limits.floor_bytes, total_ - window_taken_);
  if (taken_ - window_taken_ < owed) return false;
  window_ms_ = now;
  window_taken_ = taken_;
  return true;
}

double ReplyPace::Rate(int64_t now) const {
  const int64_t spent = now - start_ms_;
  if (spent < kPaceShownMs) return std::numeric_limits<double>::max();
  return static_cast<double>(taken_) * static_cast<double>(kMsPerSecond) /
         static_cast<double>(spent);
}

HeldConnection HeldConnection::FromReply(OutgoingReply reply) {
  HeldConnection h;
  h.phase = Phase::kSending;
  h.c = std::move(reply.connection);
  h.head = std::move(reply.head);
  if (reply.body) {
    h.body = std::move(reply.body);
    h.body_from = reply.body_from;
    h.body_size = reply.body_size;
  }
  h.end = reply.end;
  return h;
}

void HeldConnection::WaitForHead(int64_t now) {
  tail = phase != Phase::kHead && sent > 0;
  phase = Phase::kHead;
  // What was sent of the reply stays counted, for its tail.
  head.clear();
  body.reset();
  body_from = body_size = 0;
  searched = 0;
  since_ms = now;
  first_byte_ms = c.input.empty() ? -1 : now;
  last_byte_ms = first_byte_ms;
}

bool HeldConnection::ReadHead(size_t max_head_bytes, int64_t now) {
  char buffer[kReadBytes];
  // One byte beyond the most a head may take tells that it took more.
  const size_t room = max_head_bytes + 1 - std::min(c.input.size(), max_head_bytes);
  const ssize_t n = platform::ReceiveNow(c.fd, buffer, std::min(room, sizeof buffer));
  if (n == platform::kNothingYet) return true;
  if (n <= 0) return false;
  if (first_byte_ms < 0) first_byte_ms = now;
  last_byte_ms = now;
  c.input.append(buffer, static_cast<size_t>(n));
  return true;
}

bool HeldConnection::HeadWhole(size_t max_head_bytes) {
  // A head longer than a head may be goes on too, to be answered there.
  const std::string_view in = c.input;
  if (in.size() > max_head_bytes) return true;
  // An end may straddle what was searched and what came since.
  const size_t from = searched < kHeadEndBytes ? 0 : searched - (kHeadEndBytes - 1);
  searched = in.size();
  return EndsHead(in, from);
}

bool HeldConnection::HeadExpired(const ConnectionLimits& limits, int64_t now) const {
  if (tail) return false;  // the reply's pace holds it meanwhile
  if (first_byte_ms < 0) return now - since_ms >= limits.first_byte_ms;
  return now - since_ms >= limits.head_ms || now - last_byte_ms >= limits.stall_ms ||
         c.head_spent_ms + (now - first_byte_ms) >= limits.head_budget_ms;
}

bool HeldConnection::WriteSome() {
  while (sent < Total()) {
    ssize_t n = 0;
    if (sent < head.size()) {
      const std::string_view rest = std::string_view(head).substr(sent);
      n = platform::SendNow(c.fd, rest.data(), rest.size());
    } else {
      const size_t in_body = sent - head.size();
      n = body->SendAt(c.fd, body_from + in_body, body_size - in_body);
    }
    broken = n < 0;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool HeldConnection::Measure(const ConnectionLimits& limits, int64_t now) {
  if (!Reading() || Gone(now)) return true;
  // What the peer has not acknowledged is still on its way; what it has,
  // it has taken. A connection kept alive may still carry the end of an
  // earlier reply.
  size_t unsent = platform::UnsentBytes(c.fd);
  if (phase == Phase::kClosing && unsent > 0) --unsent;  // the end of our side
  const size_t taken = sent > unsent ? sent - unsent : 0;
  if (!pace.Holds(now, taken, limits)) return false;
  if (tail && unsent == 0) {
    // The wait for the next head, as the peer sees it, begins now.
    tail = false;
    if (first_byte_ms < 0) since_ms = now;
  }
  return true;
}

bool HeldConnection::Gone(int64_t now) {
  // Our side has ended: its end is the one thing the peer may not have
  // acknowledged yet.
  if (phase == Phase::kClosing && gone_ms < 0 && platform::UnsentBytes(c.fd) <= 1) gone_ms = now;
  return gone_ms >= 0;
}

bool HeldConnection::Drain(size_t most) {
  char sink[kReadBytes];
  for (;;) {
    const ssize_t n = platform::ReceiveNow(c.fd, sink, sizeof sink);
    if (n == platform::kNothingYet) return true;
    if (n <= 0) return false;
    thrown += static_cast<size_t>(n);
    if (thrown >= most) return false;
  }
}

}  // namespace web
