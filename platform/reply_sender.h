#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/head_gatherer.h"
#include "platform/reply_body.h"

// The end of a served request, apart from the threads that serve: a reply's
// bytes go out as its peer takes them, and a connection whose peer may still
// be sending what was never read is given time to take its reply before it
// closes. A serving thread writes what the socket takes at once and is free;
// one thread polls what is left of every reply, so a slow or stalled reader
// holds no serving thread, and a body shared by many replies (a file) is
// never copied per connection.

namespace platform {

struct ReplySenderLimits {
  int64_t write_ms = 5000;            // a peer that takes nothing this long is dropped
  int64_t linger_ms = 2000;           // how long a closing peer may go on sending
  size_t linger_bytes = 1024 * 1024;  // and how much of it is read and thrown away
};

// What becomes of a connection once its reply is out.
enum class AfterReply {
  kGiveBack,  // back to the head gatherer, for its next request
  kClose,     // closed at once: nothing of the peer's is left unread
  kLinger,    // our side ends; what the peer still sends is thrown away, then closed
};

struct OutgoingReply {
  WaitingConnection connection;
  std::string head;
  std::shared_ptr<const ReplyBody> body;  // may be shared with other replies
  size_t body_from = 0;                   // the bytes of *body sent: from, size
  size_t body_size = 0;
  AfterReply after = AfterReply::kClose;
};

class ReplySender {
 public:
  // Connections given back or closed are reported to the gatherer.
  ReplySender(HeadGatherer& gatherer, ReplySenderLimits limits);
  ~ReplySender();
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;

  // On a serving thread: sends what the socket takes now; the rest of the
  // reply, and the lingering, are left to Run's thread.
  void Send(OutgoingReply reply);
  // Sends and lingers until Stop (also a Stop that came first); then closes
  // whatever it holds.
  void Run();
  void Stop();

 private:
  struct Held;
  // Writes what the socket takes; true once every byte is out.
  static bool WriteSome(Held& h);
  // A reply whose bytes are all out: the connection goes on as it says.
  void Finish(Held& h, int64_t now);
  // Throws away what a lingering peer sends; false once it is to be closed.
  bool Drain(Held& h) const;
  // One round over what is held: false for a connection that is done.
  bool Step(Held& h, short ready, int64_t now);
  void TakeIncoming(int64_t now);
  void Close(int fd);
  void Wake();

  HeadGatherer& gatherer_;
  const ReplySenderLimits limits_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::vector<Held> held_;
  std::mutex incoming_mutex_;
  std::vector<Held> incoming_;
};

}  // namespace platform
