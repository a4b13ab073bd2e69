#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "web/engine/http_types.h"

// The configuration and diagnostic site: route table, site password,
// downloads, uploads and static files.

namespace web {

inline constexpr std::string_view kSiteRealm = "ZuvuDivev. Enter your password ";
// The largest file the site takes: a project of 15,000 variables and its
// schemes fits several times over.
inline constexpr size_t kMaxUploadBytes = 4 * 1024 * 1024;
// A file sent as a form comes with the form's own parts (boundaries, part
// heads, other fields): room for them on top of the file.
inline constexpr size_t kMaxFormPartsBytes = 64 * 1024;
// The longest body the site reads: a form that carries a file of the
// largest size.
inline constexpr size_t kMaxUploadBodyBytes = kMaxUploadBytes + kMaxFormPartsBytes;

struct RouteReply {
  std::string text_or_path;
  std::string content_type;
  std::string cache_control;
  // A file of the site sent as text, its lines joined: its path.
  std::string text_file;
};

// The route table for a GET; password_ok decides whether "/mbd.php" runs.
RouteReply ConfigRouteGet(std::string_view document, std::string_view query);

// Stores an uploaded configuration file; false (nothing stored) for a name
// that is not a bare configuration-file name.
bool StoreUpload(std::string_view body, std::string_view document);

// The site's decision on a request's head: an upload is refused (a foreign
// site, the password, a name that is not uploadable) before its body is read.
HeadVerdict WebServHead(const WebRequest& head, WebReply& reply);

// The request handler of the site. An upload sent as a form
// (multipart/form-data) stores its one file.
void WebServCommandGet(const WebRequest& request, WebReply& reply);

// Whether a name may be uploaded: a bare name of a configuration file.
bool UploadableName(std::string_view name);

}  // namespace web
