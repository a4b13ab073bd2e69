#pragma once

#include <string>
#include <string_view>

#include "tests/support/temp_dir.h"
#include "web/engine/http_types.h"

namespace web_testing {

// A program directory with an empty variable table and a site password.
class SiteFixture {
 public:
  explicit SiteFixture(std::string password = "secret");
  ~SiteFixture();
  const testing_support::TempDir& dir() const { return program_.dir(); }
  std::string Path(const std::string& name) const { return dir().File(name); }
  // Writes a file of the site folder "web", making folders on the way.
  void WriteSiteFile(const std::string& name, const std::string& bytes) const;

 private:
  testing_support::ProgramDirFixture program_;
};

// The configuration site served over loopback on a port the kernel picks,
// from Start until this ends. A fixture holds it after its SiteFixture, so
// that the site stops before its folder goes.
class RunningSite {
 public:
  RunningSite() = default;
  RunningSite(const RunningSite&) = delete;
  RunningSite& operator=(const RunningSite&) = delete;
  ~RunningSite();
  // The site's port; 0 when it does not listen.
  int Start();

 private:
  bool started_ = false;
};

// The site's handler without a socket.
web::WebReply Call(std::string method, std::string document, std::string query = "",
                   std::string password = "", std::string body = "");
inline web::WebReply Get(std::string document, std::string query = "", std::string password = "") {
  return Call("GET", std::move(document), std::move(query), std::move(password));
}

// A project file that the service's reader reads to its last value, with
// `variables` variables and the site password given.
std::string GoodProject(int variables = 2, const std::string& site_password = "secret");

// Adds a variable at the end of the table.
void AddVariable(const std::string& name, const std::string& value, bool discrete,
                 const std::string& rus_name = "", const std::string& object_code = "",
                 const std::string& object_title = "", int slave_address = -1);

}  // namespace web_testing
