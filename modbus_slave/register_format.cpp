#include "modbus_slave/register_format.h"

#include <bit>
#include <cmath>
#include <limits>

#include "core/perem.h"
#include "platform/number_text.h"

namespace modbus_slave {

namespace {

// The offset of the offset-binary format: 0 is sent as 32768.
constexpr int32_t kOffset16Zero = 32768;

uint32_t Word(int32_t entry) {
  return static_cast<uint32_t>(entry) & 0xFFFFU;
}

// The low 32 bits of a rounded value, as the image stores it.
int32_t Low32(int64_t n) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(n)));
}

uint32_t SingleBits(double value) {
  float single;
  if (std::isnan(value)) {
    single = std::numeric_limits<float>::quiet_NaN();
  } else if (std::fabs(value) > std::numeric_limits<float>::max()) {
    // Beyond the single range the nearest single is an infinity (a plain
    // conversion would be undefined there).
    single = value > 0 ? std::numeric_limits<float>::infinity()
                       : -std::numeric_limits<float>::infinity();
  } else {
    single = static_cast<float>(value);
  }
  return std::bit_cast<uint32_t>(single);
}

std::optional<std::string> SingleText(uint32_t bits) {
  const auto single = std::bit_cast<float>(bits);
  if (!std::isfinite(single)) return std::nullopt;
  return platform::FormatNumber(static_cast<double>(single));
}

}  // namespace

bool IsTwoRegisterFormat(int32_t format) {
  return format == rfUInt32 || format == rfInt32 || format == rfFloat32 ||
         format == rfFloat32Swapped;
}

std::optional<RegisterWords> WordsFromNumber(int32_t format, double value) {
  switch (format) {
    case rfUInt16:
    case rfInt16:
      return RegisterWords{Low32(platform::RoundHalfEven(value)), std::nullopt};
    case rfOffset16:
      return RegisterWords{Low32(platform::RoundHalfEven(value) + kOffset16Zero), std::nullopt};
    case rfUInt32: {
      const int64_t rounded = platform::RoundHalfEven(value);
      const auto n = static_cast<uint32_t>(
          static_cast<uint64_t>(rounded < 0 ? -static_cast<uint64_t>(rounded) : rounded));
      return RegisterWords{static_cast<int32_t>(n & 0xFFFFU), static_cast<int32_t>(n >> 16)};
    }
    case rfInt32: {
      const auto n = static_cast<uint32_t>(static_cast<uint64_t>(platform::RoundHalfEven(value)));
      return RegisterWords{static_cast<int32_t>(n & 0xFFFFU), static_cast<int32_t>(n >> 16)};
    }
    case rfFloat32: {
      const uint32_t b = SingleBits(value);
      return RegisterWords{static_cast<int32_t>(b & 0xFFFFU), static_cast<int32_t>(b >> 16)};
    }
    case rfFloat32Swapped: {
      const uint32_t b = SingleBits(value);
      const auto swap = [](uint32_t w) {
        return static_cast<int32_t>(((w & 0xFFU) << 8) | (w >> 8));
      };
      return RegisterWords{swap(b >> 16), swap(b & 0xFFFFU)};
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::string> TextFromWords(int32_t format, int32_t low, int32_t high) {
  const uint32_t lo = Word(low);
  const uint32_t hi = Word(high);
  switch (format) {
    case rfUInt16:
      return std::to_string(lo);
    case rfInt16:
      return std::to_string(static_cast<int16_t>(lo));
    case rfOffset16:
      return std::to_string(static_cast<int32_t>(lo) - kOffset16Zero);
    case rfUInt32:
      return std::to_string(hi << 16 | lo);
    case rfInt32:
      return std::to_string(static_cast<int32_t>(hi << 16 | lo));
    case rfFloat32:
      return SingleText(hi << 16 | lo);
    case rfFloat32Swapped: {
      // b3 b2 in the register at the address with its bytes exchanged, b1 b0
      // likewise in the next one.
      const uint32_t b3b2 = ((lo & 0xFFU) << 8) | (lo >> 8);
      const uint32_t b1b0 = ((hi & 0xFFU) << 8) | (hi >> 8);
      return SingleText(b3b2 << 16 | b1b0);
    }
    default:
      return std::nullopt;
  }
}

}  // namespace modbus_slave
