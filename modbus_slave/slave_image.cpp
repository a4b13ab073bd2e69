#include "modbus_slave/slave_image.h"

TSlaveBits MBCoils{};
TSlaveBits MBInputs{};
TSlaveRegisters MBRegisters{};

namespace modbus_slave {

void ClearSlaveImage() {
  for (auto& e : MBCoils) e.store(0, std::memory_order_relaxed);
  for (auto& e : MBInputs) e.store(0, std::memory_order_relaxed);
  for (auto& e : MBRegisters) e.store(0, std::memory_order_relaxed);
}

}  // namespace modbus_slave
