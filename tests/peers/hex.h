#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace test_peers {

// "11 03 00 6B" <-> bytes. White space between bytes is optional on input;
// the output has upper-case digits and one blank between bytes.
std::vector<uint8_t> FromHex(std::string_view hex);
std::string ToHex(std::span<const uint8_t> bytes);

// The same for bytes held in a std::string (frames as the slave side keeps them).
std::string Bytes(std::string_view hex);
std::string Hex(std::string_view bytes);
// The bytes with their Modbus CRC appended, low byte first.
std::string WithCrc(std::string_view hex);

}  // namespace test_peers
