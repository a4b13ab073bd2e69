// Reads arbitrary bytes as a configuration file, value by value.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/errors.h"
#include "platform/value_reader.h"

// Only a ConvertError is caught, so any other exception the reader throws escapes to the fuzzer
// and counts as a failure.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::ValueReader reader(std::string(reinterpret_cast<const char*>(data), size));
  try {
    // The 10000-step cap ends the run even when the reads never bring the reader to its end.
    for (int step = 0; !reader.AtEnd() && step < 10000; ++step) {
      // Steps cycle through five kinds of read, so each kind starts from wherever the previous
      // kind left the reader.
      switch (step % 5) {
        case 0:
          reader.ReadText();
          break;
        case 1:
          reader.ReadIntLine();
          break;
        case 2:
          reader.ReadRealLine();
          break;
        case 3:
          reader.ReadCommaTextLine();
          break;
        default:
          reader.ReadInt();
          reader.ReadInt();
          reader.EndRow();
          break;
      }
    }
  } catch (const platform::ConvertError&) {
  }
  return 0;
}
