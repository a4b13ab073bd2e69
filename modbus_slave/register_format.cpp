/*
 * Converts between a variable's number and the holding-register words it occupies, per register
 * format, and from a master's written words back to value text. RegistersCarry decides whether
 * WordsFromNumber can encode a number at all, and WithinFormat decides whether the rounded number
 * also fits the format's range. A number that is carried but out of range is still written as its
 * low bits. UInt32, Int32 and Float32 put the low word first, while Float32Swapped puts the high
 * word first with each word's bytes exchanged. Unknown formats yield nullopt, "?" or true.
 */
#include "modbus_slave/register_format.h"

#include <cmath>
#include <limits>

#include "core/perem.h"
#include "modbus/registers.h"
#include "platform/errors.h"
#include "platform/number_text.h"

namespace modbus_slave {

using core::rfFloat32;
using core::rfFloat32Swapped;
using core::rfInt16;
using core::rfInt32;
using core::rfOffset16;
using core::rfUInt16;
using core::rfUInt32;

namespace {

using modbus::WordOrder;

// From here on a value cannot be rounded to an integer in 64 bits.
constexpr double kBeyondRounding = 9223372036854775808.0;

// The low 32 bits of a rounded value, as the image stores it.
int32_t Low32(int64_t n) {
  // Truncates through unsigned types so a negative number keeps its two's-complement low bits: -1
  // gives all ones, read back as -1, and 2^32 + 5 gives 5.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(n)));
}

// The nearest single; a value whose nearest single is an infinity is no
// value a master could read back, so it is never put in the image.
float Single(double value) {
  const std::optional<float> single = platform::NearestSingle(value);
  if (!single) throw platform::MathError("Floating point overflow");
  return *single;
}

RegisterWords WordsOf(modbus::WordPair words) {
  return {words.first, words.second};
}

std::optional<std::string> SingleText(float single) {
  if (!std::isfinite(single)) return std::nullopt;
  return platform::FormatNumber(static_cast<double>(single));
}

}  // namespace

bool RegistersCarry(int32_t format, double value) {
  switch (format) {
    case rfFloat32:
    case rfFloat32Swapped:
      return platform::NearestSingle(value).has_value();
    case rfUInt16:
    case rfInt16:
    case rfOffset16:
    case rfUInt32:
    case rfInt32:
      // Any finite magnitude below 2^63 fits an int64 after rounding; NaN, infinities and larger
      // magnitudes are refused.
      return std::isfinite(value) && std::fabs(value) < kBeyondRounding;
    default:
      return true;
  }
}

bool WithinFormat(int32_t format, double value) {
  const auto within = [value](int64_t low, int64_t high) {
    // Uses the rfInt32 carry rule so that RoundHalfEven below never gets a number outside the
    // int64 range.
    if (!RegistersCarry(rfInt32, value)) return false;
    const int64_t n = platform::RoundHalfEven(value);
    return n >= low && n <= high;
  };
  switch (format) {
    case rfUInt16:
      return within(0, std::numeric_limits<uint16_t>::max());
    case rfInt16:
    case rfOffset16:
      // Offset16 is range-checked as a signed 16-bit number; WordsFromNumber adds its bias only
      // afterwards.
      return within(std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max());
    case rfUInt32:
      return within(0, std::numeric_limits<uint32_t>::max());
    case rfInt32:
      return within(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
    default:
      return true;
  }
}

std::string_view FormatName(int32_t format) {
  switch (format) {
    case rfUInt16:
      return "UInt16";
    case rfInt16:
      return "Int16";
    case rfUInt32:
      return "UInt32";
    case rfInt32:
      return "Int32";
    case rfOffset16:
      return "Offset16";
    case rfFloat32:
      return "Float32";
    case rfFloat32Swapped:
      return "Float32Swapped";
    default:
      return "?";
  }
}

bool IsTwoRegisterFormat(int32_t format) {
  return format == rfUInt32 || format == rfInt32 || format == rfFloat32 ||
         format == rfFloat32Swapped;
}

std::optional<RegisterWords> WordsFromNumber(int32_t format, double value) {
  switch (format) {
    case rfUInt16:
    case rfInt16:
      // The full low 32 bits of the rounded number are stored, not just 16; TextFromWords narrows
      // them with modbus::WireWord.
      return RegisterWords{Low32(platform::RoundHalfEven(value)), std::nullopt};
    case rfOffset16:
      return RegisterWords{Low32(platform::RoundHalfEven(value) + modbus::kOffset16Bias),
                           std::nullopt};
    case rfUInt32: {
      // UInt32 stores modbus::Magnitude32 of the rounded number, whereas Int32 stores the number's
      // own low 32 bits.
      const uint32_t n = modbus::Magnitude32(platform::RoundHalfEven(value));
      return WordsOf(modbus::SplitWords(n, WordOrder::kLowFirst));
    }
    case rfInt32: {
      const auto n = static_cast<uint32_t>(static_cast<uint64_t>(platform::RoundHalfEven(value)));
      return WordsOf(modbus::SplitWords(n, WordOrder::kLowFirst));
    }
    case rfFloat32:
      // Single throws platform::MathError here when the nearest single is infinite, which is
      // exactly the case RegistersCarry rejects.
      return WordsOf(modbus::FloatToWords(Single(value), WordOrder::kLowFirst));
    case rfFloat32Swapped: {
      // High word first, the bytes of each word exchanged.
      const modbus::WordPair w = modbus::FloatToWords(Single(value), WordOrder::kHighFirst);
      return RegisterWords{modbus::SwapBytes(w.first), modbus::SwapBytes(w.second)};
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::string> TextFromWords(int32_t format, int32_t low, int32_t high) {
  // Both words are narrowed to uint16_t first, so any higher bits held in the image are ignored.
  const uint16_t lo = modbus::WireWord(low);
  const uint16_t hi = modbus::WireWord(high);
  switch (format) {
    case rfUInt16:
      return std::to_string(lo);
    case rfInt16:
      // Reinterprets the word's bits, so 0xFFFF prints as -1.
      return std::to_string(static_cast<int16_t>(lo));
    case rfOffset16:
      return std::to_string(static_cast<int32_t>(lo) - modbus::kOffset16Bias);
    case rfUInt32:
      return std::to_string(modbus::JoinWords(lo, hi, WordOrder::kLowFirst));
    case rfInt32:
      return std::to_string(static_cast<int32_t>(modbus::JoinWords(lo, hi, WordOrder::kLowFirst)));
    case rfFloat32:
      // A NaN or infinite single gives nullopt through SingleText instead of text.
      return SingleText(modbus::FloatFromWords(lo, hi, WordOrder::kLowFirst));
    case rfFloat32Swapped:
      // b3 b2 in the register at the address with its bytes exchanged, b1 b0
      // likewise in the next one.
      return SingleText(modbus::FloatFromWords(modbus::SwapBytes(lo), modbus::SwapBytes(hi),
                                               WordOrder::kHighFirst));
    default:
      return std::nullopt;
  }
}

}  // namespace modbus_slave
