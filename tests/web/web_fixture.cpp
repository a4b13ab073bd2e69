/*
 * Test helpers for the configuration site that share the program's global state. SiteFixture sets
 * the site password and clears the restart flag for the life of a program directory, and clears
 * both again when it ends. RunningSite switches the server on, starts it on a kernel-chosen port
 * and stops it only if it was started. Call builds a WebRequest and hands it straight to
 * ServeRequest, with no socket. GoodProject builds project text from a description, and
 * AddVariable appends to the global variable table.
 */
#include "tests/web/web_fixture.h"

#include "core/globals.h"
#include "core/perem.h"
#include "platform/files.h"
#include "tests/support/project_builder.h"
#include "web/config_site.h"
#include "web/web.h"

using core::Perem;
using core::PeremCount;
using core::RestartRequest;
using core::Tx2;
using core::WebPassword;

namespace web_testing {

SiteFixture::SiteFixture(std::string password) {
  WebPassword = std::move(password);
  RestartRequest = false;
  // The site folder "web" exists from the start, so WriteSiteFile and the server find it.
  platform::ForceDirectories(dir().File("web"));
}

// Both globals are reset so the next test does not inherit a password or a pending restart.
SiteFixture::~SiteFixture() {
  WebPassword.clear();
  RestartRequest = false;
}

void SiteFixture::WriteSiteFile(const std::string& name, const std::string& bytes) const {
  const std::string path = dir().File("web/" + name);
  // The folders of a nested name such as "css/style.css" are made before the write.
  platform::ForceDirectories(platform::DirectoryOf(path));
  dir().Write("web/" + name, bytes);
}

RunningSite::~RunningSite() {
  // A site that was never started is left alone.
  if (!started_) return;
  web::Stop_WebServ();
  core::WebServOn = false;
}

int RunningSite::Start() {
  core::WebServOn = true;
  core::WebServPort = 0;
  web::CreateScadaObj();
  web::Start_WebServ();
  started_ = true;
  return web::WebServListenPort();
}

web::WebReply Call(std::string method, std::string document, std::string query,
                   std::string password, std::string body) {
  web::WebRequest r;
  r.method = std::move(method);
  r.document = std::move(document);
  r.query = std::move(query);
  r.password = std::move(password);
  r.body = std::move(body);
  return web::ServeRequest(&web::WebServCommandGet, r);
}

std::string GoodProject(int variables, const std::string& site_password) {
  testing_support::ProjectDesc d;
  for (int i = 1; i <= variables; ++i)
    d.vars.push_back(testing_support::NamedVar("var" + std::to_string(i)));
  d.settings.WebPassword = site_password;
  // The lines are joined with CRLF.
  return testing_support::BuildProject(d).Text("\r\n");
}

void AddVariable(const std::string& name, const std::string& value, bool discrete,
                 const std::string& rus_name, const std::string& object_code,
                 const std::string& object_title, int slave_address) {
  // The pre-increment places the first variable at index 1: a count of 0 gives i = 1.
  const int32_t i = ++PeremCount;
  Tx2& p = Perem[static_cast<size_t>(i)];
  p.Name = name;
  p.Value.Set(value);
  p.Discrete = discrete;
  p.RusName = rus_name;
  p.ObjectCode = object_code;
  p.ObjectTitle = object_title;
  p.SlaveAddress = slave_address;
}

}  // namespace web_testing
