// Checks, then loads arbitrary bytes as the project file. Failures are
// exceptions; nothing may crash, write outside a table or run away with
// memory or time, and the check must stop where the load stops.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "core/globals.h"
#include "core/perem.h"
#include "core/project_file.h"
#include "platform/errors.h"
#include "tests/support/temp_dir.h"

using core::CheckProjectText;
using core::LoadProjectText;
using core::Perem;
using core::PeremCount;
using core::WebPassword;
using core::WebUserCount;
using platform::ConvertError;

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // Lines about lists beyond their room go to the log in a folder of our own.
  static const testing_support::ProgramDirFixture program;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // A check keeps nothing of what it reads: the tables of the previous run
  // stay as they were.
  const int32_t variables = PeremCount;
  const std::string password = WebPassword;
  const int32_t users = WebUserCount;
  const auto check = CheckProjectText(text);
  if (PeremCount != variables || WebPassword != password || WebUserCount != users) __builtin_trap();
  // The loader reads no value it has not written in this run except the
  // variables' own fields; the rest of the tables keep nothing that steers it.
  for (int32_t i = 1; i <= PeremCount; ++i) Perem[i].Reset();
  // The check and the load are one reader: they stop on the same line for
  // the same reason.
  try {
    const auto load = LoadProjectText(text);
    if (check.has_value() != load.has_value()) __builtin_trap();
    if (check && (check->line != load->line || check->reason != load->reason)) __builtin_trap();
  } catch (const ConvertError&) {
    if (!check || !check->ends_start) __builtin_trap();
  } catch (const std::exception&) {
  }
  return 0;
}
