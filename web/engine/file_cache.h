#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/reply_body.h"

// The files the sites send as they are, one entry per file, whatever path
// names it: a small file as one copy in memory, shared by every reply that
// sends it while it stays unchanged on disk; a large one sent from the file
// itself through one open descriptor that its replies share.

namespace web {

struct FileCacheLimits {
  // What the entries hold together: their bytes and, for each, what its
  // bookkeeping takes, so that empty files cost too. Past it the least
  // recently used entries go; a reply that holds a body keeps it till sent.
  size_t bound_bytes = 64 * 1024 * 1024;
  // A larger file is sent from the file itself. Past about a megabyte a copy
  // saves nothing (the kernel keeps the file in its page cache and sends
  // from there without a copy of ours), and it would only add to what the
  // replies hold: a copy that a reply keeps after its entry is gone (the
  // file rewritten, or pushed out) costs at most this much per connection.
  // The bound keeps room for at least 64 such copies beside the rest.
  size_t largest_copied = 1024 * 1024;
  // Large files the cache keeps open at most (the least recently used one
  // is closed first): within the files the service keeps for itself beside
  // its connections.
  size_t open_files = 16;
};

// What a cache holds now: its entries, what they count towards the bound,
// and the large files it keeps open.
struct FileCacheUse {
  size_t entries = 0;
  size_t bytes = 0;
  size_t open_files = 0;
};

class FileCache {
 public:
  explicit FileCache(FileCacheLimits limits = {});
  FileCache(const FileCache&) = delete;
  FileCache& operator=(const FileCache&) = delete;

  // The file at path as a body: the same body for every path of one file
  // (links, "//", "./") while the file stays as it is, a fresh one once it
  // was written or replaced; nullptr when it cannot be read as one state.
  std::shared_ptr<const platform::ReplyBody> Body(const std::string& path);
  FileCacheUse Use() const;

 private:
  // A file: its device and inode.
  struct Key {
    uint64_t device = 0;
    uint64_t inode = 0;
    auto operator<=>(const Key&) const = default;
  };
  struct Entry;
  struct Slot {
    std::shared_ptr<Entry> entry;
    std::list<Key>::iterator used;  // its place among the entries, most recently used first
  };

  std::shared_ptr<Entry> EntryOf(const Key& key);
  // Counts what a loaded entry holds, unless it has left the cache meanwhile.
  void Charge(Entry& entry, size_t bytes, bool open_file);
  // Lets go of an entry that has nothing to show for its file.
  void Forget(const Key& key, const std::shared_ptr<Entry>& entry);
  void Drop(std::map<Key, Slot>::iterator slot);
  void KeepWithinBounds();

  const FileCacheLimits limits_;
  mutable std::mutex mutex_;
  std::map<Key, Slot> entries_;
  std::list<Key> used_;
  size_t bytes_ = 0;
  size_t open_files_ = 0;
};

// The file at path as a body, from the cache of the whole process, which
// both sites share; nullptr when it cannot be read.
std::shared_ptr<const platform::ReplyBody> SharedFileBody(const std::string& path);
// What the cache of the whole process holds now.
FileCacheUse SharedFileCacheUse();

}  // namespace web
