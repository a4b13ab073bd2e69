#pragma once

#include <string>

// Preparation of the mimic schemes at start-up: the drawings of the project
// become live page bodies (value bindings, command clicks, page links), the
// animation rules become page statements, and each scheme learns which
// variables its values feed carries.

namespace web {

// Rewrites Schemes[1..SchemeCount].Svg in place and fills PeremIdx, PeremCnt
// and Script. Runs once, before the HMI server starts.
void PrepareSchemes();

// The line with a click handler that opens target (caption in its title).
std::string MakeSchemeLink(const std::string& target, const std::string& caption,
                           const std::string& line);
// The line with a click handler that opens target in a pop-up window.
std::string MakePopupLink(const std::string& target, const std::string& caption,
                          const std::string& line);

}  // namespace web
