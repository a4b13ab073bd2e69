#include "web/engine/file_cache.h"

#include <iterator>
#include <string>
#include <utility>

#include "platform/files.h"

namespace web {

namespace {

// What an entry's bookkeeping takes beside its file's bytes, rounded up: its
// node in the map and in the list of use, the entry with its lock, its body,
// and what each allocation costs the allocator.
constexpr size_t kEntryBytes = 512;
// A file replaced or written while it was opened or read is looked at again;
// one that changes on every look is given up on.
constexpr int kLooks = 4;

}  // namespace

struct FileCache::Entry {
  std::mutex loading;         // one loader of the file at a time; the others take its body
  platform::FileStamp stamp;  // guarded by loading
  std::shared_ptr<const platform::ReplyBody> body;  // guarded by loading
  // Guarded by the cache's mutex.
  bool held = true;  // still in the cache
  size_t charged = 0;
  bool open_file = false;
};

FileCache::FileCache(FileCacheLimits limits) : limits_(limits) {}

std::shared_ptr<const platform::ReplyBody> FileCache::Body(const std::string& path) {
  return Find(path, nullptr).body;
}

FileText FileCache::Text(const std::string& path, const TextForm& form) {
  return Find(path, &form);
}

FileText FileCache::Find(const std::string& path, const TextForm* form) {
  for (int look = 0; look < kLooks; ++look) {
    const auto now = platform::StampOfFile(path);
    if (!now) return {};
    // A large file's text is the file itself, in the entry of its bytes.
    const bool as_it_is = !form || now->size > limits_.largest_copied;
    const Key key{now->device, now->inode, as_it_is ? std::string() : std::string(form->name)};
    const std::shared_ptr<Entry> entry = EntryOf(key);
    std::lock_guard lock(entry->loading);
    if (entry->body && entry->stamp == *now) return {entry->body, as_it_is};
    platform::FileStamp opened;
    const auto file = platform::FileBody(path, opened);
    if (!file) {
      Forget(key, entry);
      return {};
    }
    const bool large = opened.size > limits_.largest_copied;
    // Another file took the path between the look and the open, or a text's
    // file grew or shrank past the largest copy: look again.
    if (Key{opened.device, opened.inode, key.form} != key || (form && large != as_it_is)) {
      Forget(key, entry);
      continue;
    }
    std::shared_ptr<const platform::ReplyBody> body = file;
    size_t held = 0;
    if (!large) {
      std::string bytes;
      // Written while it was read: look again, at its new state.
      if (!file->ReadAt(0, opened.size, bytes)) {
        Forget(key, entry);
        continue;
      }
      if (!as_it_is) {
        try {
          bytes = form->make(bytes);
        } catch (...) {
          Forget(key, entry);
          throw;
        }
      }
      held = bytes.size();
      body = platform::TextBody(std::move(bytes));
    }
    entry->stamp = opened;
    entry->body = body;
    Charge(*entry, held, large);
    return {body, as_it_is};
  }
  return {};
}

FileCacheUse FileCache::Use() const {
  std::lock_guard lock(mutex_);
  return {entries_.size(), bytes_, open_files_};
}

std::shared_ptr<FileCache::Entry> FileCache::EntryOf(const Key& key) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(key);
  if (found != entries_.end()) {
    used_.splice(used_.begin(), used_, found->second.used);
    return found->second.entry;
  }
  auto entry = std::make_shared<Entry>();
  used_.push_front(key);
  entries_.emplace(key, Slot{entry, used_.begin()});
  entry->charged = kEntryBytes;
  bytes_ += kEntryBytes;
  KeepWithinBounds();
  return entry;
}

void FileCache::Charge(Entry& entry, size_t bytes, bool open_file) {
  std::lock_guard lock(mutex_);
  if (!entry.held) return;
  bytes_ = bytes_ - entry.charged + kEntryBytes + bytes;
  entry.charged = kEntryBytes + bytes;
  open_files_ = open_files_ - (entry.open_file ? 1 : 0) + (open_file ? 1 : 0);
  entry.open_file = open_file;
  KeepWithinBounds();
}

void FileCache::Forget(const Key& key, const std::shared_ptr<Entry>& entry) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(key);
  if (found != entries_.end() && found->second.entry == entry) Drop(found);
}

void FileCache::Drop(std::map<Key, Slot>::iterator slot) {
  Entry& entry = *slot->second.entry;
  entry.held = false;
  bytes_ -= entry.charged;
  if (entry.open_file) --open_files_;
  used_.erase(slot->second.used);
  entries_.erase(slot);
}

void FileCache::KeepWithinBounds() {
  // The entry used last stays whatever it costs: its request is loading it.
  while (bytes_ > limits_.bound_bytes && used_.size() > 1) Drop(entries_.find(used_.back()));
  auto it = used_.end();
  while (open_files_ > limits_.open_files && it != used_.begin()) {
    --it;
    const auto slot = entries_.find(*it);
    if (!slot->second.entry->open_file) continue;
    it = std::next(it);  // past the node that goes
    Drop(slot);
  }
}

namespace {

// Never destroyed: the request threads of a server that is still stopping
// may reach it while the program ends.
FileCache& ProcessCache() {
  static FileCache& cache = *new FileCache;
  return cache;
}

}  // namespace

std::shared_ptr<const platform::ReplyBody> SharedFileBody(const std::string& path) {
  return ProcessCache().Body(path);
}

FileText SharedFileText(const std::string& path, const TextForm& form) {
  return ProcessCache().Text(path, form);
}

FileCacheUse SharedFileCacheUse() {
  return ProcessCache().Use();
}

}  // namespace web
