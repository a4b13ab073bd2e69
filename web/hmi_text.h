#pragma once

#include <string>
#include <string_view>

// Text forms of the operator HMI: the UTF-8 edge and the escapes for each
// place a text from a variable, a file or a peer ends up in.

namespace web {

// Windows-1251 to UTF-8; the byte 0x98, which the code page leaves
// unassigned, becomes U+0098 so that no byte is lost.
std::string Cp1251ToUtf8(std::string_view text);

// A value of a query key as the tables hold texts: percent-decoded, then
// taken as UTF-8 (what browsers and curl send) where it is well-formed UTF-8
// and as Windows-1251 bytes otherwise, like the bodies of the posts.
std::string QueryValue(std::string_view raw);

// Whether the text is well-formed UTF-8 (no overlong forms, no surrogates).
bool IsUtf8(std::string_view text);

// At most n characters after the decimal separator (the first ".", else the
// first ","), cut without rounding; a text without a separator is unchanged.
// A number in exponent form keeps its exponent ("1.2345E-5" gives "1.23E-5").
std::string CutDecimals(std::string_view value, size_t n);

// A JSON string literal, quotes included.
std::string JsonString(std::string_view text);
// The text as a bare JSON number when it is one, else as a JSON string.
std::string JsonNumberOrString(std::string_view text);
bool IsJsonNumber(std::string_view text);

// A text for a single- or double-quoted JavaScript string that itself stands
// inside a double-quoted HTML attribute: every byte that could end the string
// or the attribute, or open markup, is written as \xHH.
std::string JsInAttribute(std::string_view text);

}  // namespace web
