#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/hooks.h"
#include "core/perem.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace testing_support {

// Every call the value entry points make into the subsystems above the core,
// as one readable line each, in order.
class HookRecorder {
 public:
  // Fills every hook of Hooks() with a recording one.
  void Install();
  std::vector<std::string> Calls() const;
  void Clear();
  // The two time stamps of the last OPC UA call.
  int64_t last_source_time() const;
  int64_t last_server_time() const;

 private:
  void Add(std::string line, int64_t source_time = 0, int64_t server_time = 0);

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  int64_t source_time_ = 0;
  int64_t server_time_ = 0;
};

// A program directory in a temp folder, a fake clock, empty tables and empty
// hooks; variables are added straight into Perem.
class PeremTable {
 public:
  PeremTable();
  ~PeremTable();

  // Adds a variable at the next index and rebuilds the name index.
  Tx2& Add(const std::string& name, uint8_t kind = pkPlain, const std::string& value = "",
           const std::string& formula = "");
  int32_t IndexOf(const std::string& name) const;
  const TempDir& dir() const { return program_dir_.dir(); }
  FakeClock& clock() { return clock_; }

 private:
  ProgramDirFixture program_dir_;
  FakeClock clock_;
};

}  // namespace testing_support
