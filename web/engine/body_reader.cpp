#include "web/engine/body_reader.h"

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "web/engine/chunk_framing.h"
#include "web/engine/http_constants.h"

namespace web {

namespace {

// The first room taken for a body of unknown length (chunks); it doubles as
// the body grows.
constexpr size_t kFirstBodyRoom = 64 * 1024;

// Adds bytes to the body: 0, or the status that refuses it.
int Append(std::string_view data, RequestState& state, std::string& body) {
  if (data.size() > state.max_body - body.size()) return kStatusTooLarge;
  if (data.size() > body.capacity() - body.size()) {
    // The budget first: memory is taken only once the budget holds it.
    const size_t room =
        std::max(std::min(std::max(2 * body.capacity(), kFirstBodyRoom), state.max_body),
                 body.size() + data.size());
    if (!state.hold.GrowTo(room)) return kStatusUnavailable;
    body.reserve(room);
  }
  body.append(data);
  return 0;
}

int ReadLength(BoundedStream& stream, uint64_t length, RequestState& state, std::string& body) {
  while (body.size() < length) {
    const std::string_view in = stream.Peek();
    if (in.empty()) return kStatusBadRequest;
    const std::string_view part = in.substr(0, static_cast<size_t>(length - body.size()));
    if (const int status = Append(part, state, body)) return status;
    stream.Take(part.size());
  }
  return 0;
}

int ReadChunks(BoundedStream& stream, RequestState& state, std::string& body) {
  ChunkFraming framing;
  std::string data;
  while (!framing.Done()) {
    const std::string_view in = stream.Peek();
    if (in.empty()) return kStatusBadRequest;
    data.clear();
    stream.Take(framing.TakeSome(in, data));
    if (framing.Broken()) return kStatusBadRequest;
    if (const int status = Append(data, state, body)) return status;
  }
  return 0;
}

}  // namespace

int ReadBody(BoundedStream& stream, const BodyFraming& framing, RequestState& state,
             std::string& body) {
  if (framing.kind == BodyFraming::Kind::kChunked) return ReadChunks(stream, state, body);
  if (framing.kind == BodyFraming::Kind::kLength)
    return ReadLength(stream, framing.length, state, body);
  return 0;
}

}  // namespace web
