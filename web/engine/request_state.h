#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>

#include "web/engine/body_limits.h"
#include "web/engine/http_types.h"

// What a server decides of one request while a worker serves it: in the head
// phase, for the body reader and the reply.

namespace web {

// Bytes of a body budget held for one request, given back when it ends.
class BodyHold {
 public:
  explicit BodyHold(BodyBudget& budget) : budget_(budget) {}
  ~BodyHold() { budget_.Give(held_); }
  BodyHold(const BodyHold&) = delete;
  BodyHold& operator=(const BodyHold&) = delete;
  // Holds at least `total` bytes; false when the budget has no room for them.
  bool GrowTo(size_t total) {
    if (total <= held_) return true;
    if (!budget_.Take(total - held_)) return false;
    held_ = total;
    return true;
  }

 private:
  BodyBudget& budget_;
  size_t held_ = 0;
};

// One of a server's threads that may read bodies at once, held for one
// request.
class ReaderSlot {
 public:
  ReaderSlot() = default;
  ~ReaderSlot() {
    if (count_) count_->fetch_sub(1);
  }
  ReaderSlot(const ReaderSlot&) = delete;
  ReaderSlot& operator=(const ReaderSlot&) = delete;
  bool Take(std::atomic<int>& count, int most) {
    if (count.fetch_add(1) >= most) {
      count.fetch_sub(1);
      return false;
    }
    count_ = &count;
    return true;
  }

 private:
  std::atomic<int>* count_ = nullptr;
};

struct RequestState {
  explicit RequestState(BodyBudget& budget) : hold(budget) {}
  bool close_after = false;     // the connection ends after this reply, lingering for its peer
  bool body_announced = false;  // the head announced a body (a length above 0, or chunks)
  bool body_read = false;       // the body announced has been read whole
  size_t max_body = 0;
  std::optional<WebReply> refusal;  // decided from the head: the answer, with no body read
  BodyHold hold;
  ReaderSlot reader;
};

}  // namespace web
