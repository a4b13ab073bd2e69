#include "platform/head_gatherer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/spare_descriptor.h"

namespace platform {

namespace {

// How often the gatherer looks at its deadlines when nothing arrives.
constexpr int kTickMs = 50;
// Connections accepted in one round, so that a flood on the listener does
// not starve the heads already waiting.
constexpr int kAcceptsPerRound = 64;
constexpr size_t kReadBytes = 4096;
constexpr int64_t kMsPerSecond = 1000;
// The longest end of a head: LF CR LF.
constexpr size_t kHeadEndBytes = 3;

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

HeadGatherer::HeadGatherer() {
  if (pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
}

void HeadGatherer::Configure(int listener, HeadGathererLimits limits, HandOff hand_off) {
  listener_ = listener;
  // Accepts until none waits, without blocking; the connections it accepts
  // block as usual.
  if (listener_ >= 0) fcntl(listener_, F_SETFL, fcntl(listener_, F_GETFL) | O_NONBLOCK);
  KeepSpareDescriptor();
  limits_ = limits;
  hand_off_ = std::move(hand_off);
}

HeadGatherer::~HeadGatherer() {
  for (const int fd : wake_)
    if (fd >= 0) close(fd);
}

void HeadGatherer::Stop() {
  stopping_ = true;
  Wake();
}

void HeadGatherer::Wake() {
  const char byte = 0;
  if (wake_[1] >= 0) (void)!write(wake_[1], &byte, 1);
}

void HeadGatherer::GiveBack(WaitingConnection connection) {
  {
    std::lock_guard lock(returned_mutex_);
    if (!stopping_) {
      returned_.push_back(std::move(connection));
      connection.fd = -1;
    }
  }
  if (connection.fd >= 0) {
    CloseSocket(connection.fd);
    Closed();
    return;
  }
  Wake();
}

void HeadGatherer::TakeReturned(int64_t now) {
  std::vector<WaitingConnection> back;
  {
    std::lock_guard lock(returned_mutex_);
    back.swap(returned_);
  }
  for (auto& c : back) {
    c.searched = 0;
    c.since_ms = now;
    c.first_byte_ms = c.input.empty() ? -1 : now;
    c.last_byte_ms = c.first_byte_ms;
    waiting_.push_back(std::move(c));
  }
}

bool HeadGatherer::MakeRoom() {
  if (open_.load() < limits_.max_connections) return true;
  // Silent, or kept alive between requests: what it holds is worth least to
  // its peer, and a flood of silent connections cannot keep a browser out.
  const auto oldest = std::min_element(waiting_.begin(), waiting_.end(),
                                       [](const WaitingConnection& a, const WaitingConnection& b) {
                                         return a.since_ms < b.since_ms;
                                       });
  if (oldest == waiting_.end()) return false;
  Drop(*oldest);
  waiting_.erase(oldest);
  return true;
}

size_t HeadGatherer::Accept(int64_t now) {
  size_t appended = 0;
  for (int i = 0; i < kAcceptsPerRound; ++i) {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (OutOfResources(errno)) TurnAwayPeer(listener_, wake_[0]);
      break;
    }
    if (!MakeRoom()) {
      CloseSocket(fd);
      continue;
    }
    open_.fetch_add(1);
    const timeval send_wait{
        static_cast<time_t>(limits_.send_timeout_ms / kMsPerSecond),
        static_cast<suseconds_t>(limits_.send_timeout_ms % kMsPerSecond * kMsPerSecond)};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_wait, sizeof send_wait);
    WaitingConnection c;
    c.fd = fd;
    c.since_ms = now;
    c.requests_left = limits_.requests_per_connection;
    waiting_.push_back(std::move(c));
    // The one let go to make room is a new one only when no older one is
    // left; then every one here is new.
    appended = std::min(appended + 1, waiting_.size());
  }
  return appended;
}

bool HeadGatherer::Read(WaitingConnection& c, int64_t now) {
  char buffer[kReadBytes];
  const size_t room = limits_.max_head_bytes + 1 - std::min(c.input.size(), limits_.max_head_bytes);
  const ssize_t n = recv(c.fd, buffer, std::min(room, sizeof buffer), MSG_DONTWAIT);
  if (n == 0) return false;
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  if (c.first_byte_ms < 0) c.first_byte_ms = now;
  c.last_byte_ms = now;
  c.input.append(buffer, static_cast<size_t>(n));
  return true;
}

bool HeadGatherer::HeadWhole(WaitingConnection& c) const {
  // A head longer than a head may be goes on too, to be answered there.
  const std::string_view in = c.input;
  if (in.size() > limits_.max_head_bytes) return true;
  // An end may straddle what was searched and what came since.
  const size_t from = c.searched < kHeadEndBytes ? 0 : c.searched - (kHeadEndBytes - 1);
  c.searched = in.size();
  return EndsHead(in, from);
}

bool HeadGatherer::Expired(const WaitingConnection& c, int64_t now) const {
  if (c.first_byte_ms < 0) return now - c.since_ms >= limits_.first_byte_ms;
  return now - c.since_ms >= limits_.head_ms || now - c.last_byte_ms >= limits_.stall_ms ||
         c.head_spent_ms + (now - c.first_byte_ms) >= limits_.head_budget_ms;
}

void HeadGatherer::Drop(WaitingConnection& c) {
  CloseSocket(c.fd);
  c.fd = -1;
  Closed();
}

void HeadGatherer::Sweep(const std::vector<short>& ready, int64_t now) {
  for (size_t i = 0; i < waiting_.size(); ++i) {
    WaitingConnection& c = waiting_[i];
    if ((ready[i] & (POLLIN | POLLHUP | POLLERR)) != 0 && !Read(c, now)) {
      Drop(c);
      continue;
    }
    if (HeadWhole(c)) {
      c.head_spent_ms += now - c.first_byte_ms;
      WaitingConnection whole = std::move(c);
      c.fd = -1;
      hand_off_(std::move(whole));
      continue;
    }
    if (Expired(c, now)) Drop(c);
  }
  std::erase_if(waiting_, [](const WaitingConnection& c) { return c.fd < 0; });
}

void HeadGatherer::Run() {
  std::vector<pollfd> fds;
  std::vector<short> ready;
  int64_t ticked = SystemMonotonicMs();
  while (!stopping_) {
    const int64_t now = SystemMonotonicMs();
    if (tick_ && now - ticked >= kMsPerSecond) {
      ticked = now;
      tick_(now);
    }
    TakeReturned(now);
    // Heads that came whole with the connection's last request.
    Sweep(std::vector<short>(waiting_.size(), 0), now);
    fds.assign({{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}});
    for (const auto& c : waiting_) fds.push_back({c.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), kTickMs) < 0 && errno != EINTR) break;
    if ((fds[0].revents & POLLIN) != 0) {
      char sink[64];
      while (read(wake_[0], sink, sizeof sink) > 0) {
      }
    }
    const int64_t after = SystemMonotonicMs();
    ready.clear();
    for (size_t i = 2; i < fds.size(); ++i) ready.push_back(fds[i].revents);
    Sweep(ready, after);
    if ((fds[1].revents & POLLIN) != 0) {
      // A client sends its head as soon as it has connected: what has come
      // already is read now rather than a wake-up later.
      const size_t fresh = Accept(after);
      ready.assign(waiting_.size() - fresh, 0);
      ready.resize(waiting_.size(), POLLIN);
      Sweep(ready, after);
    }
  }
  for (auto& c : waiting_) Drop(c);
  waiting_.clear();
  {
    std::lock_guard lock(returned_mutex_);
    // Also when the loop ended on a failure of its own: a connection given
    // back from now on is closed by its server, as none would take it here.
    stopping_ = true;
    for (auto& c : returned_) Drop(c);
    returned_.clear();
  }
  if (listener_ >= 0) close(listener_);
}

}  // namespace platform
