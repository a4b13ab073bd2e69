#pragma once

#include <memory>
#include <string>

namespace platform {

// A shared library loaded at run time. It is never unloaded: threads started
// inside it, or code that still holds its entry points, may outlive any owner.
class DynamicLibrary {
 public:
  // Null when the file cannot be loaded safely, with the reason in *why when
  // given: a file cut short (its ELF headers name bytes past its end, which
  // the loader would map and the first touch would end the process with a
  // bus error), a file that is not an ELF library of this machine, or a
  // failing dlopen.
  static std::unique_ptr<DynamicLibrary> Open(const std::string& path, std::string* why = nullptr);
  // The address of an exported symbol, null when it is missing.
  void* Symbol(const char* name) const;

 private:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};

// Empty when the ELF file's headers, segments and sections all lie within
// the file; else why not.
std::string CheckElfExtents(const std::string& path);

}  // namespace platform
