#include "web/hmi_site.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

#include "core/alarms.h"
#include "core/globals.h"
#include "core/history.h"
#include "core/perem.h"
#include "core/service_log.h"
#include "core/values.h"
#include "platform/cp1251.h"
#include "platform/files.h"
#include "platform/process.h"
#include "web/connection_pages.h"
#include "web/data_pages.h"
#include "web/engine/http_constants.h"
#include "web/engine/request_parse.h"
#include "web/hmi_feeds.h"
#include "web/hmi_pages.h"
#include "web/hmi_text.h"
#include "web/site_files.h"

using core::ConfigDir;
using core::FindPeremIndex;
using core::KvitirAlarms;
using core::LogFailureLimited;
using core::Perem;
using core::SchemeCount;
using core::Schemes;
using core::SetNewValueToPerem;
using core::TUsers_prof;
using core::WebUserCount;
using core::WebUsers;
using core::WriteRegEvent;

namespace web {

namespace {

constexpr std::string_view kRealm = "ZuvuDivev. Enter your password ";
constexpr std::string_view kLongCache = "max-age=8600";
constexpr std::string_view kSiteFolder = "web_main";
constexpr std::string_view kCp1251Charset = "; charset=windows-1251";

// Found at a position after the first character.
bool ContainsAfterFirst(std::string_view text, std::string_view part) {
  const size_t at = text.find(part);
  return at != std::string_view::npos && at >= 1;
}

std::string HmiSiteFolder() {
  return ConfigDir + "/" + std::string(kSiteFolder);
}

// The path of a file of the site folder named by a request, or empty when it
// is missing or leads outside the folder (a ".." segment, a link).
std::string SiteFilePath(std::string_view relative) {
  return FileInsideFolder(HmiSiteFolder() + "/", relative, "/\\");
}

HmiReply PageRoute(std::string_view document, std::string_view d, int32_t user) {
  HmiReply r;
  r.content_type = kHtmlType;
  r.cache_control = kNoCache;
  const int32_t n = FindSchemePage(d);
  const bool start_page = document == "/" || document == "/index.html";
  if (n >= 1) {
    std::string page(document);
    if (start_page) page = SchemeCount >= 1 && Schemes.size() > 1 ? Schemes[1].Name : "";
    // A project without schemes has no start page.
    if (start_page && SchemeCount < 1) return r;
    Lines lines;
    lines.reserve(256);
    WriteSchemePageHead(page, user, n, lines);
    if (UserMayOpenPage(page, user)) WriteSchemeSvg(page, lines);
    WritePageTail(lines);
    r.text = JoinLines(lines);
    return r;
  }
  if (UserMayOpenPage(d, user)) {
    if (const std::string path = SiteFilePath(d); !path.empty()) {
      r.text_file = path;
      r.no_conversion = true;
    }
  }
  return r;
}

HmiReply SitePageRoute(std::string_view document, std::string_view query) {
  Lines lines;
  WriteSitePageHead(document, lines, FrameSite::kHmi);
  if (document == "/alarm.php")
    WriteAlarmTablePage("ti", query, lines);
  else if (document == "/cli.php")
    WriteIecClientsPage("ti", query, lines);
  else
    WriteArchivePage("ti", query, lines);
  WriteSitePageFooter(document, lines, FrameSite::kHmi);
  return {JoinLines(lines), std::string(kHtmlType), std::string(kNoCache), false, ""};
}

HmiReply FeedRoute(std::string_view document, std::string_view query) {
  std::string f(document);
  f.erase(f.find(".json"), 5);
  if (f == "/") f = "all";
  if (f.size() > 1 && f.front() == '/') f.erase(0, 1);
  Lines out;
  if (!FeedScheme(f, out)) {
    if (f == "reg")
      FeedReg(f, query, out);
    else if (f == "analog")
      FeedAnalog(f, query, out);
    else if (f == "perem")
      FeedPerem(f, query, out);
    else if (f == "chart")
      FeedChart(f, query, out);
    else if (f == "all" || f == "\\" || f == "/")
      FeedAll(f, out);
    else if (f == "getval")
      FeedGetval(f, query, out);
    else if (f == "alarms")
      FeedAlarms(f, query, out);
  }
  return {JoinLines(out), std::string(kJsonType), std::string(kNoCache), false, ""};
}

struct StaticKind {
  std::string_view contained;
  std::string_view content_type;
  std::string_view cache_control;
  bool as_lines;
};
constexpr std::array<StaticKind, 8> kStaticKinds = {{
    {".css", kCssType, kLongCache, true},
    {".js", kScriptType, kLongCache, false},
    {".jpg", kJpegType, "", false},
    {".gif", kGifType, "", false},
    {".png", kPngType, "", false},
    {".svg", kSvgType, "", false},
    {".ttf", kTtfType, kLongCache, false},
    {".woff", kWoffType, kLongCache, false},
}};

HmiReply HmiStaticRoute(std::string_view document) {
  HmiReply r;
  const std::string_view relative = document.empty() ? document : document.substr(1);
  const std::string path = SiteFilePath(relative);
  if (path.empty()) return r;
  for (const auto& kind : kStaticKinds) {
    if (!ContainsAfterFirst(path, kind.contained)) continue;
    r.content_type = kind.content_type;
    if (!kind.cache_control.empty()) r.cache_control = kind.cache_control;
    r.text_file = kind.as_lines ? path : std::string();
    r.text = kind.as_lines ? std::string() : path;
  }
  return r;
}

bool IsStreamed(std::string_view type) {
  return type == kJpegType || type == kGifType || type == kPngType || type == kSvgType ||
         type == kTtfType || type == kWoffType || type == kScriptType;
}

std::string Utf8LinesOfFile(std::string_view bytes) {
  return Cp1251ToUtf8(JoinedLines(bytes));
}
constexpr TextForm kUtf8LinesOfFile{"lines in UTF-8", &Utf8LinesOfFile};

void AnswerGet(const WebRequest& request, int32_t user, WebReply& reply) {
  HmiReply r = HmiRouteGet(request.method, request.document, request.query, user);
  reply.status = r.text.empty() && r.text_file.empty() ? kStatusNotFound : kStatusOk;
  reply.content_type = r.content_type;
  if (!r.cache_control.empty()) reply.cache_control = r.cache_control;
  if (IsStreamed(r.content_type)) {
    if (r.content_type == kScriptType) reply.content_type += kUtf8Charset;
    reply.file_path = std::move(r.text);
    return;
  }
  if (r.content_type == kHtmlType) reply.content_type = kHtmlUtf8Type;
  if (!r.text_file.empty()) {
    const bool convert = !r.no_conversion;
    const FileText sent = PutFileText(r.text_file, convert ? kUtf8LinesOfFile : kFileLines, reply);
    // A file too large to keep a converted copy of goes as it is, and the
    // browser is told its code page, so it reads the text we would send.
    if (sent.as_it_is && convert) reply.content_type += kCp1251Charset;
    return;
  }
  // Texts built here already end every line with one line feed.
  reply.text = r.no_conversion ? std::move(r.text) : Cp1251ToUtf8(r.text);
}

// The journal line of an operator command. A journal that cannot be written
// must not cost the command: the failure is logged and the command goes on.
void JournalCommand(const std::string& name, int32_t index, const std::string& value) {
  std::string text;
  if (value == "1") text = "Команда Включить"_w;
  if (value == "0") text = "Команда Отключить"_w;
  if (text.empty()) return;
  try {
    WriteRegEvent(name, index, value, text, false);
  } catch (...) {
    LogFailureLimited("Ошибка записи журнала команды "_w, std::current_exception());
  }
}

std::string PostName(std::string_view document) {
  std::string name(document);
  if (!name.empty() && name.front() == '/') name.erase(0, 1);
  return name;
}

// The scripts post the name and value as they are, in UTF-8; the project's
// names are Windows-1251. A body that is no UTF-8 is taken as it is, so a
// client that posts in Windows-1251 still names its variable.
std::string CommandText(std::string_view body) {
  return IsUtf8(body) ? platform::Utf8ToCp1251(body) : std::string(body);
}

// A line end or other control character comes from a form of some other
// kind (text/plain forms end in CR LF), never from the scripts.
bool HasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

void Control(const std::string& body) {
  const size_t amp = body.find('&');
  if (amp == std::string::npos || amp < 1 || HasControlCharacter(body)) return;
  const std::string name = body.substr(0, amp);
  const std::string value = body.substr(amp + 1);
  JournalCommand(name, FindPeremIndex(name), value);
  SetNewValueToPerem(name, value);
}

void Recontrol(const std::string& name) {
  const int32_t i = FindPeremIndex(name);
  if (i < 1) return;
  const std::string current = Perem[static_cast<size_t>(i)].Value.Get();
  // A variable that is neither on nor off has no opposite to send.
  if (current != "1" && current != "0") return;
  const std::string value = current == "1" ? "0" : "1";
  JournalCommand(name, i, value);
  SetNewValueToPerem(name, value);
}

void AnswerPost(const WebRequest& request, const HmiUser& user) {
  const std::string name = PostName(request.document);
  if (name == "control.php" && user.can_control)
    Control(CommandText(request.body));
  else if (name == "recontrol.php" && user.can_control && !HasControlCharacter(request.body))
    Recontrol(CommandText(request.body));
  else if (name == "kvitir.php" && user.can_kvitir)
    KvitirAlarms();
}

}  // namespace

HmiUser CheckWebUser(std::string_view name, std::string_view password) {
  HmiUser u;
  if (WebUserCount == 0) {
    u.accepted = true;
    u.can_control = true;
    u.can_kvitir = true;
    return u;
  }
  for (int32_t i = 1; i <= WebUserCount && static_cast<size_t>(i) < WebUsers.size(); ++i) {
    const TUsers_prof& p = WebUsers[static_cast<size_t>(i)];
    if (p.Name != name || p.Password != password) continue;
    u.accepted = true;
    u.index = i;
    u.can_control = p.CanControl;
    u.can_kvitir = p.CanKvitir;
    return u;
  }
  return u;
}

HmiReply HmiRouteGet(std::string_view command, std::string_view document, std::string_view query,
                     int32_t user) {
  if (command != "GET") return {};
  const std::string_view d = document.size() > 1 ? document.substr(1) : document;
  if (document == "/" || document == "/index.html" || ContainsAfterFirst(document, ".html"))
    return PageRoute(document, d, user);
  if (document == "/alarm.php" || document == "/cli.php" || document == "/arch.php")
    return SitePageRoute(document, query);
  if (ContainsAfterFirst(document, ".json")) return FeedRoute(document, query);
  return HmiStaticRoute(document);
}

namespace {

// The user of a request that may go on; nullopt with the reply filled when it
// is refused.
std::optional<HmiUser> Admitted(const WebRequest& request, WebReply& reply) {
  // A browser sends the operator's credentials with a form of any site: a
  // command is taken only from the site's own pages or from a client that
  // names no site (a script).
  if (request.method == "POST" && FromAnotherSite(request)) {
    reply.status = kStatusForbidden;
    return std::nullopt;
  }
  const HmiUser user = CheckWebUser(request.user, request.password);
  if (!user.accepted) {
    reply.realm = kRealm;
    return std::nullopt;
  }
  reply.credentials_accepted = true;
  return user;
}

}  // namespace

HeadVerdict HmiHead(const WebRequest& head, WebReply& reply) {
  if (!Admitted(head, reply)) return {false, 0};
  return {true, head.method == "POST" ? kMaxCommandBytes : 0};
}

void HmiHandleRequest(const WebRequest& request, WebReply& reply) {
  const auto admitted = Admitted(request, reply);
  if (!admitted) return;
  const HmiUser& user = *admitted;
  if (request.method == "GET")
    AnswerGet(request, user.index, reply);
  else if (request.method == "POST")
    AnswerPost(request, user);
  else
    reply.status = kStatusMethodNotAllowed;  // never a 200 that did nothing
}

}  // namespace web
