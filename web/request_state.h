#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>

#include "web/body_limits.h"
#include "web/http_types.h"

// What our layer knows of one request while a server thread serves it,
// beyond what the HTTP library keeps: decided in the head phase, used by
// the body reader and the reply.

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

// What our layer knows of the request being served on a worker thread,
// beyond what the library keeps.
struct RequestState {
  explicit RequestState(BodyBudget& budget) : hold(budget) {}
  bool close_after = false;     // the connection ends after this reply
  bool body_announced = false;  // the head announced a body (a length above 0, or chunks)
  size_t max_body = 0;
  std::optional<WebReply> refusal;  // decided from the head: the answer, with no body read
  std::string range;                // the Range header, kept from the library
  bool if_range = false;
  std::string content_type;
  BodyHold hold;
  ReaderSlot reader;
};

// The request served on this thread, for the library's callbacks, which
// are given the library's request and reply only (nullptr between
// requests). Set by the server around each request.
RequestState* CurrentRequest();
void SetCurrentRequest(RequestState* state);

}  // namespace web
