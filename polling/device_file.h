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

// Gives every device, group and tag of ModBus_dev its number: devices and
// groups leave one free number before their own, tags follow their group.
void NumberModbusTags();

}  // namespace polling
