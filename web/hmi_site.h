#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "web/engine/http_types.h"

// The operator HMI: every request is authenticated against the HMI users on
// its own, then routed (pages, feeds, static files of "web_main") or carried
// out (command posts, acknowledgement). Replies are UTF-8.

namespace web {

struct HmiUser {
  bool accepted = false;
  int32_t index = 0;  // 1..WebUserCount; 0 is no user
  bool can_control = false;
  bool can_kvitir = false;
};

// A project without HMI users accepts everyone with every right.
HmiUser CheckWebUser(std::string_view name, std::string_view password);

struct HmiReply {
  std::string text;  // for a file sent as a stream: its path
  std::string content_type;
  std::string cache_control;
  bool no_conversion = false;
  // A file of the site sent as text (its lines joined, and converted to
  // UTF-8 unless no_conversion): its path.
  std::string text_file;
};

HmiReply HmiRouteGet(std::string_view command, std::string_view document, std::string_view query,
                     int32_t user);

// A command post carries a name and a value: a longer body is refused.
inline constexpr size_t kMaxCommandBytes = 4 * 1024;

// The site's decision on a request's head: a post from another site and a
// request without accepted credentials are refused before any body is read.
HeadVerdict HmiHead(const WebRequest& head, WebReply& reply);

void HmiHandleRequest(const WebRequest& request, WebReply& reply);

}  // namespace web
