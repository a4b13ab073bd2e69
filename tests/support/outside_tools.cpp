#include "tests/support/outside_tools.h"

#include <cstdlib>

#include "platform/process.h"

namespace testing_support {

bool OnPath(const std::string& tool) {
  std::string out;
  return platform::RunShell("command -v " + tool, out) == 0;
}

bool Required(bool required_by_build) {
  if (required_by_build) return true;
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

}  // namespace testing_support
