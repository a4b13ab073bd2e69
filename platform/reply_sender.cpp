#include "platform/reply_sender.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include "platform/clock.h"
#include "platform/socket.h"

namespace platform {

namespace {

// How often the loop looks at its deadlines when nothing happens.
constexpr int kTickMs = 50;
constexpr size_t kSinkBytes = 4096;

}  // namespace

struct ReplySender::Held {
  OutgoingReply reply;
  size_t sent = 0;  // of head and body together
  bool lingering = false;
  bool broken = false;  // a send failed: the peer has gone
  size_t thrown = 0;
  int64_t deadline_ms = 0;  // writing: of the next progress; lingering: of the whole

  size_t Total() const { return reply.head.size() + reply.body_size; }
  // Sends what the socket takes of the bytes not yet sent, up to the end of
  // the head or of the body.
  ssize_t SendRest() const {
    if (sent < reply.head.size()) {
      const std::string_view rest = std::string_view(reply.head).substr(sent);
      return SendNow(reply.connection.fd, rest.data(), rest.size());
    }
    const size_t in_body = sent - reply.head.size();
    return reply.body->SendAt(reply.connection.fd, reply.body_from + in_body,
                              reply.body_size - in_body);
  }
};

ReplySender::ReplySender(HeadGatherer& gatherer, ReplySenderLimits limits)
    : gatherer_(gatherer), limits_(limits) {
  if (pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
}

ReplySender::~ReplySender() {
  for (const int fd : wake_)
    if (fd >= 0) close(fd);
}

void ReplySender::Stop() {
  stopping_ = true;
  Wake();
}

void ReplySender::Wake() {
  const char byte = 0;
  if (wake_[1] >= 0) (void)!write(wake_[1], &byte, 1);
}

void ReplySender::Close(int fd) {
  CloseSocket(fd);
  gatherer_.Closed();
}

bool ReplySender::WriteSome(Held& h) {
  while (h.sent < h.Total()) {
    const ssize_t n = h.SendRest();
    h.broken = n < 0;
    if (n <= 0) return false;
    h.sent += static_cast<size_t>(n);
  }
  return true;
}

void ReplySender::Send(OutgoingReply reply) {
  if (!reply.body) reply.body_size = 0;
  Held h{std::move(reply)};
  if (WriteSome(h)) {
    Finish(h, SystemMonotonicMs());
    if (!h.lingering) return;
  } else if (h.broken) {
    return Close(h.reply.connection.fd);
  }
  {
    std::lock_guard lock(incoming_mutex_);
    if (!stopping_) {
      incoming_.push_back(std::move(h));
      h.reply.connection.fd = -1;
    }
  }
  if (h.reply.connection.fd >= 0) return Close(h.reply.connection.fd);
  Wake();
}

void ReplySender::Finish(Held& h, int64_t now) {
  WaitingConnection& c = h.reply.connection;
  if (h.reply.after == AfterReply::kGiveBack) {
    gatherer_.GiveBack(std::move(c));
  } else if (h.reply.after == AfterReply::kLinger && !h.lingering) {
    // The peer is given time to take the reply before the close: a close
    // with its input unread would reset the connection and could cost it
    // the reply.
    EndSending(c.fd);
    h.lingering = true;
    h.deadline_ms = now + limits_.linger_ms;
    return;
  } else {
    Close(c.fd);
  }
  c.fd = -1;
}

bool ReplySender::Drain(Held& h) const {
  char sink[kSinkBytes];
  for (;;) {
    const ssize_t n = recv(h.reply.connection.fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
      return false;
    if (n < 0) return true;
    h.thrown += static_cast<size_t>(n);
    if (h.thrown >= limits_.linger_bytes) return false;
  }
}

bool ReplySender::Step(Held& h, short ready, int64_t now) {
  if (h.lingering) {
    if ((ready != 0 && !Drain(h)) || now >= h.deadline_ms) {
      Close(h.reply.connection.fd);
      return false;
    }
    return true;
  }
  const bool failed = (ready & (POLLERR | POLLHUP | POLLNVAL)) != 0;
  const size_t before = h.sent;
  const bool done = !failed && WriteSome(h);
  if (h.sent != before) h.deadline_ms = now + limits_.write_ms;
  if (done) {
    Finish(h, now);
    return h.lingering;
  }
  if (failed || h.broken || now >= h.deadline_ms) {
    Close(h.reply.connection.fd);
    return false;
  }
  return true;
}

void ReplySender::TakeIncoming(int64_t now) {
  std::vector<Held> in;
  {
    std::lock_guard lock(incoming_mutex_);
    in.swap(incoming_);
  }
  for (auto& h : in) {
    if (!h.lingering) h.deadline_ms = now + limits_.write_ms;
    held_.push_back(std::move(h));
  }
}

void ReplySender::Run() {
  std::vector<pollfd> fds;
  while (!stopping_) {
    TakeIncoming(SystemMonotonicMs());
    fds.assign({{wake_[0], POLLIN, 0}});
    for (const auto& h : held_)
      fds.push_back({h.reply.connection.fd, static_cast<short>(h.lingering ? POLLIN : POLLOUT), 0});
    if (poll(fds.data(), fds.size(), kTickMs) < 0 && errno != EINTR) break;
    if ((fds[0].revents & POLLIN) != 0) {
      char sink[64];
      while (read(wake_[0], sink, sizeof sink) > 0) {
      }
    }
    const int64_t now = SystemMonotonicMs();
    size_t kept = 0;
    for (size_t i = 0; i < held_.size(); ++i)
      if (Step(held_[i], fds[i + 1].revents, now)) {
        if (kept != i) held_[kept] = std::move(held_[i]);
        ++kept;
      }
    held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(kept), held_.end());
  }
  std::lock_guard lock(incoming_mutex_);
  // Also when the loop ended on a failure of its own: a reply sent from now
  // on closes its connection on its serving thread.
  stopping_ = true;
  for (auto& h : held_) Close(h.reply.connection.fd);
  for (auto& h : incoming_) Close(h.reply.connection.fd);
  held_.clear();
  incoming_.clear();
}

}  // namespace platform
