#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/reply_body.h"

// The files the sites send, one entry per file (and per form of its text),
// whatever path names it: a small file as one copy in memory, shared by every
// reply that sends it while it stays unchanged on disk; a large one sent from
// the file itself through one open descriptor that its replies share.

namespace web {

// A text a site makes of a file's bytes (lines joined, converted), kept as
// one copy per file and form. A form is known by its name: two forms never
// share one.
struct TextForm {
  std::string_view name;
  std::string (*make)(std::string_view bytes);
};

// A file's text in a form: body is nullptr when the file cannot be read.
// A file too large to keep a copy of comes as it is (as_it_is), untouched,
// sent from the file itself.
struct FileText {
  std::shared_ptr<const platform::ReplyBody> body;
  bool as_it_is = false;
};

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
  // The bound keeps room for at least 64 such copies beside the rest. A text
  // made of a file this large or smaller is kept (converted to UTF-8 it may
  // take up to three times the file's bytes); a larger file's text goes out
  // as the file is.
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
  // The text of the file at path in a form, made once per state of the file
  // and shared as Body shares the file's bytes.
  FileText Text(const std::string& path, const TextForm& form);
  FileCacheUse Use() const;

 private:
  // A file (its device and inode) in a form: empty for its bytes as they are.
  struct Key {
    uint64_t device = 0;
    uint64_t inode = 0;
    std::string form;
    auto operator<=>(const Key&) const = default;
  };
  struct Entry;
  struct Slot {
    std::shared_ptr<Entry> entry;
    std::list<Key>::iterator used;  // its place among the entries, most recently used first
  };

  // The file at path as it is (form nullptr) or as a text.
  FileText Find(const std::string& path, const TextForm* form);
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
// The file's text in a form, from the same cache.
FileText SharedFileText(const std::string& path, const TextForm& form);
// What the cache of the whole process holds now.
FileCacheUse SharedFileCacheUse();

}  // namespace web
