#pragma once

#include <string>
#include <string_view>

namespace testing_support {

// dir + rest, for the source-tree folders the build passes in as macros. Kept
// out of line: GCC 12 warns about a concatenation of two literals of known
// length (a false -Warray-bounds/-Wrestrict that comes and goes with the
// length of the checkout's path).
std::string InTree(std::string_view dir, std::string_view rest);

// A fresh folder under the system temp dir, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& bytes) const;
  std::string Read(const std::string& name) const;  // "" when missing

 private:
  std::string path_;
};

// A temp folder that is also the program directory of the service globals
// (ExeFileName, ConfigDir, ...); the global tables start empty.
class ProgramDirFixture {
 public:
  ProgramDirFixture();
  ~ProgramDirFixture();
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
};

}  // namespace testing_support
