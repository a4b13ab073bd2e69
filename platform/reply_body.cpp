#include "platform/reply_body.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/socket.h"

namespace platform {

namespace {

class Text final : public ReplyBody {
 public:
  explicit Text(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}
  size_t Size() const override { return text_->size(); }
  ssize_t SendAt(int socket, size_t at, size_t most) const override {
    if (at >= text_->size()) return 0;
    return SendNow(socket, text_->data() + at, std::min(most, text_->size() - at));
  }
  bool ReadAt(size_t at, size_t most, std::string& out) const override {
    out = at < text_->size() ? text_->substr(at, most) : std::string();
    return true;
  }

 private:
  std::shared_ptr<const std::string> text_;
};

class File final : public ReplyBody {
 public:
  File() = default;
  ~File() override {
    if (fd_ >= 0) close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool Open(const std::string& path) {
    // Without blocking: a FIFO in a file's place would hold the opener until
    // someone wrote to it. A regular file reads as usual.
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd_ < 0) return false;
    const auto stamp = StampOfOpenFile(fd_);
    if (stamp) stamp_ = *stamp;
    return stamp.has_value();
  }
  const FileStamp& stamp() const { return stamp_; }

  size_t Size() const override { return stamp_.size; }

  ssize_t SendAt(int socket, size_t at, size_t most) const override {
    if (at >= Size() || most == 0) return 0;
    const size_t span = std::min(most, Size() - at);
    if (!Unchanged()) return -1;
    if (span > 1) return SendFromFile(socket, at, span - 1);
    // The last byte is read before the look and sent after it: a write that
    // reached any byte sent so far has moved the file's time by then.
    char last = 0;
    if (!ReadExactly(&last, 1, at) || !Unchanged()) return -1;
    return SendNow(socket, &last, 1);
  }

  bool ReadAt(size_t at, size_t most, std::string& out) const override {
    out.clear();
    const size_t count = at < Size() ? std::min(most, Size() - at) : 0;
    if (!Unchanged()) return false;
    out.resize(count);
    if (ReadExactly(out.data(), count, at) && Unchanged()) return true;
    out.clear();
    return false;
  }

 private:
  // Whether the file still holds the bytes it held when it was opened. A
  // rename over its name moves only its change time, and this descriptor
  // keeps its bytes; a write moves its size or its modification time.
  bool Unchanged() const {
    const auto now = StampOfOpenFile(fd_);
    return now && now->size == stamp_.size && now->modified_ns == stamp_.modified_ns;
  }

  bool ReadExactly(char* data, size_t count, size_t at) const {
    size_t got = 0;
    while (got < count) {
      const ssize_t n = pread(fd_, data + got, count - got, static_cast<off_t>(at + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // a file that shrank ends early
      got += static_cast<size_t>(n);
    }
    return true;
  }

  // The kernel sends from the file, without a copy of ours. On a socket that
  // blocks it would wait until it has sent everything, and the sending
  // thread must never wait on one peer: the socket does not block for the
  // call (our connections block for the workers that read request bodies).
  ssize_t SendFromFile(int socket, size_t at, size_t count) const {
    const int flags = fcntl(socket, F_GETFL);
    if (flags < 0) return -1;
    const bool blocking = (flags & O_NONBLOCK) == 0;
    if (blocking && fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
    auto offset = static_cast<off_t>(at);
    ssize_t n = 0;
    do {
      n = sendfile(socket, fd_, &offset, count);
    } while (n < 0 && errno == EINTR);
    const int error = errno;
    if (blocking) fcntl(socket, F_SETFL, flags);
    if (n < 0) return error == EAGAIN || error == EWOULDBLOCK ? 0 : -1;
    return n > 0 ? n : -1;  // nothing to send: the file is shorter than it was
  }

  int fd_ = -1;
  FileStamp stamp_;
};

}  // namespace

std::shared_ptr<const ReplyBody> TextBody(std::shared_ptr<const std::string> text) {
  return std::make_shared<const Text>(std::move(text));
}

std::shared_ptr<const ReplyBody> TextBody(std::string text) {
  return TextBody(std::make_shared<const std::string>(std::move(text)));
}

std::shared_ptr<const ReplyBody> FileBody(const std::string& path, FileStamp& stamp) {
  auto file = std::make_shared<File>();
  if (!file->Open(path)) return nullptr;
  stamp = file->stamp();
  return file;
}

}  // namespace platform
