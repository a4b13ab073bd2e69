#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

// The bytes of a reply's body as they go out to a socket: text held in
// memory (shared by every reply that sends it), or a file sent from the file
// itself, so that no reply holds a copy of a large file.

namespace platform {

class ReplyBody {
 public:
  virtual ~ReplyBody() = default;
  virtual size_t Size() const = 0;
  // Sends bytes from `at` on, at most `most` of them, without waiting: the
  // number the socket took (0 when it takes none now), or -1 when the
  // connection failed or the body can no longer be sent as it was.
  virtual ssize_t SendAt(int socket, size_t at, size_t most) const = 0;
  // Bytes from `at` on, at most `most` of them, into out; false when they
  // cannot be read as they were.
  virtual bool ReadAt(size_t at, size_t most, std::string& out) const = 0;
};

// A body of text held in memory, shared with every reply that sends it.
std::shared_ptr<const ReplyBody> TextBody(std::shared_ptr<const std::string> text);
std::shared_ptr<const ReplyBody> TextBody(std::string text);

}  // namespace platform
