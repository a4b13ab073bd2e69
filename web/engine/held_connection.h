#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "platform/reply_body.h"

// One connection of an HTTP server as its connection loop holds it between
// the requests a worker serves: waiting for a request head, sending what is
// left of a reply, or closing. What the connection does in each phase is
// here; which connection runs when, and who gives way, is the loop's.

namespace web {

// How a connection goes on once its reply is out.
enum class ConnectionEnd {
  kKeepOpen,  // it waits for its next request
  // It closes once the reply has gone: our side ends, and what the peer
  // still sends is read and thrown away for a while, so that a close with
  // input unread never resets the connection under the reply.
  kClose,
};

// A connection whose request head has come whole, as a worker serves it.
struct Connection {
  Connection() = default;
  // A connection has one owner: the one it moves from is left without its
  // socket.
  Connection(Connection&& other) noexcept
      : fd(std::exchange(other.fd, -1)),
        input(std::move(other.input)),
        requests_left(other.requests_left),
        head_spent_ms(other.head_spent_ms) {}
  Connection& operator=(Connection&& other) noexcept {
    fd = std::exchange(other.fd, -1);
    input = std::move(other.input);
    requests_left = other.requests_left;
    head_spent_ms = other.head_spent_ms;
    return *this;
  }
  ~Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd = -1;
  std::string input;          // the head, and whatever came behind it
  int requests_left = 0;      // this one included
  int64_t head_spent_ms = 0;  // in the connection's heads so far
};

// A reply as a worker hands it over.
struct OutgoingReply {
  Connection connection;
  std::string head;
  std::shared_ptr<const platform::ReplyBody> body;  // may be shared with other replies
  size_t body_from = 0;                             // the bytes of *body sent: from, size
  size_t body_size = 0;
  ConnectionEnd end = ConnectionEnd::kClose;
};

// Times are milliseconds of the system's monotonic clock.
struct ConnectionLimits {
  std::string name = "HTTP";  // the server's, in its log lines
  // Connections here and on workers; ConnectionLoop::MakeRoom says who
  // gives way to a newcomer when full.
  int max_connections = 256;
  int requests_per_connection = 100;
  int64_t first_byte_ms = 5000;    // a connection waits this long for the next head to begin
  int64_t head_ms = 10000;         // a head must be whole this long after the wait began
  int64_t stall_ms = 5000;         // a head begun may not pause longer than this
  int64_t head_budget_ms = 20000;  // all heads of a connection together
  size_t max_head_bytes = 64 * 1024;
  // A reply's peer must take some of it within write_ms, and at least
  // floor_bytes (or what is left) in each floor_window_ms.
  int64_t write_ms = 5000;
  size_t floor_bytes = 10 * 1024;
  int64_t floor_window_ms = 10000;
  int64_t linger_ms = 2000;           // how long a closing peer may go on sending
  size_t linger_bytes = 1024 * 1024;  // and how much of it is read and thrown away
  int64_t tick_ms = 1000;             // how often the owner's tick runs
  int64_t log_every_ms = 60000;       // the line of connections let go, at most this often
};

// How fast a peer takes its reply: it must take some within write_ms, and
// at least floor_bytes in each floor_window_ms (or what was left of the reply
// when the window began), as a body must come at a floor.
class ReplyPace {
 public:
  void Start(int64_t now, size_t total);
  // taken: the bytes of the reply the peer has taken so far. False once the
  // peer is too slow.
  bool Holds(int64_t now, size_t taken, const ConnectionLimits& limits);
  size_t Taken() const { return taken_; }
  // Bytes per second since the reply began, for finding the slowest reader;
  // a reply younger than a second has not shown its pace yet and reads as
  // fast as any.
  double Rate(int64_t now) const;

 private:
  size_t total_ = 0;
  size_t taken_ = 0;
  int64_t start_ms_ = 0;
  int64_t progress_ms_ = 0;
  int64_t window_ms_ = 0;    // when the current window began
  size_t window_taken_ = 0;  // taken when it began
};

enum class Phase {
  // Waiting for a request head; the reply before it may still be on its way
  // (tail), all in the socket but not yet taken.
  kHead,
  kSending,  // a reply has bytes the socket has not taken yet
  kClosing,  // a closing reply is all in the socket: our side has ended
};

struct HeldConnection {
  Phase phase = Phase::kHead;
  Connection c;

  // Waiting for a head.
  bool tail = false;           // the peer has not taken all of the reply before
  size_t searched = 0;         // bytes of input already searched for a head's end
  int64_t since_ms = 0;        // when it began to wait for this head
  int64_t first_byte_ms = -1;  // when the head's first byte came (-1: none yet)
  int64_t last_byte_ms = -1;   // when its last byte came

  // A reply.
  std::string head;
  std::shared_ptr<const platform::ReplyBody> body;
  size_t body_from = 0;
  size_t body_size = 0;
  ConnectionEnd end = ConnectionEnd::kClose;
  size_t sent = 0;      // of head and body together, into the socket
  bool broken = false;  // a send failed: the peer has gone
  ReplyPace pace;
  int64_t gone_ms = -1;  // closing: when the peer had taken the whole reply
  size_t thrown = 0;     // closing: bytes of the peer's read and thrown away

  static HeldConnection FromReply(OutgoingReply reply);
  size_t Total() const { return head.size() + body_size; }
  bool Lingering() const { return phase == Phase::kClosing && gone_ms >= 0; }
  // Whether the peer is still taking a reply (all of it in the socket, or
  // not).
  bool Reading() const {
    return phase == Phase::kSending || (phase == Phase::kClosing && gone_ms < 0) ||
           (phase == Phase::kHead && tail);
  }

  // Begins the wait for the next head, with what has come of it already.
  // A reply before it that the peer has not all taken is still measured,
  // and the wait's deadlines run only once it has gone.
  void WaitForHead(int64_t now);
  // Reads what the peer sent; false when the connection is to be closed.
  bool ReadHead(size_t max_head_bytes, int64_t now);
  // Searches only what came since the last look: a connection that holds a
  // long unfinished head costs nothing in rounds where it sends nothing.
  bool HeadWhole(size_t max_head_bytes);
  bool HeadExpired(const ConnectionLimits& limits, int64_t now) const;

  // Sends what the socket takes now; true once every byte is in it.
  bool WriteSome();
  // Reads how much of the reply the peer has taken; false once it is too
  // slow. A closing connection whose peer has all of it lingers (Gone).
  bool Measure(const ConnectionLimits& limits, int64_t now);
  // Whether a closing peer has taken the whole reply, as of now.
  bool Gone(int64_t now);
  // Throws away what a closing peer sends; false once it is to be closed:
  // the peer has closed, failed, or sent more than `most` bytes.
  bool Drain(size_t most);
};

}  // namespace web
