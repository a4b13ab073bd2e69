#pragma once

#include <cstdint>
#include <string>

// Field-device polling as a Modbus master: the device file, one polling
// thread per line, the binding of variables to device tags and the device
// writes. The one header the rest of the service uses.

namespace polling {

// ---- Value bus. RegisterValueSinks before the bus is sealed; written values
// of pkModbusWrite variables become device writes once EnableValueSinks has
// run (after the binding, which tells each variable its device and tag).
void RegisterValueSinks();
void EnableValueSinks();

// ---- Start, exchange and stop, in the order the service calls them.
// Reads the device file (a missing or broken file keeps what was read).
void ReadModbusCfg(const std::string& path);
// Reads a device file's bytes with the same reader, keeping none of them and
// touching no table: empty when the reader would reach its last value, else
// "Modbus.cfg line N: " and why it would stop there.
std::string CheckModbusCfgText(std::string content);
// Devices read from the device file (ModBusDevCount).
int32_t DeviceCount();
// Binds the variables to their devices' tags and link states.
void BindPeremToModbusTags();
// Starts one polling thread per line and the transparent channels; returns
// the channels' error text (empty when all opened).
std::string CreateModBusDevThreads();
// Once a second, from the service tick: the next queued write goes to the
// mailbox of its line.
void TakeNextModbusWrite();
// Drops the queued writes, tells every polling thread to stop and waits for
// them (bounded).
void StopModBusDevThreads();

// ---- Read-only queries.
// Polling threads made at the start, one per line.
int32_t LineCount();
// Name of device 1..ModBusDevCount; empty for any other number.
std::string DeviceName(int32_t device);
// Whether the line of device 1..ModBusDevCount is being polled.
bool DeviceLineRunning(int32_t device);
// Device writes waiting in the queue.
int32_t QueuedWriteCount();
// Transparent channels read from the device file.
int32_t ChannelCount();
// The port transparent channel 1..ChannelCount listens on; 0 while it does not.
int32_t ChannelPort(int32_t channel);

}  // namespace polling
