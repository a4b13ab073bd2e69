// Checks, then reads arbitrary bytes as the device file, numbers the tags, and
// checks that every count that came out stays inside its table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "polling/device_file.h"
#include "polling/device_tables.h"

using polling::AnswerWaitMs;
using polling::CheckModbusCfgText;
using polling::kModBusDevCapacity;
using polling::kProzrChannelCapacity;
using polling::kTagsPerGroupCapacity;
using polling::ModBus_dev;
using polling::ModBusDevCount;
using polling::NumberModbusTags;
using polling::ProzrChannelCount;
using polling::ReadModbusCfgText;
using polling::TModBus_dev;
using polling::TREG_MB;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // A check touches no table: the previous run's stay as they were.
  const int32_t devices = ModBusDevCount;
  const int32_t wait = AnswerWaitMs;
  const int32_t channels = ProzrChannelCount;
  const std::string stop = CheckModbusCfgText(text);
  if (ModBusDevCount != devices || AnswerWaitMs != wait || ProzrChannelCount != channels)
    std::abort();
  if (!stop.empty() && !stop.starts_with("Modbus.cfg line ")) std::abort();
  ReadModbusCfgText(text);
  NumberModbusTags();
  if (ModBusDevCount < 0 || ModBusDevCount > kModBusDevCapacity) std::abort();
  if (ProzrChannelCount < 0 || ProzrChannelCount > kProzrChannelCapacity) std::abort();
  for (int32_t i = 1; i <= ModBusDevCount; ++i) {
    const TModBus_dev& d = ModBus_dev[static_cast<size_t>(i)];
    if (d.GroupCount < 0 || static_cast<size_t>(d.GroupCount) + 1 != d.RegGroups.size() ||
        d.RegGroups.size() != d.PollDivisors.size())
      std::abort();
    for (const TREG_MB& g : d.RegGroups)
      if (g.TagCount < 0 || g.TagCount > kTagsPerGroupCapacity ||
          static_cast<size_t>(g.TagCount) + 1 != g.Tags.size())
        std::abort();
  }
  return 0;
}
