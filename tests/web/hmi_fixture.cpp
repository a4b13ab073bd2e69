#include "tests/web/hmi_fixture.h"

#include "core/alarms.h"
#include "core/globals.h"
#include "core/perem.h"
#include "platform/files.h"
#include "web/hmi_site.h"
#include "web/web.h"

using core::BuildAlarmTable;
using core::Perem;
using core::PeremCount;
using core::RebuildPeremNameIndex;
using core::SchemeCount;
using core::Schemes;
using core::ServiceRunning;
using core::TList_schemes;
using core::TUsers_prof;
using core::Tx2;
using core::WebServMainOn;
using core::WebServMainPort;
using core::WebUserCount;
using core::WebUsers;

namespace web_testing {

HmiFixture::HmiFixture() {
  platform::ForceDirectories(dir().File("web_main"));
  ServiceRunning = true;
  BuildAlarmTable();  // no alarm list left from an earlier test
}

HmiFixture::~HmiFixture() {
  StopHmi();
  ServiceRunning = false;
}

int HmiFixture::StartHmi() {
  WebServMainOn = true;
  WebServMainPort = 0;
  web::CreateScadaObj();
  web::Start_WebServ_main();
  hmi_started_ = true;
  return web::WebServMainListenPort();
}

void HmiFixture::StopHmi() {
  if (!hmi_started_) return;
  web::Stop_WebServ_main();
  WebServMainOn = false;
  hmi_started_ = false;
}

void HmiFixture::WriteSiteFile(const std::string& name, const std::string& bytes) const {
  const std::string path = dir().File("web_main/" + name);
  platform::ForceDirectories(platform::DirectoryOf(path));
  dir().Write("web_main/" + name, bytes);
}

void AddUser(const UserSpec& user) {
  if (WebUsers.empty()) WebUsers.resize(1);
  TUsers_prof u;
  u.Name = user.name;
  u.Password = user.password;
  u.FullName = user.full_name;
  u.CanControl = user.control;
  u.CanKvitir = user.kvitir;
  u.Pages = user.pages;
  WebUsers.push_back(u);
  WebUserCount = static_cast<int32_t>(WebUsers.size()) - 1;
}

void AddScheme(const std::string& name, const std::string& title, std::vector<std::string> svg) {
  if (Schemes.empty()) Schemes.resize(1);
  TList_schemes s;
  s.Name = name;
  s.Title = title;
  s.Svg = std::move(svg);
  s.Background = "#FFFFFF";
  Schemes.push_back(std::move(s));
  SchemeCount = static_cast<int32_t>(Schemes.size()) - 1;
}

int AddHmiVariable(const std::string& name, const std::string& value, int control_mode,
                   const std::string& rus_name) {
  const int32_t i = ++PeremCount;
  Tx2& p = Perem[static_cast<size_t>(i)];
  p.Name = name;
  p.Value.Set(value);
  p.ControlMode = control_mode;
  p.RusName = rus_name;
  RebuildPeremNameIndex();
  return i;
}

web::WebReply HmiCall(const std::string& method, const std::string& document,
                      const std::string& query, const std::string& user,
                      const std::string& password, const std::string& body) {
  web::WebRequest r;
  r.method = method;
  r.document = document;
  r.query = query;
  r.user = user;
  r.password = password;
  r.body = body;
  return web::ServeRequest(&web::HmiHandleRequest, r);
}

std::string BodyOf(const web::WebReply& reply) {
  return reply.text;
}

}  // namespace web_testing
