#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace test_peers {

// "11 03 00 6B" <-> bytes. Blanks between bytes are optional on input; the
// output has upper-case digits and one blank between bytes.
std::vector<uint8_t> FromHex(std::string_view hex);
std::string ToHex(std::span<const uint8_t> bytes);

}  // namespace test_peers
