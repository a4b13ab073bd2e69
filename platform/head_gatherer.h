#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Gathers the heads of HTTP requests apart from the threads that serve
// them: one thread accepts connections and reads what they send, without
// blocking on any of them, and hands a connection on only once a whole head
// has arrived. A client that sends its head slowly holds no serving thread,
// only its place here, and that for a bounded time.

namespace platform {

// A connection between two requests, and what it has sent of the next.
struct WaitingConnection {
  int fd = -1;
  std::string input;           // bytes read and not yet taken by a request
  size_t searched = 0;         // bytes of input already searched for a head's end
  int64_t since_ms = 0;        // when it began to wait for this head
  int64_t first_byte_ms = -1;  // when the head's first byte came (-1: none yet)
  int64_t last_byte_ms = -1;   // when its last byte came
  int64_t head_spent_ms = 0;   // time in earlier heads, over the connection's life
  int requests_left = 0;
};

struct HeadGathererLimits {
  int64_t first_byte_ms = 5000;    // a connection waits this long for the next head to begin
  int64_t head_ms = 10000;         // a head must be whole this long after the wait began
  int64_t stall_ms = 5000;         // a head begun may not pause longer than this
  int64_t head_budget_ms = 20000;  // all heads of a connection together
  size_t max_head_bytes = 64 * 1024;
  // Here and being served; when full, the connection here that has waited
  // the longest for its head is let go for a new one, and a new one is
  // closed at once only when none is here.
  int max_connections = 256;
  int requests_per_connection = 100;
  int64_t send_timeout_ms = 5000;  // a send to a connection that takes nothing ends by then
};

class HeadGatherer {
 public:
  using HandOff = std::function<void(WaitingConnection)>;
  HeadGatherer();
  ~HeadGatherer();
  HeadGatherer(const HeadGatherer&) = delete;
  HeadGatherer& operator=(const HeadGatherer&) = delete;

  // listener: a listening socket, owned from here on (closed when Run
  // ends); hand_off takes each connection whose head is whole, on the
  // gathering thread. Times are milliseconds of the system's monotonic
  // clock.
  void Configure(int listener, HeadGathererLimits limits, HandOff hand_off);
  // Called on the gathering thread about once a second with the time.
  void EverySecond(std::function<void(int64_t)> tick) { tick_ = std::move(tick); }
  // Accepts and gathers until Stop (also a Stop that came first); then
  // closes every connection it holds and the listener.
  void Run();
  void Stop();
  // A served connection that stays open comes back for its next head (a
  // stopped gatherer closes it).
  void GiveBack(WaitingConnection connection);
  // A served connection has been closed by its server.
  void Closed() { open_.fetch_sub(1); }

 private:
  void TakeReturned(int64_t now);
  // Appends the connections it accepts to waiting_ (and may take one away
  // to make room); returns how many it appended.
  size_t Accept(int64_t now);
  // Whether a new connection fits, once the one that has waited the longest
  // for its head has been let go when the server is full.
  bool MakeRoom();
  // Reads what the connection sent; false when it is to be closed.
  bool Read(WaitingConnection& c, int64_t now);
  bool Expired(const WaitingConnection& c, int64_t now) const;
  // Searches only what came since the last look: a connection that holds a
  // long unfinished head costs nothing in rounds where it sends nothing.
  bool HeadWhole(WaitingConnection& c) const;
  void Drop(WaitingConnection& c);
  void Wake();
  // Hands on whatever is whole; drops what expired or ended.
  void Sweep(const std::vector<short>& ready, int64_t now);

  int listener_ = -1;
  HeadGathererLimits limits_;
  HandOff hand_off_;
  std::function<void(int64_t)> tick_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::atomic<int> open_{0};
  std::vector<WaitingConnection> waiting_;
  std::mutex returned_mutex_;
  std::vector<WaitingConnection> returned_;
};

}  // namespace platform
