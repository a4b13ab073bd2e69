#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "web/engine/held_connection.h"

// Every connection of one HTTP server that is not on a worker, on one
// thread: it accepts connections, gathers each request head without
// blocking on any peer and hands a connection to a worker only once its head
// is whole; it sends what is left of each reply as the peer takes it, and
// lingers after a closing reply. A slow or silent client holds no worker,
// only its place here, and no place for good: a head and a reply each have
// their deadlines and floors, and a full server lets the connection that is
// worth least to its peer go for a newcomer.

namespace web {

class ConnectionLoop {
 public:
  // Takes a connection whose head is whole, on the loop's thread.
  using Dispatch = std::function<void(Connection)>;
  // Runs on the loop's thread about every limits.tick_ms.
  using Tick = std::function<void(int64_t now_ms)>;

  // listener: a listening socket, owned from here on: closed when Run ends,
  // or here if Run never ran. Throws platform::Error when the loop cannot be
  // set up.
  ConnectionLoop(int listener, ConnectionLimits limits, Dispatch dispatch, Tick tick);
  ~ConnectionLoop();
  ConnectionLoop(const ConnectionLoop&) = delete;
  ConnectionLoop& operator=(const ConnectionLoop&) = delete;

  // Serves until Stop (also a Stop that came first) or a failure of its own,
  // which it logs; then closes every connection it holds and the listener.
  void Run();
  void Stop();
  // Whether Run ended on a failure.
  bool Failed() const { return failed_.load(); }

  // On a worker: sends what the socket takes now and leaves the rest of the
  // reply, and the connection's end, to the loop. Once the loop has ended,
  // the connection is closed here.
  void Send(OutgoingReply reply);
  // A worker has closed a connection it was serving.
  void Closed() { open_.fetch_sub(1); }

 private:
  using Held = HeldConnection;
  void Loop();
  void Round(int64_t now);
  void TakeIncoming(int64_t now);
  // What one connection does in a round: false once it has left the loop
  // (handed to a worker or closed).
  bool Step(Held& h, unsigned ready, int64_t now, bool measure);
  bool StepHead(Held& h, unsigned ready, int64_t now, bool measure);
  bool StepReply(Held& h, unsigned ready, int64_t now, bool measure);
  // A reply whose bytes have all gone to the socket: back for the next head,
  // or closing.
  bool Finish(Held& h, int64_t now);
  // Hands the connection to a worker once its head is whole.
  bool HandOnIfWhole(Held& h, int64_t now);
  void Accept(int64_t now);
  // Whether a newcomer fits, once the connection worth least to its peer has
  // been let go when the server is full.
  bool MakeRoom(int64_t now);
  // The connection here that gives way first; held_.end() when none is here.
  std::vector<Held>::iterator GiveWayTo(int64_t now);
  void Close(Held& h);
  void Abort(Held& h);
  // Closes a connection whatever its phase: a reply still going out is
  // thrown away with it.
  void LetGo(Held& h);
  // Logs how many connections were let go for newcomers, at most once in
  // limits_.log_every_ms.
  void NoteLettingGo(int64_t now);
  void CloseAll();

  int listener_;
  const ConnectionLimits limits_;
  Dispatch dispatch_;
  Tick tick_;
  std::unique_ptr<platform::WakePipe> wake_;
  platform::SocketPoll poll_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> failed_{false};
  std::atomic<int> open_{0};
  std::vector<Held> held_;
  std::mutex incoming_mutex_;
  bool ended_ = false;  // under incoming_mutex_: nothing more is taken in
  std::vector<Held> incoming_;
  int64_t next_measure_ms_ = 0;
  int64_t next_tick_ms_ = 0;
  int64_t let_go_ = 0;  // since the last line about them
  int64_t let_go_logged_ms_ = -1;
};

}  // namespace web
