#pragma once

#include <cstdint>
#include <string>

#include "core/perem.h"
#include "tests/support/temp_dir.h"

namespace slave_test {

// A program folder with empty global tables and a clear slave image, and a
// short way to add variables bound to the image.
class SlaveFixture {
 public:
  SlaveFixture();
  ~SlaveFixture();

  // Adds a variable; returns its index.
  int32_t AddVariable(const std::string& name, int32_t table, int32_t address,
                      int32_t format = core::rfUInt16, int32_t publish = core::pmBoth);
  core::Tx2& Var(int32_t index) { return core::Perem[static_cast<size_t>(index)]; }
  std::string ValueOf(int32_t index) { return Var(index).Value.Get(); }
  const testing_support::ProgramDirFixture& program() const { return program_; }

 private:
  testing_support::ProgramDirFixture program_;
};

}  // namespace slave_test
