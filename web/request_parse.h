#pragma once

#include <optional>
#include <string>
#include <string_view>

// Pieces of an HTTP request that come from the peer as text.

namespace web {

// Decodes %XX escapes; a "%" without two hexadecimal digits stays as it is.
// "+" stays a "+" (it is a blank only in form data, not in a path).
std::string PercentDecode(std::string_view text);

// Splits a request target into its path and the query after the first "?".
void SplitTarget(std::string_view target, std::string& path, std::string& query);

struct BasicCredentials {
  std::string user;
  std::string password;
};
// The user and password of an "Authorization: Basic ..." header value;
// nullopt for another scheme or a malformed value.
std::optional<BasicCredentials> ParseBasicAuthorization(std::string_view header);

// Whether a request names another site than the one it was sent to: its
// Origin, or without one its Referer, has another scheme, host or port than
// "http://" + its Host. A request with neither (a script, curl) names none.
bool FromAnotherSite(std::string_view host, std::string_view origin, std::string_view referer);

// Standard base64 with padding; nullopt on any other character.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace web
