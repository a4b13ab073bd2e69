/*
 * Gives each test a unique temporary folder and can point the service globals at it. TempDir
 * creates the folder with mkdtemp under TMPDIR or /tmp and deletes it recursively when destroyed.
 * ProgramDirFixture clears the global tables around a TempDir that serves as the program
 * directory.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/globals.h"

using core::ResetGlobalTables;
using core::SetProgramPaths;

namespace testing_support {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp overwrites the trailing XXXXXX in place, so the
  // template has to be a writable string.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/brovane-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing if removal fails.
  std::filesystem::remove_all(path_, ec);
}

void TempDir::Write(const std::string& name, const std::string& bytes) const {
  std::ofstream out(File(name), std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string TempDir::Read(const std::string& name) const {
  std::ifstream in(File(name), std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ProgramDirFixture::ProgramDirFixture() {
  ResetGlobalTables();
  SetProgramPaths(dir_.path());
}

ProgramDirFixture::~ProgramDirFixture() {
  // Clearing again on the way out means the next test's tables start empty.
  ResetGlobalTables();
}

std::string InTree(std::string_view dir, std::string_view rest) {
  std::string path(dir);
  path += rest;
  return path;
}

}  // namespace testing_support
