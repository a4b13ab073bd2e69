#pragma once

#include <cstdint>
#include <string>

// Republishing a changed value into the slave image, by the variable's slave
// table, address, publish mode and register format. Runs on the thread that
// set the value.

namespace modbus_slave {

// The Modbus part of republishing variable index's changed value, whatever
// its slave table. A failure (a number that cannot be rounded) reaches the
// caller.
void PublishToSlaveImage(int32_t index, const std::string& value);

// Registers the image's sinks with the value bus: coils, discrete inputs and
// holding registers. They stay not ready until EnableImageSinks.
void RegisterImageSinks();
// Changed values reach the image from now on.
void EnableImageSinks();

}  // namespace modbus_slave
