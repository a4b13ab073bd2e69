#pragma once

#include <httplib.h>

#include <string>

#include "web/bounded_stream.h"
#include "web/http_types.h"

// Between the HTTP library's request and reply and ours: what a site's
// handler sees of a request, and what every reply carries on the wire.

namespace web {

// Replies after which the request's remains cannot be told from the next
// request: the connection ends.
bool EndsConnection(int status);

// Every reply the library writes, its own error replies included: the
// security headers, and Connection: close where the connection ends.
void FinishHeaders(httplib::Response& res);

// A request line longer than the head may be, which the library gives up
// reading without an answer (longer header lines it answers with 400).
void AnswerUriTooLong(BoundedStream& stream);
// A request line ended by LF alone, which the library gives up reading
// without an answer too.
void AnswerBadRequest(BoundedStream& stream);

// A header's value, empty without the header.
std::string HeaderOf(const httplib::Request& req, const char* name);

WebRequest ToWebRequest(const httplib::Request& req, std::string body);
void ToHttpResponse(const WebReply& reply, httplib::Response& res);

}  // namespace web
