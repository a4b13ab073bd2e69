#pragma once

#include <string>

#include "web/engine/bounded_stream.h"
#include "web/engine/request_head.h"
#include "web/engine/request_state.h"

// A request body, read as far as its head allowed.

namespace web {

// Reads the body its head announced (a length or chunks, the chunks held to
// the strict framing; a body in a coding is refused from its head), after
// stream.BeginBody. The memory it takes comes out of the server's body
// budget before it is reserved. 0 when the body came whole, else the status
// that refuses it: 413 past state.max_body, 503 past the budget, 400 for
// broken framing or a peer that stalled or left.
int ReadBody(BoundedStream& stream, const BodyFraming& framing, RequestState& state,
             std::string& body);

}  // namespace web
