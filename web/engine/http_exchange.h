#pragma once

#include <string>

#include "web/engine/http_types.h"
#include "web/engine/reply_writer.h"
#include "web/engine/request_head.h"

// Between the wire and the sites: what a site's handler sees of a request,
// and what its reply becomes on the wire.

namespace web {

// Replies after which the request's remains cannot be told from the next
// request: the connection ends.
bool EndsConnection(int status);

// What a site's handlers see of a request: HEAD as GET.
WebRequest ToWebRequest(const RequestHead& head, std::string body);

// content_range: the Content-Range of the one range a reply carries, empty
// when it goes whole. A 405 names the methods the sites serve (Allow).
WireReply ToWireReply(WebReply reply, const std::string& content_range);

}  // namespace web
