#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "web/engine/http_types.h"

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

// Whether a request comes from another site than the one it was sent to, so
// that it must change nothing: the browser's Sec-Fetch-Site says it came from
// anywhere but this origin or the user's own action, or its Origin, or
// without one its Referer, has another scheme, host or port than "http://" +
// its Host. A request with none of the three (a script, curl) names none.
//
// "same-site" is refused as well: a browser says so for a page of any port of
// this host (and of any sibling host name), while the two sites of the
// service never send a request to each other, and Origin is held to the
// exact port too.
bool FromAnotherSite(std::string_view host, std::string_view origin, std::string_view referer,
                     std::string_view fetch_site);
bool FromAnotherSite(const WebRequest& request);

// Standard base64 with padding; nullopt on any other character.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace web
