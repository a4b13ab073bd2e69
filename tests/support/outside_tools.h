#pragma once

#include <string>

// Outside programs some tests check our output with (tshark, text2pcap).
// Where one is missing such a test skips, unless the build or the CI run
// asks for it: then a missing tool is a failure.

namespace testing_support {

// Whether the program is found on PATH.
bool OnPath(const std::string& tool);

// Whether a missing tool fails the test: when the build requires it
// (required_by_build, from the program's BROVANE_REQUIRE_* definition) or
// the CI variable is set.
bool Required(bool required_by_build);

}  // namespace testing_support
