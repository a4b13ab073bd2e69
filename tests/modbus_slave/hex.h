#pragma once

#include <string>
#include <string_view>

namespace slave_test {

// "01 03 00 6B" <-> bytes; blanks between bytes are optional on input.
std::string Bytes(std::string_view hex);
std::string Hex(std::string_view bytes);
// The bytes with their Modbus CRC appended.
std::string WithCrc(std::string_view hex);

}  // namespace slave_test
