/*
 * Helpers for tests that depend on outside programs. They find a tool on PATH and decide whether a
 * missing tool fails the test. They also check for node-opcua, run its client through the shell,
 * and pick the client's JSON lines out of what it printed.
 */
#include "tests/support/outside_tools.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/files.h"
#include "platform/process.h"
#include "tests/support/temp_dir.h"

namespace testing_support {

bool OnPath(const std::string& tool) {
  std::string out;
  // command -v exits with 0 only when the shell finds the name; the path it prints is discarded.
  return platform::RunShell("command -v " + tool, out) == 0;
}

bool Required(bool required_by_build) {
  if (required_by_build) return true;
  const char* ci = std::getenv("CI");
  // An unset or empty CI variable counts as not required.
  return ci != nullptr && *ci != '\0';
}

void NeedNodeOpcua(const std::string& node_dir, bool required_by_build) {
  if (std::filesystem::exists(InTree(node_dir, "/node_modules/node-opcua"))) return;
  if (required_by_build) FAIL() << "node-opcua missing: run scripts/setup-node-peers.sh";
  GTEST_SKIP() << "node-opcua missing: run scripts/setup-node-peers.sh";
}

std::string RunNodeUaClient(const std::string& node, const std::string& node_dir,
                            const std::string& url, const std::string& steps_json, int timeout_s) {
  // The steps go in single quotes; a quote inside them closes and reopens.
  std::string escaped;
  for (char c : steps_json) {
    if (c == '\'') {
      // For example, it's becomes it'\''s: the quote is closed, an escaped quote follows, and the
      // quote reopens.
      escaped += "'\\''";
    } else {
      escaped += c;
    }
  }
  const std::string command = "timeout " + std::to_string(timeout_s) + " " + node + " " + node_dir +
                              "/client.js " + url + " '" + escaped + "' 2>&1";
  std::string output;
  // The exit status is ignored, including timeout's when it ends the client; the printed output
  // alone is the result.
  platform::RunShell(command, output);
  return output;
}

std::vector<std::string> NodeUaFindings(const std::string& output) {
  std::vector<std::string> findings;
  for (const std::string& line : platform::SplitLines(output))
    if (!line.empty() && line.front() == '{') findings.push_back(line);
  return findings;
}

}  // namespace testing_support
