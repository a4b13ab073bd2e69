#include "web/engine/connection_loop.h"

#include <exception>
#include <iterator>
#include <tuple>

#include "core/service_log.h"
#include "platform/cp1251.h"
#include "platform/errors.h"
#include "platform/spare_descriptor.h"
#include "web/engine/server_time.h"

namespace web {

namespace {

// How often the loop looks at its deadlines when nothing happens.
constexpr int kPollMs = 50;
// How often it reads how far each reply has got.
constexpr int64_t kMeasureMs = 200;
// Connections accepted in one round, so that a flood on the listener does
// not starve the connections already here.
constexpr int kAcceptsPerRound = 64;
// The places of the wake pipe and the listener in each round's poll; the
// connections follow.
constexpr size_t kWakeAt = 0;
constexpr size_t kListenerAt = 1;
constexpr size_t kFirstHeldAt = 2;

unsigned Wants(const HeldConnection& h) {
  return h.phase == Phase::kSending ? platform::kCanWrite : platform::kCanRead;
}

// Who gives way first when the server is full: the lower, the sooner.
// A connection lingering after its reply has had all it came for; one
// waiting for a head (silent, or kept alive between requests) holds what is
// worth least to its peer after that, and a flood of silent connections
// cannot keep a browser out; of the readers of replies, the slowest.
std::tuple<int, double> GiveWayOrder(const HeldConnection& h, int64_t now) {
  if (h.Lingering()) return {0, static_cast<double>(h.gone_ms)};
  if (!h.Reading()) return {1, static_cast<double>(h.since_ms)};
  return {2, h.pace.Rate(now)};
}

}  // namespace

ConnectionLoop::ConnectionLoop(int listener, ConnectionLimits limits, Dispatch dispatch, Tick tick)
    : listener_(listener),
      limits_(std::move(limits)),
      dispatch_(std::move(dispatch)),
      tick_(std::move(tick)) {
  try {
    wake_ = std::make_unique<platform::WakePipe>();
  } catch (...) {
    platform::CloseSocket(listener_);
    throw;
  }
  // Accepts until none waits, without blocking; the connections it accepts
  // block as usual, for the workers.
  platform::MakeNonBlocking(listener_);
}

ConnectionLoop::~ConnectionLoop() {
  // Run never ran; otherwise it has closed everything.
  if (listener_ >= 0) CloseAll();
}

void ConnectionLoop::Stop() {
  stopping_ = true;
  wake_->Wake();
}

void ConnectionLoop::Run() {
  try {
    Loop();
  } catch (...) {
    // Whatever it held is closed below, so that no peer waits for a reply
    // that will never come; the server serves no more.
    failed_ = true;
    core::LogFailure("Ошибка HTTP сервера ("_w + limits_.name + "), соединения закрыты: "_w,
                     std::current_exception());
  }
  CloseAll();
}

void ConnectionLoop::Loop() {
  while (!stopping_) {
    const int64_t now = NowMs();
    TakeIncoming(now);
    if (now >= next_tick_ms_) {
      next_tick_ms_ = now + limits_.tick_ms;
      NoteLettingGo(now);
      if (tick_) tick_(now);
    }
    poll_.Clear();
    poll_.Add(wake_->ReadEnd(), platform::kCanRead);
    poll_.Add(listener_, platform::kCanRead);
    for (const Held& h : held_) poll_.Add(h.c.fd, Wants(h));
    if (!poll_.Wait(kPollMs)) throw platform::Error("the connections cannot be polled");
    if (poll_.Ready(kWakeAt) != 0) wake_->Drain();
    Round(NowMs());
  }
}

void ConnectionLoop::Round(int64_t now) {
  const bool measure = now >= next_measure_ms_;
  if (measure) next_measure_ms_ = now + kMeasureMs;
  size_t kept = 0;
  for (size_t i = 0; i < held_.size(); ++i) {
    if (!Step(held_[i], poll_.Ready(kFirstHeldAt + i), now, measure)) continue;
    if (kept != i) held_[kept] = std::move(held_[i]);
    ++kept;
  }
  held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(kept), held_.end());
  if (poll_.Ready(kListenerAt) != 0) Accept(now);
}

void ConnectionLoop::TakeIncoming(int64_t now) {
  size_t first = 0;
  {
    std::lock_guard lock(incoming_mutex_);
    if (incoming_.empty()) return;
    first = held_.size();
    // Whole, or not at all: what is not taken stays in incoming_, to be
    // closed with it.
    held_.insert(held_.end(), std::make_move_iterator(incoming_.begin()),
                 std::make_move_iterator(incoming_.end()));
    incoming_.clear();
  }
  bool left = false;
  for (size_t i = first; i < held_.size(); ++i) {
    Held& h = held_[i];
    h.pace.Start(now, h.Total());
    if (h.sent == h.Total() && !Finish(h, now)) left = true;
  }
  if (left) std::erase_if(held_, [](const Held& h) { return h.c.fd < 0; });
}

bool ConnectionLoop::Step(Held& h, unsigned ready, int64_t now, bool measure) {
  if (h.phase == Phase::kHead) return StepHead(h, ready, now, measure);
  return StepReply(h, ready, now, measure);
}

bool ConnectionLoop::StepHead(Held& h, unsigned ready, int64_t now, bool measure) {
  if ((ready != 0 && !h.ReadHead(limits_.max_head_bytes, now)) ||
      (!HandOnIfWhole(h, now) && h.HeadExpired(limits_, now)))
    Close(h);  // a peer that has ended its side still gets the rest of its reply
  else if (measure && !h.Measure(limits_, now))
    Abort(h);  // too slow to take the reply before
  return h.c.fd >= 0;
}

bool ConnectionLoop::HandOnIfWhole(Held& h, int64_t now) {
  if (!h.HeadWhole(limits_.max_head_bytes)) return false;
  h.c.head_spent_ms += now - h.first_byte_ms;
  dispatch_(std::move(h.c));
  return true;
}

bool ConnectionLoop::StepReply(Held& h, unsigned ready, int64_t now, bool measure) {
  if (h.phase == Phase::kSending) {
    if ((ready & platform::kHungUp) != 0 ||
        ((ready & platform::kCanWrite) != 0 && !h.WriteSome() && h.broken)) {
      Abort(h);
      return false;
    }
    if (h.sent == h.Total()) return Finish(h, now);
  } else if (ready != 0 && !h.Drain(limits_.linger_bytes)) {
    // The peer has closed its side (or failed, or sent too much): what is
    // left of the reply still reaches a peer that reads on, as nothing of
    // its own is left unread to reset the connection.
    Close(h);
    return false;
  }
  if (measure && !h.Measure(limits_, now)) {
    // Too slow: what it has not taken is thrown away with the connection,
    // not left to the system to send on.
    Abort(h);
    return false;
  }
  if (h.Lingering() && now - h.gone_ms >= limits_.linger_ms) {
    Close(h);
    return false;
  }
  return true;
}

bool ConnectionLoop::Finish(Held& h, int64_t now) {
  if (h.end == ConnectionEnd::kKeepOpen) {
    h.WaitForHead(now);
    // A head that came behind the reply goes on at once.
    return !HandOnIfWhole(h, now);
  }
  // The peer sees the end of the reply at once; the socket closes once the
  // peer has taken it all and a while has passed for what it still sends.
  platform::EndSending(h.c.fd);
  h.phase = Phase::kClosing;
  return true;
}

void ConnectionLoop::Accept(int64_t now) {
  for (int i = 0; i < kAcceptsPerRound; ++i) {
    int error = 0;
    const int fd = platform::AcceptNow(listener_, error);
    if (fd < 0) {
      if (platform::OutOfResources(error)) platform::TurnAwayPeer(listener_, wake_->ReadEnd());
      return;
    }
    if (!MakeRoom(now)) {
      platform::CloseSocket(fd);
      continue;
    }
    open_.fetch_add(1);
    // The workers' own writes (100 Continue) wait no longer than the loop
    // lets a reply wait.
    platform::SetSendTimeout(fd, limits_.write_ms);
    Held h;
    h.c.fd = fd;
    h.c.requests_left = limits_.requests_per_connection;
    h.WaitForHead(now);
    try {
      held_.push_back(std::move(h));
    } catch (...) {
      Close(h);
      throw;
    }
    // A client sends its head as soon as it has connected: what has come
    // already is read now rather than a round later.
    if (!StepHead(held_.back(), platform::kCanRead, now, false)) held_.pop_back();
  }
}

bool ConnectionLoop::MakeRoom(int64_t now) {
  if (open_.load() < limits_.max_connections) return true;
  auto victim = GiveWayTo(now);
  if (victim == held_.end()) {
    // Replies handed over since the round began may have made some.
    TakeIncoming(now);
    victim = GiveWayTo(now);
  }
  // Every connection is on a worker: the newcomer waits for none of them.
  if (victim == held_.end()) return false;
  LetGo(*victim);
  ++let_go_;
  if (victim != std::prev(held_.end())) *victim = std::move(held_.back());
  held_.pop_back();
  return true;
}

std::vector<HeldConnection>::iterator ConnectionLoop::GiveWayTo(int64_t now) {
  auto victim = held_.end();
  std::tuple<int, double> victim_order;
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    // A closing reply may have gone since it was last measured.
    if (it->phase == Phase::kClosing) it->Gone(now);
    const auto order = GiveWayOrder(*it, now);
    if (victim == held_.end() || order < victim_order) {
      victim = it;
      victim_order = order;
    }
  }
  return victim;
}

void ConnectionLoop::NoteLettingGo(int64_t now) {
  if (let_go_ == 0 || (let_go_logged_ms_ >= 0 && now - let_go_logged_ms_ < limits_.log_every_ms))
    return;
  core::WriteLog(
      "Соединения отпущены для новых ("_w + limits_.name + "): " + std::to_string(let_go_),
      core::kServiceLogName);
  let_go_ = 0;
  let_go_logged_ms_ = now;
}

void ConnectionLoop::Send(OutgoingReply reply) {
  Held h = Held::FromReply(std::move(reply));
  h.WriteSome();
  if (!h.broken) {
    std::lock_guard lock(incoming_mutex_);
    if (!ended_) incoming_.push_back(std::move(h));
  }
  // Broken, or the loop has ended: the connection ends here.
  if (h.c.fd >= 0) return Close(h);
  wake_->Wake();
}

void ConnectionLoop::Close(Held& h) {
  if (h.c.fd < 0) return;
  platform::CloseSocket(h.c.fd);
  h.c.fd = -1;
  Closed();
}

void ConnectionLoop::Abort(Held& h) {
  if (h.c.fd < 0) return;
  platform::AbortSocket(h.c.fd);
  h.c.fd = -1;
  Closed();
}

void ConnectionLoop::LetGo(Held& h) {
  if (h.Reading())
    Abort(h);
  else
    Close(h);
}

void ConnectionLoop::CloseAll() {
  for (Held& h : held_) LetGo(h);
  held_.clear();
  {
    std::lock_guard lock(incoming_mutex_);
    // Also when the loop ended on a failure of its own: a reply sent from now
    // on closes its connection on its worker.
    ended_ = true;
    for (Held& h : incoming_) LetGo(h);
    incoming_.clear();
  }
  if (listener_ >= 0) platform::CloseSocket(listener_);
  listener_ = -1;
}

}  // namespace web
