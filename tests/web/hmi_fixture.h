#pragma once

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "web/engine/http_types.h"

namespace web_testing {

// The HTTP statuses the HMI tests expect, spelled out as a client sees them.
inline constexpr int kOk = 200;
inline constexpr int kUnauthorized = 401;
inline constexpr int kNotFound = 404;
inline constexpr int kFailure = 500;

// A program directory with an empty project for the HMI: variables, users
// and schemes are added by the test.
class HmiFixture {
 public:
  HmiFixture();
  ~HmiFixture();
  const testing_support::TempDir& dir() const { return program_.dir(); }
  // Writes a file of the HMI site folder "web_main", making folders on the way.
  void WriteSiteFile(const std::string& name, const std::string& bytes) const;
  // Starts the HMI server on a port of the kernel's choice, with the users,
  // schemes and variables added so far; returns its port (0: it did not
  // start). The server stops with StopHmi, or with the fixture at the latest
  // (a test that failed half-way), so no test leaves it running for the next.
  int StartHmi();
  void StopHmi();

 private:
  testing_support::ProgramDirFixture program_;
  bool hmi_started_ = false;
};

struct UserSpec {
  std::string name;
  std::string password;
  bool control = false;
  bool kvitir = false;
  std::vector<std::string> pages;
  std::string full_name;
};
void AddUser(const UserSpec& user);
// Adds a scheme with its drawing lines (not prepared).
void AddScheme(const std::string& name, const std::string& title, std::vector<std::string> svg);
// Adds a variable; returns its index.
int AddHmiVariable(const std::string& name, const std::string& value, int control_mode = 0,
                   const std::string& rus_name = "");

// The HMI handler without a socket, as the server runs it.
web::WebReply HmiCall(const std::string& method, const std::string& document,
                      const std::string& query = "", const std::string& user = "",
                      const std::string& password = "", const std::string& body = "");

// The text of a reply's file body or text body.
std::string BodyOf(const web::WebReply& reply);

}  // namespace web_testing
