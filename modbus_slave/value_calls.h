#pragma once

#include <cstdint>
#include <string_view>

// The two roads by which a master's write reaches a variable.
namespace modbus_slave {

// As a value from a source: spread only when it changed; failures reach the
// caller.
void UpdateFromSource(std::string_view name, int32_t index, std::string_view value);
// As a value written by someone: acts by the variable's kind; never fails.
void SetFromMaster(std::string_view name, std::string_view value);

}  // namespace modbus_slave
