#pragma once

#include <string>
#include <vector>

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

// All that node-opcua's client (client.js of the node peers' folder
// node_dir, run by the program node) prints for its steps, a JSON array,
// against the OPC UA server at url; it is ended after timeout_s seconds.
std::string RunNodeUaClient(const std::string& node, const std::string& node_dir,
                            const std::string& url, const std::string& steps_json, int timeout_s);
// The client's findings in what it printed: a line of JSON per step; the
// client's warnings are not.
std::vector<std::string> NodeUaFindings(const std::string& output);

}  // namespace testing_support
