#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Calls from the core into subsystems that sit above it. A subsystem fills its
// entries when it starts; an empty entry means the subsystem is not there and
// that step is left out.
struct CoreHooks {
  // OPC UA server library: push a value or a bad quality of variable index.
  std::function<void(int32_t type, int32_t index, int32_t int_value, double value, uint32_t quality,
                     int64_t source_time, int64_t server_time)>
      UaSetValue;
  std::function<void(int32_t index, uint32_t quality, int64_t source_time, int64_t server_time)>
      UaSetQuality;
  // Modbus slave image and IEC-104 point of a changed variable.
  std::function<void(int32_t index, const std::string& value)> PublishToSlaveAndIec;
  // A written value of a pkModbusWrite variable becomes a device write.
  std::function<void(int32_t index, const std::string& value)> QueueModbusWrite;
  // A written value of a pkOpcUaClient variable goes to its remote server.
  std::function<void(int32_t index, const std::string& value)> WriteUAClientTag;
  // History file: one record of a changed valid value.
  std::function<void(const std::string& name, int32_t index, bool valid, double value)>
      WriteHistoryRecord;
  // Event journal: one line for a changed value, or a given text alone.
  std::function<void(const std::string& name, int32_t index, const std::string& value,
                     const std::string& text, bool text_only)>
      WriteRegEvent;
};

CoreHooks& Hooks();
