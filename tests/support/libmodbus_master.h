#pragma once

// A libmodbus master for tests that read a Modbus TCP slave on loopback.
// Header only: the programs that use it link libmodbus themselves.
#include <modbus/modbus.h>

#include <cstdint>
#include <optional>

namespace testing_support {

// One holding register of the slave with unit address unit on
// 127.0.0.1:port, read over a fresh connection; nullopt when the read fails.
inline std::optional<uint16_t> ReadHoldingRegister(int port, int unit, int address) {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  if (ctx == nullptr) return std::nullopt;
  std::optional<uint16_t> result;
  modbus_set_slave(ctx, unit);
  if (modbus_connect(ctx) == 0) {
    uint16_t value = 0;
    if (modbus_read_registers(ctx, address, 1, &value) == 1) result = value;
    modbus_close(ctx);
  }
  modbus_free(ctx);
  return result;
}

}  // namespace testing_support
