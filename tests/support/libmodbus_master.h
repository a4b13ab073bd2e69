#pragma once

// A libmodbus master for tests that read a Modbus TCP slave on loopback.
// Header only: the programs that use it link libmodbus themselves.
#include <modbus/modbus.h>

#include <cstdint>
#include <optional>

namespace testing_support {

// One read of type T by a libmodbus master from the slave with unit address
// unit on 127.0.0.1:port, over a fresh connection; nullopt when connecting or
// the read fails. read(ctx, value) says whether it read the value.
template <typename T, typename Read>
std::optional<T> ReadOnce(int port, int unit, Read read) {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  if (ctx == nullptr) return std::nullopt;
  std::optional<T> result;
  modbus_set_slave(ctx, unit);
  if (modbus_connect(ctx) == 0) {
    T value{};
    if (read(ctx, value)) result = value;
    modbus_close(ctx);
  }
  modbus_free(ctx);
  return result;
}

// One holding register of the slave.
inline std::optional<uint16_t> ReadHoldingRegister(int port, int unit, int address) {
  return ReadOnce<uint16_t>(port, unit, [address](modbus_t* ctx, uint16_t& value) {
    return modbus_read_registers(ctx, address, 1, &value) == 1;
  });
}

// One discrete input of the slave.
inline std::optional<bool> ReadDiscreteInput(int port, int unit, int address) {
  return ReadOnce<bool>(port, unit, [address](modbus_t* ctx, bool& value) {
    uint8_t bit = 0;
    if (modbus_read_input_bits(ctx, address, 1, &bit) != 1) return false;
    value = bit != 0;
    return true;
  });
}

}  // namespace testing_support
