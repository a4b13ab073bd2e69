#pragma once

#include <memory>
#include <string>

namespace platform {

// A shared library loaded at run time. It is never unloaded: threads started
// inside it, or code that still holds its entry points, may outlive any owner.
class DynamicLibrary {
 public:
  // Null when the file cannot be loaded.
  static std::unique_ptr<DynamicLibrary> Open(const std::string& path);
  // The address of an exported symbol, null when it is missing.
  void* Symbol(const char* name) const;

 private:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};

}  // namespace platform
