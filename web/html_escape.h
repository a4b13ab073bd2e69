#pragma once

#include <string>
#include <string_view>

namespace web {

// Texts from variables, files and peers go into a page through this: "<",
// ">", "&", '"' and "'" become entities, and a NUL becomes U+FFFD's stand-in
// "?" so that no byte of a peer can open markup.
std::string HtmlEscape(std::string_view text);

}  // namespace web
