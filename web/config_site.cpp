#include "web/config_site.h"

#include <array>
#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "core/connection_queries.h"
#include "core/globals.h"
#include "core/project_file.h"
#include "platform/files.h"
#include "platform/process.h"
#include "web/connection_pages.h"
#include "web/data_pages.h"
#include "web/engine/http_constants.h"
#include "web/engine/request_parse.h"
#include "web/form_data.h"
#include "web/site_files.h"
#include "web/site_frame.h"

using core::ProgramDir;
using core::RestartRequest;
using core::WebPassword;

namespace web {

namespace {

constexpr std::string_view kTestFile = "test.cfg";
constexpr std::string_view kDeviceFile = "Modbus.cfg";
constexpr std::string_view kProjectFile = "main.gpr";
// The name the file an upload replaces is kept under, beside it.
constexpr std::string_view kKeptSuffix = ".bak";
constexpr std::string_view kDisconnectPage = "/mbd.php";

using PageBody = void (*)(std::string_view kind, std::string_view query, Lines& lines);

struct DataPageRoute {
  std::string_view document;
  PageBody body;
  std::string_view kind;
};

constexpr std::array<DataPageRoute, 9> kPages = {{
    {"/", &WriteCurrentValuesPage, "ti"},
    {"/titek.php", &WriteCurrentValuesPage, "ti"},
    {"/tstek.php", &WriteCurrentValuesPage, "ts"},
    {"/reg.php", &WriteJournalPage, "ti"},
    {"/alarm.php", &WriteAlarmTablePage, "ti"},
    {"/cli.php", &WriteIecClientsPage, "ti"},
    {"/mb.php", &WriteModbusClientsPage, "ti"},
    {"/mbd.php", &DisconnectModbusClients, "ti"},
    {"/arch.php", &WriteArchivePage, "ti"},
}};

constexpr std::array<std::string_view, 3> kDownloadNames = {"main.gpr", "Modbus.cfg", "test.cfg"};
constexpr std::array<std::string_view, 3> kUploadSuffixes = {".gpr", ".cfg", ".ini"};

struct StaticType {
  std::string_view contained;
  std::string_view content_type;
  bool as_text;
};
constexpr std::array<StaticType, 6> kStaticTypes = {{
    {".css", kCssType, true},
    {".html", kHtmlType, true},
    {".js", kScriptType, true},
    {".jpg", kJpegType, false},
    {".gif", kGifType, false},
    {".png", kPngType, false},
}};

std::string ConfigSiteFolder() {
  return ProgramDir() + "web";
}

// The static file's path when it lies inside the site folder, else empty:
// neither ".." nor a symbolic link leads out.
std::string StaticFilePath(std::string_view document) {
  if (Contains(document, "\\")) return {};
  return FileInsideFolder(ConfigSiteFolder(), document, "/");
}

RouteReply ConfigStaticRoute(std::string_view document) {
  const std::string path = StaticFilePath(document);
  if (path.empty()) return {};
  const StaticType* type = nullptr;
  for (const auto& t : kStaticTypes)
    if (Contains(path, t.contained)) type = &t;
  if (!type) return {};
  if (type->as_text) return {"", std::string(type->content_type), "", path};
  return {path, std::string(type->content_type), "", ""};
}

RouteReply PageReply(const DataPageRoute& page, std::string_view document, std::string_view query) {
  Lines lines;
  lines.reserve(64);
  WriteSitePageHead(document, lines);
  page.body(page.kind, query, lines);
  WriteSitePageFooter(document, lines);
  return {JoinLines(lines), std::string(kHtmlType), std::string(kNoCache), ""};
}

bool PasswordRight(const WebRequest& request, WebReply& reply) {
  const std::string password = WebPassword;
  reply.credentials_accepted = !password.empty() && request.password == password;
  return reply.credentials_accepted;
}

void Refuse(WebReply& reply) {
  reply.realm = std::string(kSiteRealm);
}

bool IsImage(std::string_view type) {
  return type == kJpegType || type == kGifType || type == kPngType;
}

// Two uploads of one name at once would otherwise race on the same file.
std::mutex& UploadMutex() {
  static std::mutex m;
  return m;
}

// A browser sends the site password it holds with a form or an image of any
// other site; a request that changes something is taken only from the site's
// own pages, from the user's own action, or from a client that names no site
// (a script).
bool ForgedByAnotherSite(const WebRequest& request, WebReply& reply) {
  if (!FromAnotherSite(request)) return false;
  reply.status = kStatusForbidden;
  return true;
}

void HandleGet(const WebRequest& request, WebReply& reply) {
  if (request.document == kDisconnectPage) {
    if (ForgedByAnotherSite(request, reply)) return;
    if (!PasswordRight(request, reply)) return Refuse(reply);
  }
  RouteReply route = ConfigRouteGet(request.document, request.query);
  reply.status =
      route.text_or_path.empty() && route.text_file.empty() ? kStatusNotFound : kStatusOk;
  reply.content_type = route.content_type;
  if (!route.cache_control.empty()) reply.cache_control = route.cache_control;
  if (!route.text_file.empty()) {
    if (reply.content_type == kHtmlType) reply.content_type = kHtmlCp1251Type;
    PutFileText(route.text_file, kFileLines, reply);
  } else if (IsImage(route.content_type)) {
    reply.file_path = route.text_or_path;
  } else if (route.content_type == kOctetStreamType) {
    if (!PasswordRight(request, reply)) return Refuse(reply);
    if (!Contains(route.text_or_path, kTestFile)) reply.file_path = route.text_or_path;
  } else {
    if (reply.content_type == kHtmlType) reply.content_type = kHtmlCp1251Type;
    reply.text = std::move(route.text_or_path);
  }
}

// Whether a post goes on to its body: every refusal of a post is decided
// from what precedes the body. False: the reply is the answer.
bool PostMayGoOn(const WebRequest& request, WebReply& reply) {
  if (ForgedByAnotherSite(request, reply)) return false;
  if (!PasswordRight(request, reply)) {
    Refuse(reply);
    return false;
  }
  if (Contains(request.document, kTestFile)) return false;
  const std::string_view document = request.document;
  if (!UploadableName(document.empty() ? document : document.substr(1))) {
    reply.status = kStatusForbidden;
    return false;
  }
  return true;
}

// A file the service loads at its next start is read with the service's own
// reader before it replaces the one in place: a project file the reader
// would stop in (a cut upload, a shifted line) would start the service
// without its HMI users, its site password or the rest after the stop, and
// with an empty site password the site could not even take the mended file;
// a device file so would have the devices before the break polled and those
// after it left out, with no log line to say so.
std::string UploadRefusal(std::string_view document, std::string_view body) {
  const std::string_view name = document.substr(document.empty() ? 0 : 1);
  std::string stop;
  if (name == kProjectFile) {
    if (const auto found = core::CheckProjectText(std::string(body)))
      stop = core::DescribeStop(*found);
  } else if (name == kDeviceFile) {
    // The polling side's reader, where the service has it.
    const auto& check = core::connection_queries::Queries().CheckDeviceFile;
    if (check) stop = check(std::string(body));
  }
  return stop.empty() ? stop : stop + "; the file was not stored\n";
}

void RefuseUpload(WebReply& reply, std::string reason) {
  reply.status = kStatusBadRequest;
  reply.content_type = kPlainType;
  reply.text = std::move(reason);
}

void HandlePost(const WebRequest& request, WebReply& reply) {
  if (!PostMayGoOn(request, reply)) return;
  std::string_view file = request.body;
  if (IsFormData(request.content_type)) {
    std::string reason;
    if (!FormFileBytes(request.body, request.content_type, file, reason))
      return RefuseUpload(reply, reason + "\n");
    if (file.size() > kMaxUploadBytes) {
      reply.status = kStatusTooLarge;
      return;
    }
  }
  if (std::string refusal = UploadRefusal(request.document, file); !refusal.empty())
    return RefuseUpload(reply, std::move(refusal));
  if (!StoreUpload(file, request.document)) reply.status = kStatusForbidden;
}

// The file an upload replaces is kept beside it, so that a project that
// turns out wrong in use can be put back. The project file holds every
// password: the copy is the owner's only, whatever the original allowed.
void KeepReplacedFile(const std::string& path) {
  const auto replaced = platform::ReadWholeFile(path);
  if (!replaced) return;
  const std::string kept = path + std::string(kKeptSuffix);
  platform::RemoveFile(kept);
  platform::WriteWholeFile(kept, *replaced, platform::NewFileAccess::kOwnerOnly);
}

}  // namespace

bool UploadableName(std::string_view name) {
  if (!platform::IsBareFileName(name)) return false;
  for (const auto suffix : kUploadSuffixes)
    if (name.size() > suffix.size() && name.ends_with(suffix)) return true;
  return false;
}

RouteReply ConfigRouteGet(std::string_view document, std::string_view query) {
  for (const auto& page : kPages)
    if (page.document == document) return PageReply(page, document, query);
  if (document == "/index-7.html") {
    const std::string path = ConfigSiteFolder() + "/index-7.html";
    if (!platform::FileExists(path)) return {};
    return {"", std::string(kHtmlType), std::string(kNoCache), path};
  }
  for (const auto name : kDownloadNames) {
    if (!Contains(document, name)) continue;
    const std::string_view file = document.substr(1);
    if (!platform::IsBareFileName(file)) return {};
    return {ProgramDir() + std::string(file), std::string(kOctetStreamType), "", ""};
  }
  return ConfigStaticRoute(document);
}

bool StoreUpload(std::string_view body, std::string_view document) {
  const std::string_view name = document.empty() ? document : document.substr(1);
  if (!UploadableName(name)) return false;
  {
    std::lock_guard lock(UploadMutex());
    const std::string path = ProgramDir() + std::string(name);
    if (name == kProjectFile || name == kDeviceFile) KeepReplacedFile(path);
    // The project file holds every password: a replaced file keeps the
    // mode it had, a new one is the owner's only.
    platform::WriteWholeFile(path, body, platform::NewFileAccess::kOwnerOnly);
  }
  if (Contains(document, kDeviceFile)) RestartRequest = true;
  return true;
}

HeadVerdict WebServHead(const WebRequest& head, WebReply& reply) {
  if (head.method != "POST") return {true, 0};
  if (!PostMayGoOn(head, reply)) return {false, 0};
  return {true, IsFormData(head.content_type) ? kMaxUploadBodyBytes : kMaxUploadBytes};
}

void WebServCommandGet(const WebRequest& request, WebReply& reply) {
  if (request.method == "GET")
    HandleGet(request, reply);
  else if (request.method == "POST")
    HandlePost(request, reply);
  else
    reply.status = kStatusMethodNotAllowed;  // never a 200 that did nothing
}

}  // namespace web
