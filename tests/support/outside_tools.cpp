#include "tests/support/outside_tools.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/process.h"
#include "tests/support/temp_dir.h"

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

void NeedNodeOpcua(const std::string& node_dir, bool required_by_build) {
  if (std::filesystem::exists(InTree(node_dir, "/node_modules/node-opcua"))) return;
  if (required_by_build) FAIL() << "node-opcua missing: run scripts/setup-node-peers.sh";
  GTEST_SKIP() << "node-opcua missing: run scripts/setup-node-peers.sh";
}

}  // namespace testing_support
