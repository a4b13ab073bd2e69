#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// How a variable's value sits in the holding registers, by its register
// format (Tx2::RegFormat): the words a value gives, and the value text that a
// master's write of those words gives back.

namespace modbus_slave {

// True for the formats that take two registers (first word at the address).
bool IsTwoRegisterFormat(int32_t format);

// Whether the format can hold the number: an integer format any number that
// rounds within 64 bits (the image keeps its low words), a float
// format any number whose nearest single is finite.
bool RegistersCarry(int32_t format, double value);

// Whether the number, rounded, lies in the integer format's range (a float
// format: always). A number the format carries beyond it (RegistersCarry)
// still goes into the registers, as the low bits of the rounded number (its
// magnitude's for UInt32).
bool WithinFormat(int32_t format, double value);

// The format's name for a log line.
std::string_view FormatName(int32_t format);

// The image words of a number in a format; second is set only for the
// two-register formats. nullopt for a format that writes nothing. Throws
// platform::MathError when the format cannot hold the number (RegistersCarry).
struct RegisterWords {
  int32_t first = 0;
  std::optional<int32_t> second;
};
std::optional<RegisterWords> WordsFromNumber(int32_t format, double value);

// The value text of a master's write: low is the register at the variable's
// address, high the one after it (ignored by the one-register formats).
// nullopt when the words hold no number (a not-a-number or infinite single)
// or the format is unknown.
std::optional<std::string> TextFromWords(int32_t format, int32_t low, int32_t high);

}  // namespace modbus_slave
