// Loads arbitrary bytes as the project file. Failures are exceptions; nothing
// may crash, write outside a table or run away with memory or time.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "core/globals.h"
#include "core/perem.h"
#include "core/project_file.h"
#include "tests/support/temp_dir.h"

using core::LoadProjectText;
using core::Perem;
using core::PeremCount;

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // Lines about lists beyond their room go to the log in a folder of our own.
  static const testing_support::ProgramDirFixture program;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The loader reads no value it has not written in this run except the
  // variables' own fields; the rest of the tables keep nothing that steers it.
  for (int32_t i = 1; i <= PeremCount; ++i) Perem[i].Reset();
  try {
    LoadProjectText(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
  }
  return 0;
}
