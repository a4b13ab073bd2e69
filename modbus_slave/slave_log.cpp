/*
 * Turns a caught failure into text, rethrowing the exception_ptr to read a std::exception's
 * message, and logs it after the given words as one service log line.
 */
#include "modbus_slave/slave_log.h"

#include "core/service_log.h"

namespace modbus_slave {

std::string FailureMessage(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown exception";
  }
}

void LogSlaveFailure(std::string_view words, const std::exception_ptr& failure) {
  WriteLog(std::string(words) + FailureMessage(failure), kServiceLogName);
}

}  // namespace modbus_slave
