#pragma once

#include <memory>
#include <string>

// The bytes of the files the sites send as they are: one copy, shared by
// every reply that sends a file while it stays unchanged on disk, however
// many peers read it at once.

namespace web {

// The file's bytes; nullptr when it cannot be read. A file replaced or
// written since it was last read is read again.
std::shared_ptr<const std::string> SharedFileBytes(const std::string& path);

}  // namespace web
