#pragma once

#include <string_view>

namespace testing_support {

// Whether the text holds the part anywhere.
inline bool Has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace testing_support
