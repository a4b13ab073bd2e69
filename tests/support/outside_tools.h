#pragma once

#include <string>

// Outside programs some tests check our output with (tshark, text2pcap) or
// talk to (node-opcua). Where one is missing such a test skips, unless the
// build or the CI run asks for it: then a missing tool is a failure.

namespace testing_support {

// Whether the program is found on PATH.
bool OnPath(const std::string& tool);

// Whether a missing tool fails the test: when the build requires it
// (required_by_build, from the program's BROVANE_REQUIRE_* definition) or
// the CI variable is set.
bool Required(bool required_by_build);

// Skips the running test where node-opcua is not installed in the folder of
// the node peers (scripts/setup-node-peers.sh), or fails it where the build
// requires the peer. A fixture's SetUp goes on only while the test is
// neither skipped nor failed.
void NeedNodeOpcua(const std::string& node_dir, bool required_by_build);

}  // namespace testing_support
