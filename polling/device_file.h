#pragma once

#include <string>

namespace polling {

// Reads the device file into ModBus_dev, ModBusDevCount, AnswerWaitMs,
// ProzrChannels and ProzrChannelCount, after clearing them. A file that is
// missing or fails part-way keeps what was read before, without a log line.
// Counts beyond a table's room are read past and dropped, never stored.
void ReadModbusCfg(const std::string& file_name);
// The same for the file's content.
void ReadModbusCfgText(std::string content);

// Reads a device file's bytes with the reader above, keeping none of them
// and touching no table: empty when the reader would reach its last value,
// else "Modbus.cfg line N: " and why it would stop there.
std::string CheckModbusCfgText(std::string content);

// Gives every device, group and tag of ModBus_dev its number: devices and
// groups leave one free number before their own, tags follow their group.
void NumberModbusTags();

}  // namespace polling
