#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/globals.h"
#include "platform/cp1251.h"
#include "platform/process.h"
#include "tests/support/text.h"
#include "tests/web/web_fixture.h"
#include "web/config_site.h"
#include "web/site_files.h"
#include "web/site_frame.h"

using core::RestartRequest;

namespace {

using web_testing::Call;
using web_testing::Get;
using web_testing::SiteFixture;

constexpr int kOk = 200;
constexpr int kUnauthorized = 401;
constexpr int kForbidden = 403;
constexpr int kNotFound = 404;
constexpr int kMethodNotAllowed = 405;

using testing_support::Has;

// Every protected request against every kind of password: an empty site
// password refuses them all, whatever the request carries.
TEST(SitePassword, Matrix) {
  const struct {
    std::string site;
    std::string sent;
    bool right;
  } passwords[] = {
      {"secret", "secret", true},
      {"secret", "Secret", false},
      {"secret", "", false},
      {"secret", "secret ", false},
      {"", "", false},
      {"", "anything", false},
  };
  for (const auto& p : passwords) {
    SiteFixture site(p.site);
    site.dir().Write("main.gpr", "project");
    const int expected = p.right ? kOk : kUnauthorized;
    SCOPED_TRACE("site '" + p.site + "' sent '" + p.sent + "'");
    const auto download = Get("/main.gpr", "", p.sent);
    EXPECT_EQ(download.status, expected);
    EXPECT_EQ(download.text, p.right ? "project" : "");
    EXPECT_EQ(Get("/mbd.php", "", p.sent).status, expected);
    EXPECT_EQ(Call("POST", "/cnf.ini", "", p.sent, "x").status, expected);
    EXPECT_EQ(site.dir().Read("cnf.ini"), p.right ? "x" : "");
    if (!p.right) {
      EXPECT_EQ(Get("/mbd.php", "", p.sent).realm, std::string(web::kSiteRealm));
    }
    // Pages stay open.
    EXPECT_EQ(Get("/", "", p.sent).status, kOk);
    EXPECT_EQ(Get("/mb.php", "", p.sent).status, kOk);
  }
}

TEST(Downloads, ByteForByteAndTestFileWithoutBody) {
  SiteFixture site;
  const std::string bytes("a\0b\r\nc\xFF", 7);
  site.dir().Write("main.gpr", bytes);
  const auto r = Get("/main.gpr", "", "secret");
  EXPECT_EQ(r.status, kOk);
  EXPECT_EQ(r.content_type, "application/octet-stream");
  EXPECT_EQ(r.cache_control, "");
  EXPECT_EQ(r.text, bytes);
  site.dir().Write("test.cfg", "never sent");
  const auto t = Get("/test.cfg", "", "secret");
  EXPECT_EQ(t.status, kOk);
  EXPECT_EQ(t.text, "");
  // A missing file is not found, as a document no route serves is.
  EXPECT_EQ(Get("/Modbus.cfg", "", "secret").status, kNotFound);
}

TEST(Downloads, OnlyBareNamesInTheProgramDirectory) {
  SiteFixture site;
  site.dir().Write("main.gpr", "p");
  for (const std::string& doc :
       std::vector<std::string>{"/css/../main.gpr", "/../main.gpr", "/a/main.gpr", "/..\\main.gpr",
                                std::string("/main.gpr\0x", 11), "//main.gpr"}) {
    const auto r = Get(doc, "", "secret");
    EXPECT_EQ(r.status, kNotFound) << doc;
    EXPECT_EQ(r.text, "") << doc;
  }
}

TEST(Uploads, StoreReplaceAndRestartOnlyForTheDeviceFile) {
  SiteFixture site;
  const std::string body = web_testing::GoodProject() + std::string("x\0y", 3);
  EXPECT_EQ(Call("POST", "/main.gpr", "", "secret", body).status, kOk);
  EXPECT_EQ(site.dir().Read("main.gpr"), body);
  EXPECT_FALSE(RestartRequest);
  EXPECT_EQ(Call("POST", "/main.gpr", "", "secret", web_testing::GoodProject(3)).status, kOk);
  EXPECT_EQ(site.dir().Read("main.gpr"), web_testing::GoodProject(3));
  EXPECT_EQ(Call("POST", "/Modbus.cfg", "", "secret", "dev").status, kOk);
  EXPECT_EQ(site.dir().Read("Modbus.cfg"), "dev");
  EXPECT_TRUE(RestartRequest);
}

TEST(Uploads, TestFileStoresNothing) {
  SiteFixture site;
  EXPECT_EQ(Call("POST", "/test.cfg", "", "secret", "x").status, kOk);
  EXPECT_EQ(access(site.Path("test.cfg").c_str(), F_OK), -1);
}

TEST(Uploads, RefusedNames) {
  SiteFixture site;
  const std::string refused[] = {
      "/a/b.cfg",   "/../x.cfg", "/..",        "/",     "/..\\x.cfg", "/brovane",
      "/lib.so",    "/run.sh",   "/x.cfg.so",  "/.cfg", "/web",       std::string("/a\0.cfg", 7),
      "/help.html", "/x.CFG",    "/archiv.csv"};
  for (const auto& doc : refused) {
    EXPECT_EQ(Call("POST", doc, "", "secret", "x").status, kForbidden) << doc;
  }
  EXPECT_EQ(site.dir().Read("b.cfg"), "");
  EXPECT_FALSE(RestartRequest);
}

struct StaticCase {
  std::string file;
  int status;
  std::string content_type;
};

TEST(StaticFiles, ContentTypesTable) {
  SiteFixture site;
  const StaticCase cases[] = {
      {"css/style.css", kOk, "text/css"},
      {"help.html", kOk, "text/html; charset=windows-1251"},
      {"js/app.js", kOk, "application/x-javascript"},
      {"data.json", kOk, "application/x-javascript"},
      {"img/a.jpg", kOk, "image/jpeg"},
      {"img/a.gif", kOk, "image/gif"},
      {"img/a.png", kOk, "image/png"},
      {"img/a.png.css", kOk, "image/png"},
      {"style.css.html", kOk, "text/html; charset=windows-1251"},
      {"page.html.js", kOk, "application/x-javascript"},
      {"readme.txt", kNotFound, ""},
  };
  for (const auto& c : cases) {
    site.WriteSiteFile(c.file, "x");
    const auto r = Get("/" + c.file);
    EXPECT_EQ(r.status, c.status) << c.file;
    if (c.status == kOk) {
      EXPECT_EQ(r.content_type, c.content_type) << c.file;
      EXPECT_EQ(r.cache_control, "") << c.file;
    }
  }
  EXPECT_EQ(Get("/missing.css").status, kNotFound);
}

TEST(StaticFiles, TextWithLineFeedsImagesByteForByte) {
  SiteFixture site;
  site.WriteSiteFile("a.css", "a\r\nb\rc");
  EXPECT_EQ(Get("/a.css").text, "a\nb\nc\n");
  const std::string png("\x89PNG\r\n\0\x1A\r\n", 10);
  site.WriteSiteFile("a.png", png);
  EXPECT_EQ(Get("/a.png").text, png);
}

TEST(StaticFiles, NeverLeaveTheSiteFolder) {
  SiteFixture site;
  site.dir().Write("cnf.ini", "secret=1");
  site.dir().Write("outside.css", "outside");
  site.WriteSiteFile("css/in.css", "in");
  ASSERT_EQ(symlink(site.Path("outside.css").c_str(), site.Path("web/link.css").c_str()), 0);
  ASSERT_EQ(symlink(site.dir().path().c_str(), site.Path("web/up").c_str()), 0);
  for (const std::string& doc : std::vector<std::string>{
           "/../cnf.ini", "/css/../../main.gpr", "/../outside.css", "/link.css", "/up/outside.css",
           "/css/../../outside.css", "/css/..\\in.css"}) {
    const auto r = Get(doc);
    EXPECT_EQ(r.status, kNotFound) << doc;
    EXPECT_EQ(r.text, "") << doc;
  }
  EXPECT_EQ(Get("/css/in.css").text, "in\n");
}

TEST(AboutPage, NoCacheAndMissingIs404) {
  SiteFixture site;
  EXPECT_EQ(Get("/index-7.html").status, kNotFound);
  site.WriteSiteFile("index-7.html", "<p>about</p>\r\n");
  const auto r = Get("/index-7.html");
  EXPECT_EQ(r.status, kOk);
  EXPECT_EQ(r.content_type, "text/html; charset=windows-1251");
  EXPECT_EQ(r.cache_control, "no-cache");
  EXPECT_EQ(r.text, "<p>about</p>\n");
}

TEST(Frame, TitleAndCurrentMenuItem) {
  SiteFixture site;
  const struct {
    std::string doc;
    std::string title;
    std::string current;
  } cases[] = {
      {"/", "<title>Текущие измерения. Web-интерфейс SCADA-системы ZuvuDivev.</title>"_w,
       "titek.php"},
      {"/titek.php", "<title>Текущие измерения. Web-интерфейс SCADA-системы ZuvuDivev.</title>"_w,
       "titek.php"},
      {"/tstek.php", "<title>Текущие сигналы. Web-интерфейс SCADA-системы ZuvuDivev.</title>"_w,
       "tstek.php"},
      {"/reg.php", "<title>Журнал событий. Web-интерфейс SCADA-системы ZuvuDivev.</title>"_w,
       "reg.php"},
      {"/arch.php", "<title>Архив измерений. Web-интерфейс SCADA-системы ZuvuDivev.</title>"_w,
       "arch.php"},
      {"/alarm.php", "<title>Текущие аварии. Web-интерфейс SCADA-системы ZuvuDivev.</title>"_w, ""},
      {"/mb.php", "<title>Клиенты Modbus.</title>"_w, "mb.php"},
      {"/cli.php", "<title>Клиенты МЭК-104.</title>"_w, "cli.php"},
  };
  for (const auto& c : cases) {
    const auto r = Get(c.doc);
    EXPECT_EQ(r.status, kOk) << c.doc;
    EXPECT_EQ(r.content_type, "text/html; charset=windows-1251");
    EXPECT_EQ(r.cache_control, "no-cache");
    EXPECT_TRUE(Has(r.text, "\n" + c.title + "\n")) << c.doc;
    const size_t marks = std::string::npos;
    if (!c.current.empty()) {
      EXPECT_TRUE(Has(r.text, "<li><a href=\"" + c.current + "\" class=\"current\">")) << c.doc;
    }
    size_t count = 0;
    for (size_t at = r.text.find("class=\"current\""); at != marks;
         at = r.text.find("class=\"current\"", at + 1))
      ++count;
    EXPECT_EQ(count, c.current.empty() ? 0u : 1u) << c.doc;
    EXPECT_EQ(r.text.back(), '\n');
  }
  const auto mbd = Get("/mbd.php", "", "secret");
  EXPECT_FALSE(Has(mbd.text, "<title>"));
  EXPECT_TRUE(Has(mbd.text, "\n    start  \n"));
}

TEST(Routes, OtherMethodsAndUnknownDocuments) {
  SiteFixture site;
  EXPECT_EQ(Call("PUT", "/main.gpr", "", "secret", "x").status, kMethodNotAllowed);
  EXPECT_EQ(site.dir().Read("main.gpr"), "");
  EXPECT_EQ(Get("/nothing.php").status, kNotFound);
  EXPECT_EQ(Get("/Titek.php").status, kNotFound);
  EXPECT_EQ(Get("/xmain.gpr/y", "", "secret").status, kNotFound);
}

// The one-pass text the file cache keeps of a file reads its lines as the
// line reader of the pages does: the two may never differ.
TEST(FileLines, JoinedInOnePassAsTheLineReaderJoinsThem) {
  const std::vector<std::string> cases = {"",        "a",      "a\n",    "a\r\n",  "a\r",
                                          "\n",      "\r\n",   "\r\r\n", "a\n\n",  "a\r\n\r\n",
                                          "a\rb\nc", "a\n\rb", "\n\n\n", "x\r\ny", "a\r\n\n"};
  for (const std::string& text : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(web::JoinedLines(text), web::JoinLines(platform::SplitLines(text)));
  }
}

}  // namespace
