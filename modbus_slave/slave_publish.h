#pragma once

#include <cstdint>
#include <string>

// Republishing a changed value into the slave image, by the variable's slave
// table, address, publish mode and register format. Runs on the thread that
// set the value.

// The Modbus part of republishing variable index's changed value. A failure
// (a number that cannot be rounded) reaches the caller.
void PublishToSlaveImage(int32_t index, const std::string& value);

namespace modbus_slave {

// Fills the core's republishing hook with the slave image's part.
void InstallSlaveImageHook();

}  // namespace modbus_slave
