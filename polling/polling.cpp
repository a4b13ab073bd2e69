/*
 * Carries out the polling header's value-bus hooks and read-only queries by forwarding to the
 * device tables, the thread table and the write queue. One sink object, registered with the value
 * bus, turns written variable values into queued device writes once EnableValueSinks marks it
 * ready.
 */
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
  // Put drops the queue's answer; Take returns whether the write was queued.
  void Put(int32_t index, const std::string& value) override { QueueModbusWrite(index, value); }
  bool Take(int32_t index, const std::string& value) override {
    return QueueModbusWrite(index, value);
  }
  bool Refuses(int32_t index, const std::string& value) override {
    return ModbusWriteRefused(index, value);
  }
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

int32_t DeviceCount() {
  return ModBusDevCount;
}

int32_t LineCount() {
  return OprosThreadCount;
}

std::string DeviceName(int32_t device) {
  // Checked against both the count read and the table capacity, so an oversized count cannot index
  // past ModBus_dev; devices are numbered from 1.
  if (device < 1 || device > ModBusDevCount || device > kModBusDevCapacity) return {};
  return ModBus_dev[static_cast<size_t>(device)].Name;
}

int32_t QueuedWriteCount() {
  return BuferWriteCount();
}

int32_t ChannelCount() {
  return ProzrChannelCount;
}

}  // namespace polling
