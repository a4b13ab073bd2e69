#include "polling/polling.h"

#include "core/value_bus.h"
#include "polling/channel.h"
#include "polling/device_file.h"
#include "polling/device_tables.h"
#include "polling/device_writes.h"
#include "polling/poll_threads.h"
#include "polling/reg_decode.h"

namespace value_bus = core::value_bus;

namespace polling {

namespace {

class DeviceWriteSink final : public value_bus::VariableSink {
 public:
  void Put(int32_t index, const std::string& value) override { ::QueueModbusWrite(index, value); }
};

// Never destroyed: every thread that spreads values reaches it.
DeviceWriteSink& g_device_writes = *new DeviceWriteSink;

}  // namespace

void RegisterValueSinks() {
  value_bus::RegisterDeviceWrites(g_device_writes);
}

void EnableValueSinks() {
  g_device_writes.SetReady(true);
}

void ReadModbusCfg(const std::string& path) {
  ::ReadModbusCfg(path);
}

int32_t ModBusDevCount() {
  return ::ModBusDevCount;
}

void BindPeremToModbusTags() {
  ::BindPeremToModbusTags();
}

std::string CreateModBusDevThreads() {
  return ::CreateModBusDevThreads();
}

void TakeNextModbusWrite() {
  ::TakeNextModbusWrite();
}

void StopModBusDevThreads() {
  ::StopModBusDevThreads();
}

int32_t LineCount() {
  return OprosThreadCount;
}

std::string DeviceName(int32_t device) {
  if (device < 1 || device > ::ModBusDevCount || device > kModBusDevCapacity) return {};
  return ModBus_dev[static_cast<size_t>(device)].Name;
}

bool DeviceLineRunning(int32_t device) {
  return ::DeviceLineRunning(device);
}

int32_t QueuedWriteCount() {
  return BuferWriteCount();
}

int32_t ChannelCount() {
  return ProzrChannelCount;
}

int32_t ChannelPort(int32_t channel) {
  return ::ChannelPort(channel);
}

}  // namespace polling
