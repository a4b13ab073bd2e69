#include "polling/device_tables.h"

namespace polling {

// Never destroyed: the polling threads read them, and the process may exit
// while one still runs.
std::array<TModBus_dev, kModBusDevCapacity + 1>& ModBus_dev =
    *new std::array<TModBus_dev, kModBusDevCapacity + 1>();
int32_t ModBusDevCount = 0;
std::array<TList_Of_Sootv, kProzrChannelCapacity + 1>& ProzrChannels =
    *new std::array<TList_Of_Sootv, kProzrChannelCapacity + 1>();
int32_t ProzrChannelCount = 0;
std::atomic<int32_t> AnswerWaitMs{0};

void ResetPollingTables() {
  ModBus_dev.fill(TModBus_dev{});
  ModBusDevCount = 0;
  ProzrChannels.fill(TList_Of_Sootv{});
  ProzrChannelCount = 0;
  AnswerWaitMs = 0;
}

}  // namespace polling
