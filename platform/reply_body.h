#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

#include "platform/files.h"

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

// The regular file at path as a body sent from the file itself, through one
// descriptor that every reply sharing the body uses at its own offset: a
// reply holds its place in the file, never its bytes. stamp: the file as it
// was opened. nullptr when it cannot be opened or is no regular file.
//
// The body is the file as it was opened: a write to it since (its size or
// its modification time moved) fails every later SendAt and ReadAt, so a
// reply that was under way ends short rather than whole-looking with bytes
// of two versions; the last byte a SendAt may send goes only after a look
// that follows every byte before it. A file replaced by a rename is no
// write to this one: its descriptor keeps the old bytes.
//
// Sending needs SIGPIPE ignored (IgnoreBrokenPipes), as every server of ours
// has it: a file is sent by the kernel, which cannot be told MSG_NOSIGNAL.
std::shared_ptr<const ReplyBody> FileBody(const std::string& path, FileStamp& stamp);

}  // namespace platform
