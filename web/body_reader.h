#pragma once

#include <httplib.h>

#include <string>

#include "web/request_state.h"

// A request body, read as far as its head allowed.

namespace web {

// Reads the body through our own bound, whatever its framing (a length or
// chunks; a body in a coding is refused from its head), instead of the
// library's, which bounds a declared length only and form data at a few
// kilobytes. The memory it takes comes out of the server's body budget
// before it is reserved; a failure sets the reply's status (413, 503, 400).
bool ReadBody(const httplib::ContentReader& reader, RequestState& state, std::string& body,
              httplib::Response& res);

}  // namespace web
