#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace platform {

// A text that several threads read and replace without a designed lock: each
// access takes a private leaf lock only long enough to copy the string, so a
// reader sees either the old or the new text as a whole. Each text has a cache
// line of its own: texts side by side in a table (Value_Old) are written by
// different threads, which would otherwise take turns at one line.
class alignas(64) SharedText {
 public:
  SharedText() = default;
  SharedText(const SharedText&) = delete;
  SharedText& operator=(const SharedText&) = delete;

  std::string Get() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  void Set(std::string_view text) {
    std::string copy(text);
    std::lock_guard lock(mutex_);
    text_.swap(copy);
  }
  bool Equals(std::string_view text) const {
    std::lock_guard lock(mutex_);
    return text_ == text;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

}  // namespace platform
