#include "web/body_reader.h"

#include <algorithm>
#include <cstddef>

#include "web/http_constants.h"

namespace web {

namespace {

// The first room taken for a body of unknown length (chunks); it doubles as
// the body grows.
constexpr size_t kFirstBodyRoom = 64 * 1024;

}  // namespace

bool ReadBody(const httplib::ContentReader& reader, RequestState& state, std::string& body,
              httplib::Response& res) {
  bool too_large = false;
  bool no_room = false;
  const bool read = reader([&](const char* data, size_t n) {
    if (n > state.max_body - body.size()) {
      too_large = true;
      return false;
    }
    if (n > body.capacity() - body.size()) {
      // The budget first: memory is taken only once the budget holds it.
      const size_t room = std::max(
          std::min(std::max(2 * body.capacity(), kFirstBodyRoom), state.max_body), body.size() + n);
      if (!state.hold.GrowTo(room)) {
        no_room = true;
        return false;
      }
      body.reserve(room);
    }
    body.append(data, n);
    return true;
  });
  if (read) return true;
  state.close_after = true;
  if (no_room)
    res.status = kStatusUnavailable;
  else
    res.status = too_large || res.status == kStatusTooLarge ? kStatusTooLarge : kStatusBadRequest;
  return false;
}

}  // namespace web
