#include "modbus_slave/slave_publish.h"

#include "core/hooks.h"
#include "core/perem.h"
#include "core/value_text.h"
#include "modbus_slave/register_format.h"
#include "modbus_slave/slave_image.h"

namespace {

bool ToModbus(int32_t publish_mode) {
  return publish_mode == pmBoth || publish_mode == pmModbus;
}

// A coil or discrete input follows an on or off value; any other value (an
// invalid text, a number other than -1, 0 and 1) leaves it as it was.
void PublishBit(std::atomic<uint8_t>& bit, const Tx2& v, const std::string& value) {
  if (!ToModbus(v.PublishMode)) return;
  if (IsOnValue(value))
    bit.store(1, std::memory_order_relaxed);
  else if (IsOffValue(value))
    bit.store(0, std::memory_order_relaxed);
}

void PublishRegisters(const Tx2& v, const std::string& value) {
  if (IsInvalidValue(value) || !ToModbus(v.PublishMode)) return;
  const int32_t a = v.SlaveAddress;
  const bool two = modbus_slave::IsTwoRegisterFormat(v.RegFormat);
  // A value whose registers would leave the image is not written at all, so
  // no master ever reads half of it.
  if (!modbus_slave::IsSlaveAddress(a) || (two && a == kLastSlaveAddress)) return;
  const auto words = modbus_slave::WordsFromNumber(v.RegFormat, NumberOfValue(value));
  if (!words) return;
  modbus_slave::Register(a).store(words->first, std::memory_order_relaxed);
  if (words->second) modbus_slave::Register(a + 1).store(*words->second, std::memory_order_relaxed);
}

}  // namespace

void PublishToSlaveImage(int32_t index, const std::string& value) {
  if (index < 1 || index > PeremCount) return;
  const Tx2& v = Perem[index];
  switch (v.SlaveTable) {
    case stCoils:
      if (modbus_slave::IsSlaveAddress(v.SlaveAddress))
        PublishBit(modbus_slave::Coil(v.SlaveAddress), v, value);
      break;
    case stInputs:
      if (modbus_slave::IsSlaveAddress(v.SlaveAddress))
        PublishBit(modbus_slave::Input(v.SlaveAddress), v, value);
      break;
    case stRegisters:
      PublishRegisters(v, value);
      break;
    default:
      break;
  }
}

namespace modbus_slave {

void InstallSlaveImageHook() {
  // The IEC-104 station adds its points to the same hook when it joins:
  // after the discrete input, and before the holding registers.
  Hooks().PublishToSlaveAndIec = &PublishToSlaveImage;
}

}  // namespace modbus_slave
