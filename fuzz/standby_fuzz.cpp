// The standby copy reads other processes' /proc/<pid>/stat and cmdline and the
// output of "pgrep": arbitrary bytes in all three never crash it, and it never
// takes over unless its own id was listed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "service/standby.h"

using service::ParseProcessFacts;
using service::StandbyMayTakeOver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The input is the stat text, a NUL, the command line; the same bytes are
  // also the pgrep output.
  const size_t split = bytes.find('\0');
  const std::string_view stat = bytes.substr(0, split);
  const std::string_view cmdline =
      split == std::string_view::npos ? std::string_view() : bytes.substr(split + 1);
  ParseProcessFacts(stat, cmdline);

  constexpr pid_t kSelf = 4242;
  const auto lines = platform::SplitLines(std::string(bytes));
  const bool take_over =
      StandbyMayTakeOver(lines, kSelf, [&](pid_t) { return ParseProcessFacts(stat, cmdline); });
  if (take_over && bytes.find("4242") == std::string_view::npos) std::abort();
  return 0;
}
