// The configuration site over real sockets, with cpp-httplib's client.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/connection_queries.h"
#include "core/globals.h"
#include "platform/cp1251.h"
#include "platform/files.h"
#include "service/connection_queries.h"
#include "tests/support/fake_clock.h"
#include "tests/web/raw_http.h"
#include "tests/web/web_fixture.h"
#include "web/web.h"

using core::RestartRequest;
using core::WebPassword;
using core::WebServOn;
using core::WebServPort;

namespace {

using web_testing::AddVariable;
using web_testing::GoodProject;
using web_testing::ResidentBytes;
using web_testing::SiteFixture;

class SiteOverSockets : public ::testing::Test {
 protected:
  // The server is switched on with port 0 before it starts, so it listens on a free port the
  // kernel picks. The assertion ends the test early when nothing listens. The password "secret"
  // and the web folder already exist here because site_ is built before SetUp runs.
  void SetUp() override {
    WebServOn = true;
    WebServPort = 0;  // the kernel picks a free port
    web::CreateScadaObj();
    web::Start_WebServ();
    ASSERT_GT(web::WebServListenPort(), 0);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", web::WebServListenPort());
    // Thirty seconds leave room for the multi-megabyte uploads and their replies.
    client_->set_read_timeout(30, 0);
  }
  // The server stops here, before the members are destroyed, so it is down before SiteFixture
  // clears the password and its folder goes.
  void TearDown() override {
    web::Stop_WebServ();
    WebServOn = false;
  }
  httplib::Client& client() { return *client_; }
  // The user name is fixed; the tests vary only the password.
  httplib::Headers Auth(const std::string& password) {
    return {httplib::make_basic_authentication_header("anyone", password)};
  }

  SiteFixture site_;
  // The fake clock is fixed at noon on a set date for as long as the fixture lives.
  testing_support::FakeClock clock_{{2016, 3, 7, 12, 0, 0, 0}};
  std::unique_ptr<httplib::Client> client_;
};

// One expected reply. Content-Type is checked only when non-empty. Cache-Control is always
// checked, and an empty value means the header is absent, since get_header_value returns "" then.
// When password is true, the request carries Auth("secret").
struct RouteCase {
  std::string target;
  int status;
  std::string content_type;
  std::string cache_control;
  bool password;
};

TEST_F(SiteOverSockets, EveryRouteWithItsContentTypeAndCacheControl) {
  // The pages go under web/, while main.gpr and Modbus.cfg go in the program directory itself and
  // are reachable only with the password.
  site_.WriteSiteFile("index-7.html", "about");
  site_.WriteSiteFile("css/style.css", "body{}");
  site_.WriteSiteFile("help.html", "help");
  site_.WriteSiteFile("js/app.js", "x=1");
  site_.WriteSiteFile("data.json", "{}");
  site_.WriteSiteFile("img/a.jpg", "j");
  site_.WriteSiteFile("img/a.gif", "g");
  site_.WriteSiteFile("img/a.png", "p");
  site_.WriteSiteFile("readme.txt", "t");
  site_.dir().Write("main.gpr", "m");
  site_.dir().Write("Modbus.cfg", "d");
  const std::string html = "text/html; charset=windows-1251";
  // Generated pages and index-7.html are no-cache, and static files carry no Cache-Control. .txt
  // files are not served. Encoded or plain ".." paths give 404, even with the password. A day 30
  // in month 2 gives 400.
  const RouteCase cases[] = {
      {"/", 200, html, "no-cache", false},
      {"/titek.php?p_ti=all", 200, html, "no-cache", false},
      {"/tstek.php", 200, html, "no-cache", false},
      {"/reg.php?p_day=5", 200, html, "no-cache", false},
      {"/alarm.php", 200, html, "no-cache", false},
      {"/cli.php", 200, html, "no-cache", false},
      {"/mb.php", 200, html, "no-cache", false},
      {"/mbd.php", 200, html, "no-cache", true},
      {"/arch.php", 200, html, "no-cache", false},
      {"/index-7.html", 200, html, "no-cache", false},
      {"/css/style.css", 200, "text/css", "", false},
      {"/help.html", 200, html, "", false},
      {"/js/app.js", 200, "application/x-javascript", "", false},
      {"/data.json", 200, "application/x-javascript", "", false},
      {"/img/a.jpg", 200, "image/jpeg", "", false},
      {"/img/a.gif", 200, "image/gif", "", false},
      {"/img/a.png", 200, "image/png", "", false},
      {"/main.gpr", 200, "application/octet-stream", "", true},
      {"/Modbus.cfg", 200, "application/octet-stream", "", true},
      {"/readme.txt", 404, "", "", false},
      {"/nothing.php", 404, "", "", false},
      {"/%2e%2e/cnf.ini", 404, "", "", false},
      {"/css/../../main.gpr", 404, "", "", true},
      {"/reg.php?p_year=2015&p_mounth=2&p_day=30", 400, "text/plain", "", false},
  };
  for (const auto& c : cases) {
    const auto res = c.password ? client().Get(c.target, Auth("secret")) : client().Get(c.target);
    ASSERT_TRUE(res) << c.target;
    EXPECT_EQ(res->status, c.status) << c.target;
    if (!c.content_type.empty()) {
      EXPECT_EQ(res->get_header_value("Content-Type"), c.content_type) << c.target;
    }
    EXPECT_EQ(res->get_header_value("Cache-Control"), c.cache_control) << c.target;
  }
  // A month of 13 is refused with this exact plain-text body.
  const auto refused = client().Get("/reg.php?p_mounth=13");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body, "The query names no day of the calendar\n");
}

TEST_F(SiteOverSockets, RefusalIs401WithTheRealm) {
  site_.dir().Write("main.gpr", "m");
  // The empty password sends no Authorization header at all, and "wrong" sends a wrong one. Both
  // must get 401 with the realm, and the body must not carry the file's content "m".
  for (const std::string& password : std::vector<std::string>{"", "wrong"}) {
    const auto res =
        password.empty() ? client().Get("/main.gpr") : client().Get("/main.gpr", Auth(password));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(res->get_header_value("WWW-Authenticate"),
              "Basic realm=\"ZuvuDivev. Enter your password \"");
    EXPECT_EQ(res->body.find('m'), std::string::npos);
  }
  // With no site password set, even an empty password is refused, and the POST leaves main.gpr
  // unchanged.
  WebPassword.clear();
  const auto empty_site = client().Post("/main.gpr", Auth(""), "x", "application/octet-stream");
  ASSERT_TRUE(empty_site);
  EXPECT_EQ(empty_site->status, 401);
  EXPECT_EQ(site_.dir().Read("main.gpr"), "m");
}

// A project file may carry anything after its last value (the reader never
// gets there): a good project followed by bytes of every kind.
TEST_F(SiteOverSockets, UploadsAreByteExactAndComeBackAsDownloads) {
  // The explicit length 8 keeps the NUL bytes; a constructor from a char pointer alone would stop
  // at the first NUL.
  std::string with_nul = GoodProject() + std::string("a\0b\r\n\xFF\x00z", 8);
  std::string over_8k(9000, '\0');
  // Because 7 is odd, i*7 taken modulo 256 runs through every byte value in the first 256
  // positions; for example, i=37 gives 259, stored as 3.
  for (size_t i = 0; i < over_8k.size(); ++i) over_8k[i] = static_cast<char>(i * 7);
  over_8k = GoodProject() + over_8k;
  // This is 1536 KiB, which is 1,572,864 bytes, with a NUL at every 97th position. It is still
  // under the 4 MiB bound used below.
  std::string over_1m(1536 * 1024, 'x');
  for (size_t i = 0; i < over_1m.size(); i += 97) over_1m[i] = '\0';
  over_1m = GoodProject() + over_1m;
  // Each body must be stored byte for byte and come back the same in a download.
  for (const auto* body : {&with_nul, &over_8k, &over_1m}) {
    const auto up = client().Post("/main.gpr", Auth("secret"), *body, "application/octet-stream");
    ASSERT_TRUE(up);
    EXPECT_EQ(up->status, 200);
    EXPECT_EQ(site_.dir().Read("main.gpr"), *body);
    const auto down = client().Get("/main.gpr", Auth("secret"));
    ASSERT_TRUE(down);
    EXPECT_EQ(down->body, *body);
  }
  // Project uploads leave RestartRequest false; only the device file sets it.
  EXPECT_FALSE(RestartRequest);
}

TEST_F(SiteOverSockets, DeviceFileUploadRequestsARestart) {
  const auto up =
      client().Post("/Modbus.cfg", Auth("secret"), "devices", "application/octet-stream");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, 200);
  EXPECT_EQ(site_.dir().Read("Modbus.cfg"), "devices");
  EXPECT_TRUE(RestartRequest);
}

TEST_F(SiteOverSockets, UploadNamesAreCheckedAfterPercentDecoding) {
  // Percent-decoding gives "../x.cfg", a name with a slash, a NUL, "..", and a backslash. These
  // names and "brovane" each get 403, and nothing named brovane is written.
  for (const std::string& target : std::vector<std::string>{
           "/%2e%2e%2fx.cfg", "/a%2Fb.cfg", "/x%00.cfg", "/%2e%2e", "/brovane", "/a%5Cb.cfg"}) {
    const auto up = client().Post(target, Auth("secret"), "x", "application/octet-stream");
    ASSERT_TRUE(up) << target;
    EXPECT_EQ(up->status, 403) << target;
  }
  EXPECT_EQ(site_.dir().Read("brovane"), "");
  // %20 decodes to a space, and the file is stored under the decoded name.
  const auto ok = client().Post("/my%20site.ini", Auth("secret"), "x", "application/octet-stream");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(site_.dir().Read("my site.ini"), "x");
}

TEST_F(SiteOverSockets, BodyOverTheBoundIsRefusedBeforeItIsStored) {
  site_.dir().Write("main.gpr", "old");
  // This 5 MiB body is over the bound.
  const std::string huge(5 * 1024 * 1024, 'y');
  const auto up = client().Post("/main.gpr", Auth("secret"), huge, "application/octet-stream");
  // The server may close before the client reads a reply, so the status is checked only when a
  // reply arrives. The file must stay "old" either way.
  if (up) {
    EXPECT_EQ(up->status, 413);
  }
  EXPECT_EQ(site_.dir().Read("main.gpr"), "old");
  // The server goes on serving.
  const auto next = client().Get("/alarm.php");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

TEST_F(SiteOverSockets, ValuesPageAsServed) {
  // The value 1.5 must be shown with two decimals, as 1.50, in the row of its Russian name. Both
  // sides use the _w literal.
  AddVariable("P1", "1.5", false, "Ток"_w, "K1");
  const auto res = client().Get("/");
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("<td>Ток</td><td>1.50</td>"_w), std::string::npos);
}

TEST_F(SiteOverSockets, PasswordsNeverReachTheLog) {
  // Distinct passwords make any copy of them easy to find in the logs.
  WebPassword = "pw-7f3a";
  site_.dir().Write("main.gpr", "m");
  // Right and wrong passwords go through a download, an upload and the mbd page.
  for (const std::string& sent : std::vector<std::string>{"pw-7f3a", "wrong-9c1e"}) {
    ASSERT_TRUE(client().Get("/main.gpr", Auth(sent)));
    ASSERT_TRUE(client().Post("/x.ini", Auth(sent), "x", "text/plain"));
    ASSERT_TRUE(client().Get("/mbd.php", Auth(sent)));
  }
  ASSERT_TRUE(client().Get("/reg.php?p_mounth=13", Auth("pw-7f3a")));  // a failing page
  // Read returns "" for a missing file, as the brovane check shows, so a log that was never
  // written also passes.
  for (const std::string& name : {std::string("log_service.txt"), std::string("reg.txt")}) {
    const std::string log = site_.dir().Read(name);
    EXPECT_EQ(log.find("pw-7f3a"), std::string::npos) << name;
    EXPECT_EQ(log.find("wrong-9c1e"), std::string::npos) << name;
  }
}

// A download of a name that holds markup is not found: nothing of the name
// comes back to run in the site's origin.
TEST_F(SiteOverSockets, MissingDownloadOfMarkupIsNotFound) {
  // The target percent-decodes to markup followed by main.gpr. No such file exists, so the reply
  // must be 404 with an empty body.
  const auto res = client().Get("/%3Cimg%20src=x%20onerror=alert(1)%3Emain.gpr", Auth("secret"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "");
}

TEST_F(SiteOverSockets, ChangesOnlyFromTheSiteItselfOrFromScripts) {
  const std::string own = "http://127.0.0.1:" + std::to_string(web::WebServListenPort());
  // This origin is the same host on a port one higher, so it differs from the site only in the
  // port.
  const std::string other_port = "http://127.0.0.1:" + std::to_string(web::WebServListenPort() + 1);
  // A foreign Origin or Referer, another port, and the "null" origin are refused. The site's own
  // Origin or Referer, or neither header, is accepted.
  const struct {
    const char* header;
    std::string value;
    int status;
  } cases[] = {
      {"Origin", "http://evil.example", 403},
      {"Referer", "http://evil.example/upload.html", 403},
      {"Origin", other_port, 403},
      {"Origin", "null", 403},
      {"Origin", own, 200},
      {"Referer", own + "/titek.php", 200},
      {nullptr, "", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.header ? c.header : "none") + ": " + c.value);
    // site.ini is reset to "old" in every case, so a case's result does not carry into the next.
    site_.dir().Write("site.ini", "old");
    httplib::Headers headers = Auth("secret");
    if (c.header) headers.emplace(c.header, c.value);
    const auto up = client().Post("/site.ini", headers, "new", "application/octet-stream");
    ASSERT_TRUE(up);
    EXPECT_EQ(up->status, c.status);
    EXPECT_EQ(site_.dir().Read("site.ini"), c.status == 200 ? "new" : "old");
    // The mbd page with the same headers gets the same status. On success, its body holds "start".
    const auto disconnect = client().Get("/mbd.php", headers);
    ASSERT_TRUE(disconnect);
    EXPECT_EQ(disconnect->status, c.status);
    if (c.status == 200) {
      EXPECT_NE(disconnect->body.find("start"), std::string::npos);
    }
  }
}

// curl --data-binary sends the form content type; a project file is far
// larger than the library's own form limit.
TEST_F(SiteOverSockets, FormTypedUploadOfAProjectFile) {
  // This is 102,400 bytes with a newline at every 61st position. The good project goes in front so
  // the reader accepts the file, and it must be stored whole despite the form content type.
  std::string project(100 * 1024, 'p');
  for (size_t i = 0; i < project.size(); i += 61) project[i] = '\n';
  project = GoodProject() + project;
  const auto up =
      client().Post("/main.gpr", Auth("secret"), project, "application/x-www-form-urlencoded");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, 200);
  EXPECT_EQ(site_.dir().Read("main.gpr"), project);
}

TEST_F(SiteOverSockets, UploadKeepsTheModeOfTheFileItReplaces) {
  const auto mode_of = [&](const std::string& name) {
    struct stat st = {};
    EXPECT_EQ(stat(site_.Path(name).c_str(), &st), 0) << name;
    // Masking with 07777 keeps the permission bits and the setuid, setgid and sticky bits, and
    // drops the file type.
    return st.st_mode & 07777;
  };
  // Replacing a file must keep its mode, whether 0600 or 0640. A file the upload creates gets
  // 0600.
  for (const mode_t mode : {mode_t{0600}, mode_t{0640}}) {
    site_.dir().Write("main.gpr", "old");
    ASSERT_EQ(chmod(site_.Path("main.gpr").c_str(), mode), 0);
    const auto up =
        client().Post("/main.gpr", Auth("secret"), GoodProject(), "application/octet-stream");
    ASSERT_TRUE(up);
    EXPECT_EQ(up->status, 200);
    EXPECT_EQ(site_.dir().Read("main.gpr"), GoodProject());
    EXPECT_EQ(mode_of("main.gpr"), mode);
  }
  const auto created = client().Post("/new.ini", Auth("secret"), "n", "application/octet-stream");
  ASSERT_TRUE(created);
  EXPECT_EQ(mode_of("new.ini"), 0600u);
}

// This is the same mask as the lambda above, as a free function for tests that take a full path.
mode_t ModeOf(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The project file is read with the service's own reader before it replaces
// the one in place: what the reader would stop in is refused with the line
// and the reason, and changes nothing.
TEST_F(SiteOverSockets, ProjectUploadIsReadWithTheServiceReaderFirst) {
  // The demo project's folder comes from the BROVANE_DEMO_DIR macro.
  const auto demo = platform::ReadWholeFile(BROVANE_DEMO_DIR "/main.gpr");
  ASSERT_TRUE(demo);
  const std::string cut = demo->substr(0, 2000);  // head -c 2000 main.gpr
  const auto line_of_end = [](const std::string& text) {
    return std::to_string(std::count(text.begin(), text.end(), '\n') + 1);
  };
  std::string no_marker = GoodProject();
  // The 8-character marker is lowered in case, so its line is no longer found.
  no_marker.replace(no_marker.find("RevUruri"), 8, "revururi");
  const std::string first = GoodProject(1);
  // The search starts at size-3, which skips the final CRLF and finds the one before the last
  // line; +2 keeps that CRLF. For example, "a\r\nb\r\n" searched from 3 finds position 1 and keeps
  // "a\r\n".
  const std::string without_last_line = first.substr(0, first.rfind("\r\n", first.size() - 3) + 2);
  const struct {
    const char* what;
    std::string body;
    std::string said;  // the start of the reply's text
  } refused[] = {
      {"cut by head -c 2000", cut,
       "main.gpr line " + line_of_end(cut) + ": the file ends before its last value"},
      {"cut before its last line", without_last_line,
       "main.gpr line " + line_of_end(without_last_line) + ": the file ends before its last value"},
      {"without the block marker", no_marker, "main.gpr line "},
      {"a word for the variable count", "0\r\n0\r\n\r\n\r\n\r\n\r\n0\r\n0\r\nmany\r\n",
       "main.gpr line 9: a number was expected"},
      {"empty", "", "main.gpr line 1: the file ends before its last value"},
  };
  // The one-variable project is in place during the refusals. Each refusal must leave it as it is
  // and write no .bak.
  const std::string old = first;
  site_.dir().Write("main.gpr", old);
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    const auto up = client().Post("/main.gpr", Auth("secret"), c.body, "application/octet-stream");
    ASSERT_TRUE(up);
    EXPECT_EQ(up->status, 400);
    EXPECT_EQ(up->get_header_value("Content-Type"), "text/plain");
    EXPECT_TRUE(up->body.starts_with(c.said)) << up->body;
    EXPECT_NE(up->body.find("not stored"), std::string::npos) << up->body;
    EXPECT_EQ(site_.dir().Read("main.gpr"), old);
    EXPECT_FALSE(platform::FileExists(site_.Path("main.gpr.bak")));
  }
  // The refusal of no_marker names the line the reader expected, whatever the content type.
  EXPECT_TRUE(client()
                  .Post("/main.gpr", Auth("secret"), no_marker, "text/plain")
                  ->body.find(": the line \"RevUruri\" was expected") != std::string::npos);

  // A good file replaces the one in place, which is kept, the owner's only,
  // whatever mode it or an earlier copy had.
  ASSERT_EQ(chmod(site_.Path("main.gpr").c_str(), 0640), 0);
  site_.dir().Write("main.gpr.bak", "an earlier copy");
  ASSERT_EQ(chmod(site_.Path("main.gpr.bak").c_str(), 0644), 0);
  const std::string second = GoodProject(2);
  const auto good = client().Post("/main.gpr", Auth("secret"), second, "application/octet-stream");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->status, 200);
  EXPECT_EQ(site_.dir().Read("main.gpr"), second);
  EXPECT_EQ(ModeOf(site_.Path("main.gpr")), 0640u);
  EXPECT_EQ(site_.dir().Read("main.gpr.bak"), old);
  EXPECT_EQ(ModeOf(site_.Path("main.gpr.bak")), 0600u);
  EXPECT_FALSE(RestartRequest);

  // A refusal after it leaves both as they are.
  const auto again = client().Post("/main.gpr", Auth("secret"), cut, "application/octet-stream");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 400);
  EXPECT_EQ(site_.dir().Read("main.gpr"), second);
  EXPECT_EQ(site_.dir().Read("main.gpr.bak"), old);
}

// The device file likewise, with the polling side's reader that the service
// hands the site; a refused one does not restart the service either.
TEST_F(SiteOverSockets, DeviceFileUploadIsReadWithThePollingReaderFirst) {
  // The service's connection queries are registered so the site reads the device file with the
  // polling reader. They are reset at the end so later tests start without them.
  core::connection_queries::Reset();
  core::connection_queries::Register(service::ServiceConnectionQueries());
  const auto demo = platform::ReadWholeFile(BROVANE_DEMO_DIR "/Modbus.cfg");
  ASSERT_TRUE(demo);
  // Cutting the demo device file in half makes it end before its last value.
  const std::string cut = demo->substr(0, demo->size() / 2);
  site_.dir().Write("Modbus.cfg", "0\r\n0\r\n\r\n0\r\n");  // no devices
  const std::string old = site_.dir().Read("Modbus.cfg");
  const auto refused = client().Post("/Modbus.cfg", Auth("secret"), cut, "text/plain");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->get_header_value("Content-Type"), "text/plain");
  // The expected line is the newline count plus one, as in line_of_end above.
  EXPECT_EQ(refused->body, "Modbus.cfg line " +
                               std::to_string(std::count(cut.begin(), cut.end(), '\n') + 1) +
                               ": the file ends before its last value; the file was not stored\n");
  EXPECT_EQ(site_.dir().Read("Modbus.cfg"), old);
  EXPECT_FALSE(platform::FileExists(site_.Path("Modbus.cfg.bak")));
  EXPECT_FALSE(RestartRequest);

  // The whole demo file is accepted. The old file goes to a 0600 .bak, and a restart is requested.
  const auto good = client().Post("/Modbus.cfg", Auth("secret"), *demo, "text/plain");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->status, 200);
  EXPECT_EQ(site_.dir().Read("Modbus.cfg"), *demo);
  EXPECT_EQ(site_.dir().Read("Modbus.cfg.bak"), old);
  EXPECT_EQ(ModeOf(site_.Path("Modbus.cfg.bak")), 0600u);
  EXPECT_TRUE(RestartRequest);
  core::connection_queries::Reset();
}

// A chunked body is read through the same bound as any other: the request is
// refused once the bound is passed, and the rest is never taken in.
TEST_F(SiteOverSockets, ChunkedBodyOverTheBoundIsRefusedWithMemoryFlat) {
  site_.dir().Write("main.gpr", "old");
  // A raw socket sends the chunked body piece by piece, which shows when the server stops taking
  // it.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(web::WebServListenPort()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  // send_all loops over partial sends. MSG_NOSIGNAL makes a closed peer return an error instead of
  // raising SIGPIPE in the test process. A return of 0 or less gives false.
  const auto send_all = [&](std::string_view text) {
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  };
  const size_t before = ResidentBytes();
  ASSERT_TRUE(send_all("POST /main.gpr HTTP/1.1\r\nHost: x\r\nAuthorization: Basic " +
                       std::string("YW46v61iKnCvS5WxhC==") +  // anyone:secret
                       "\r\nTransfer-Encoding: chunked\r\n\r\n"));
  constexpr size_t kChunk = 1024 * 1024;
  constexpr size_t kChunks = 64;  // 64 MiB offered; the bound is 4 MiB
  // The chunk-size line is hexadecimal: 0x100000 is 1,048,576, which is kChunk.
  const std::string chunk = "100000\r\n" + std::string(kChunk, 'c') + "\r\n";
  size_t sent_chunks = 0;
  while (sent_chunks < kChunks && send_all(chunk)) ++sent_chunks;
  // The last chunk goes only when all 64 chunks were taken.
  if (sent_chunks == kChunks) send_all("0\r\n\r\n");
  EXPECT_LT(sent_chunks, kChunks) << "the server took in the whole body";
  // 64 bytes hold the status line.
  std::string reply(64, '\0');
  const ssize_t got = recv(fd, reply.data(), reply.size(), 0);
  reply.resize(got > 0 ? static_cast<size_t>(got) : 0);
  close(fd);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 413")) << reply;
  EXPECT_EQ(site_.dir().Read("main.gpr"), "old");
  const size_t after = ResidentBytes();
  // Resident memory may grow by under 32 MiB, half of what was offered.
  EXPECT_LT(after, before + 32 * 1024 * 1024) << before << " -> " << after;
  const auto next = client().Get("/alarm.php");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

// When the server is switched off, the port stays 0. Stop_WebServ is still called so the test ends
// in the same state as the others.
TEST(SiteSwitchedOff, NeverListens) {
  WebServOn = false;
  web::CreateScadaObj();
  web::Start_WebServ();
  EXPECT_EQ(web::WebServListenPort(), 0);
  web::Stop_WebServ();
}

}  // namespace
