/*
 * Sets up and tears down the global state the slave tests share: both ends forget the
 * slave-variable index, clear the slave image and reset the value bus, and construction also
 * registers and enables the image sinks and sets station address 1. AddVariable binds a new
 * variable to an image table and address.
 */
#include "tests/modbus_slave/slave_fixture.h"

#include "core/globals.h"
#include "core/value_bus.h"
#include "modbus_slave/slave_image.h"
#include "modbus_slave/slave_publish.h"
#include "modbus_slave/slave_variables.h"

namespace value_bus = core::value_bus;
using core::PeremCount;
using core::RebuildPeremNameIndex;
using core::StationAddress;
using core::Tx2;

namespace slave_test {

SlaveFixture::SlaveFixture() {
  modbus_slave::ForgetSlaveVariableIndex();
  modbus_slave::ClearSlaveImage();
  value_bus::ResetValueBus();
  modbus_slave::RegisterImageSinks();
  modbus_slave::EnableImageSinks();
  StationAddress = 1;
}

SlaveFixture::~SlaveFixture() {
  modbus_slave::ForgetSlaveVariableIndex();
  modbus_slave::ClearSlaveImage();
  value_bus::ResetValueBus();
}

int32_t SlaveFixture::AddVariable(const std::string& name, int32_t table, int32_t address,
                                  int32_t format, int32_t publish) {
  // Pre-increment: with PeremCount at 0, the first variable gets index 1.
  const int32_t i = ++PeremCount;
  Tx2& v = Var(i);
  v.Name = name;
  v.SlaveTable = table;
  v.SlaveAddress = address;
  v.RegFormat = format;
  v.PublishMode = publish;
  // Rebuilt after the name is set, so a lookup by name finds the new variable.
  RebuildPeremNameIndex();
  return i;
}

}  // namespace slave_test
