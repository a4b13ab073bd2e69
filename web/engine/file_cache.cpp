#include "web/engine/file_cache.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <mutex>

#include "platform/files.h"

namespace web {

namespace {

// Files the cache keeps at most, together; a file larger than a quarter of
// that is read for each reply and kept by no one but its replies.
constexpr size_t kCacheBytes = 64 * 1024 * 1024;
constexpr size_t kLargestCachedFile = kCacheBytes / 4;

struct Entry {
  std::mutex reading;  // one reader of the file at a time; the others take its copy
  platform::FileStamp stamp;
  std::shared_ptr<const std::string> bytes;  // guarded by reading
};

class FileCache {
 public:
  std::shared_ptr<const std::string> Bytes(const std::string& path) {
    const auto now = platform::StampOfFile(path);
    if (!now) return nullptr;
    if (now->size > kLargestCachedFile) return Read(path).bytes;
    const std::shared_ptr<Entry> entry = EntryOf(path);
    std::lock_guard lock(entry->reading);
    if (!entry->bytes || entry->stamp != *now) {
      Read fresh = Read(path);
      Account(entry->bytes ? entry->bytes->size() : 0, fresh.bytes ? fresh.bytes->size() : 0);
      entry->stamp = fresh.stamp;
      entry->bytes = std::move(fresh.bytes);
    }
    return entry->bytes;
  }

 private:
  struct Read {
    explicit Read(const std::string& path) {
      if (auto b = platform::ReadWholeFile(path, stamp))
        bytes = std::make_shared<const std::string>(std::move(*b));
    }
    platform::FileStamp stamp;
    std::shared_ptr<const std::string> bytes;
  };

  std::shared_ptr<Entry> EntryOf(const std::string& path) {
    std::lock_guard lock(mutex_);
    // Past its bound, the cache starts over; the replies that hold a file's
    // bytes keep them until they are sent.
    if (held_ > kCacheBytes) {
      entries_.clear();
      held_ = 0;
    }
    auto& entry = entries_[path];
    if (!entry) entry = std::make_shared<Entry>();
    return entry;
  }

  void Account(size_t dropped, size_t added) {
    std::lock_guard lock(mutex_);
    held_ = held_ - std::min(held_, dropped) + added;
  }

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
  size_t held_ = 0;
};

}  // namespace

std::shared_ptr<const platform::ReplyBody> SharedFileBody(const std::string& path) {
  // Never destroyed: the request threads of a server that is still stopping
  // may reach it while the program ends.
  static FileCache& cache = *new FileCache;
  auto bytes = cache.Bytes(path);
  return bytes ? platform::TextBody(std::move(bytes)) : nullptr;
}

}  // namespace web
