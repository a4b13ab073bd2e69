#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace modbus_slave {

// The message of a caught failure.
std::string FailureMessage(const std::exception_ptr& failure);

// One line in the service log for a failure that the slave survives (a
// request whose write failed, a listener that could not be opened): the words
// and the failure's message.
void LogSlaveFailure(std::string_view words, const std::exception_ptr& failure);

}  // namespace modbus_slave
