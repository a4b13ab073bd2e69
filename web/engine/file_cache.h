#pragma once

#include <memory>
#include <string>

#include "platform/reply_body.h"

// The bytes of the files the sites send as they are: one copy, shared by
// every reply that sends a file while it stays unchanged on disk, however
// many peers read it at once.

namespace web {

// The file's bytes; nullptr when it cannot be read. A file replaced or
// written since it was last read is read again.
std::shared_ptr<const platform::ReplyBody> SharedFileBody(const std::string& path);

}  // namespace web
