#pragma once

#include <string>
#include <string_view>

namespace core {

// The text made safe to stand between double quotes in JSON: the double quote,
// the backslash and every control byte are escaped; all other bytes (also the
// Windows-1251 letters, converted at the HMI's edge) stay as they are.
std::string JsonEscaped(std::string_view text);

}  // namespace core
