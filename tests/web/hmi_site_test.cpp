// The HMI's entry: authentication on every request, rights, routes, the
// scheme page and the command posts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/alarms.h"
#include "core/globals.h"
#include "core/history.h"
#include "core/perem.h"
#include "platform/clock.h"
#include "platform/cp1251.h"
#include "platform/files.h"
#include "tests/support/text.h"
#include "tests/web/hmi_fixture.h"
#include "web/engine/http_types.h"
#include "web/hmi_schemes.h"
#include "web/hmi_site.h"

using core::AlarmsTekEntry;
using core::BuildAlarmTable;
using core::cmDialog;
using core::cmDirect;
using core::DayFolderPath;
using core::kJournalFileName;
using core::Perem;
using core::ScanAlarms;

namespace {

using web_testing::AddHmiVariable;
using web_testing::AddScheme;
using web_testing::AddUser;
using web_testing::HmiCall;

using web_testing::kNotFound;
using web_testing::kOk;
using web_testing::kUnauthorized;
// This is the realm that every refused request must carry; the socket test checks it again in the
// WWW-Authenticate header.
constexpr const char* kRealm = "ZuvuDivev. Enter your password ";

using testing_support::Has;

// The directory argument is not used. The path comes from today's local date under the history
// layout, so the test sees the same journal file the server writes to.
std::string TodayJournal(const testing_support::TempDir& /*dir*/) {
  const platform::DateTime now = platform::LocalNow();
  const auto bytes = platform::ReadWholeFile(DayFolderPath(now.year, now.month, now.day) +
                                             std::string(kJournalFileName));
  // A missing journal reads as empty. That keeps the substr(before.size()) difference in the
  // callers valid on the first command of the day.
  return bytes ? *bytes : "";
}

class HmiSiteTest : public ::testing::Test {
 protected:
  // Pump becomes Perem[1] and Temp Perem[2]; the schemes boiler and pump become 1 and 2. The site
  // files use \r\n line ends to show which types are rewritten and which are sent byte for byte.
  // secret.txt lies in the test directory and is the target of the path-escape requests.
  HmiSiteTest() {
    AddHmiVariable("Pump", "0", cmDirect, "Насос"_w);
    AddHmiVariable("Temp", "21.5");
    AddScheme(
        "boiler", "Котельная"_w,
        {"<?xml version=\"1.0\"?>", "<svg xmlns=\"http://www.w3.org/2000/svg\">",
         "<circle id=\"Pump_on\" style=\"opacity:1;\"/>", "<text>{{val.Temp}}</text>", "</svg>"});
    AddScheme("pump", "", {"<svg>", "<text>{{val.Pump}}</text>", "</svg>"});
    web::PrepareSchemes();
    fixture_.WriteSiteFile("css/site.css", "body{content:\"Котёл\"}\r\n"_w);
    fixture_.WriteSiteFile("js/scada.js", "var a = 'Котёл';\r\n"_w);
    fixture_.WriteSiteFile("journal.html", "<p>журнал</p>\r\n");
    fixture_.WriteSiteFile("img/a.png", std::string("\x89PNG\0\x01", 6));
    fixture_.WriteSiteFile("font/f.woff2", "w2");
    fixture_.WriteSiteFile("favicon.ico", "ico");
    fixture_.dir().Write("secret.txt", "outside");
  }
  void AddUsers() {
    // op has both flags set and an empty page list. viewer has neither flag and lists pump.html
    // and journal.html, which the page test shows being withheld from viewer.
    AddUser({"op", "op-pass", true, true, {}, "Дежурный"_w});
    AddUser({"viewer", "view-pass", false, false, {"pump.html", "journal.html"}, ""});
  }
  web_testing::HmiFixture fixture_;
};

struct Route {
  const char* method;
  const char* document;
  const char* query;
};
// The table is built once as a function-local static. It includes a path escape, an unknown path
// with a query, all three command posts and an unsupported method.
const std::vector<Route>& AllRoutes() {
  static const std::vector<Route> routes = {
      {"GET", "/", ""},
      {"GET", "/index.html", ""},
      {"GET", "/boiler.html", ""},
      {"GET", "/pump.html", ""},
      {"GET", "/journal.html", ""},
      {"GET", "/1.json", ""},
      {"GET", "/all.json", ""},
      {"GET", "/getval.json", "val[]=Temp"},
      {"GET", "/reg.json", ""},
      {"GET", "/perem.json", ""},
      {"GET", "/alarm.php", ""},
      {"GET", "/arch.php", ""},
      {"GET", "/css/site.css", ""},
      {"GET", "/js/scada.js", ""},
      {"GET", "/img/a.png", ""},
      {"GET", "/nothing", "a=b"},
      {"GET", "/../secret.txt", ""},
      {"POST", "/control.php", ""},
      {"POST", "/recontrol.php", ""},
      {"POST", "/kvitir.php", ""},
      {"PUT", "/", ""},
  };
  return routes;
}

// With users, no request of any route gets anything but the challenge
// without the right credentials; the right ones get past it.
TEST_F(HmiSiteTest, EveryRouteNeedsCredentials) {
  AddUsers();
  const struct {
    const char* user;
    const char* password;
    bool accepted;
  } credentials[] = {
      {"", "", false},
      {"op", "", false},
      {"op", "view-pass", false},
      {"Op", "op-pass", false},
      {"op", "op-pass ", false},
      {"viewer", "op-pass", false},
      {"op", "op-pass", true},
      {"viewer", "view-pass", true},
  };
  // Every route is tried with each credential pair. The matching is exact: the user name is
  // case-sensitive, a trailing space in the password fails and one user's password does not open
  // another's account.
  for (const auto& route : AllRoutes()) {
    for (const auto& c : credentials) {
      SCOPED_TRACE(std::string(route.method) + " " + route.document + " as '" + c.user + "':'" +
                   c.password + "'");
      // The body "Pump&1" goes with every request. On the control.php route, op's accepted post
      // sets the pump, while the viewer's post is held back by rights, not by authentication.
      const auto reply =
          HmiCall(route.method, route.document, route.query, c.user, c.password, "Pump&1");
      if (c.accepted) {
        EXPECT_NE(reply.status, kUnauthorized);
      } else {
        EXPECT_EQ(reply.status, kUnauthorized);
        EXPECT_EQ(reply.realm, kRealm);
        EXPECT_EQ(reply.text, "");
      }
    }
  }
  // None of the refused posts reached the variable.
  EXPECT_EQ(Perem[1].Value.Get(), "1");  // set once by op's control post
}

TEST_F(HmiSiteTest, NoUsersIsOpenWithEveryRight) {
  // With no users added, any name and password, or none, is accepted, and control is allowed too:
  // the anonymous control post below sets Pump to 1.
  EXPECT_EQ(HmiCall("GET", "/boiler.html").status, kOk);
  EXPECT_EQ(HmiCall("GET", "/pump.html", "", "anyone", "anything").status, kOk);
  EXPECT_TRUE(Has(HmiCall("GET", "/pump.html").text, "<text>{{val.Pump}}</text>"));
  HmiCall("POST", "/control.php", "", "", "", "Pump&1");
  EXPECT_EQ(Perem[1].Value.Get(), "1");
  const auto page = HmiCall("GET", "/boiler.html");
  // A page served with control rights loads scada.js, not no_tu.js, and with no user its title
  // holds only the site name and the scheme title.
  EXPECT_TRUE(Has(page.text, " <script src=\"./js/scada.js\"></script>"));
  EXPECT_TRUE(Has(page.text, " <title>ZuvuDIVEV Котельная</title>\n"));
}

TEST_F(HmiSiteTest, TwoUsersOfOneName) {
  AddUser({"op", "first", false, false, {}, ""});
  AddUser({"op", "second", true, true, {}, ""});
  // Both users share a name, and the password decides which entry matches. The index reports the
  // 1-based position of that entry in the order AddUser was called.
  const auto first = web::CheckWebUser("op", "first");
  const auto second = web::CheckWebUser("op", "second");
  EXPECT_TRUE(first.accepted);
  EXPECT_EQ(first.index, 1);
  EXPECT_FALSE(first.can_control);
  EXPECT_EQ(second.index, 2);
  EXPECT_TRUE(second.can_control);
}

TEST_F(HmiSiteTest, PageRightsAndDrawing) {
  AddUsers();
  // viewer's list holds pump.html. The page is still served with 200, but without the bound
  // drawing: it loads no_tu.js and carries the no-control title.
  const auto viewer_pump = HmiCall("GET", "/pump.html", "", "viewer", "view-pass");
  EXPECT_EQ(viewer_pump.status, kOk);
  EXPECT_EQ(viewer_pump.content_type, "text/html; charset=utf-8");
  EXPECT_TRUE(Has(viewer_pump.text, "</p>\n</body>\n</html>\n"));
  EXPECT_FALSE(Has(viewer_pump.text, "{{val.Pump}}"));
  EXPECT_TRUE(Has(viewer_pump.text, " <script src=\"./js/no_tu.js\"></script>"));
  EXPECT_TRUE(Has(viewer_pump.text, "title=\"Нет прав на управление\""));
  EXPECT_FALSE(Has(viewer_pump.text, "nameti"));
  // The viewer's menu leaves out the forbidden scheme.
  EXPECT_FALSE(Has(viewer_pump.text, "window.location='pump.html'"));
  EXPECT_TRUE(Has(HmiCall("GET", "/pump.html", "", "op", "op-pass").text, "{{val.Pump}}"));
  // The start page shows scheme 1 to everyone and polls its feed.
  const auto start = HmiCall("GET", "/", "", "viewer", "view-pass");
  EXPECT_EQ(start.text, HmiCall("GET", "/index.html", "", "viewer", "view-pass").text);
  EXPECT_TRUE(Has(start.text, "$http.get('1.json')"));
  EXPECT_TRUE(Has(start.text, "<svg xmlns"));
  EXPECT_FALSE(Has(start.text, "<?xml"));
  EXPECT_TRUE(Has(HmiCall("GET", "/pump.html", "", "op", "op-pass").text, "$http.get('2.json')"));
  // The op's title names the user.
  EXPECT_TRUE(Has(HmiCall("GET", "/boiler.html", "", "op", "op-pass").text,
                  " <title>ZuvuDIVEV Котельная Работает op Дежурный</title>"));
  // A non-scheme page in the list is not served; the feeds still are.
  EXPECT_EQ(HmiCall("GET", "/journal.html", "", "viewer", "view-pass").status, kNotFound);
  EXPECT_EQ(HmiCall("GET", "/journal.html", "", "op", "op-pass").text, "<p>журнал</p>\n");
  EXPECT_EQ(HmiCall("GET", "/2.json", "", "viewer", "view-pass").status, kOk);
}

TEST_F(HmiSiteTest, StaticFiles) {
  const auto css = HmiCall("GET", "/css/site.css");
  EXPECT_EQ(css.status, kOk);
  EXPECT_EQ(css.content_type, "text/css");
  // CSS is a text type: its \r\n is rewritten to \n, while the script below is returned unchanged.
  EXPECT_EQ(css.cache_control, "max-age=8600");
  EXPECT_EQ(css.text, "body{content:\"Котёл\"}\n");
  const auto js = HmiCall("GET", "/js/scada.js");
  EXPECT_EQ(js.content_type, "application/x-javascript; charset=utf-8");
  EXPECT_EQ(js.text, "var a = 'Котёл';\r\n"_w);  // byte for byte
  const auto png = HmiCall("GET", "/img/a.png");
  EXPECT_EQ(png.content_type, "image/png");
  // The PNG holds a NUL byte, so an exact match shows the binary body is not cut short at the NUL.
  EXPECT_EQ(png.text, std::string("\x89PNG\0\x01", 6));
  EXPECT_EQ(HmiCall("GET", "/font/f.woff2").content_type, "application/x-font-woff");
  // favicon.ico exists in the site folder but is still 404, so only the types and paths the HMI
  // knows are served.
  EXPECT_EQ(HmiCall("GET", "/favicon.ico").status, kNotFound);
  for (const char* outside : {"/../secret.txt", "/css/../../secret.txt", "/..\\secret.txt",
                              "/../secret.html", "/missing.css"}) {
    SCOPED_TRACE(outside);
    const auto reply = HmiCall("GET", outside);
    EXPECT_EQ(reply.status, kNotFound);
    EXPECT_EQ(reply.text, "");
  }
}

TEST_F(HmiSiteTest, ControlPosts) {
  AddUsers();
  const struct {
    const char* user;
    const char* password;
    const char* document;
    const char* body;
    const char* value_after;
    const char* journal_word;
  } cases[] = {
      {"op", "op-pass", "/control.php", "Pump&1", "1", "Команда Включить"},
      {"op", "op-pass", "control.php", "Pump&0", "0", "Команда Отключить"},
      {"op", "op-pass", "/control.php", "Pump&42", "42", nullptr},
      {"op", "op-pass", "/control.php", "&Pump&1", "42", nullptr},
      {"op", "op-pass", "/control.php", "Pump1", "42", nullptr},
      {"viewer", "view-pass", "/control.php", "Pump&1", "42", nullptr},
      {"viewer", "view-pass", "/recontrol.php", "Pump", "42", nullptr},
      {"op", "op-pass", "/recontrol.php", "Pump", "42", nullptr},  // neither on nor off
      {"op", "op-pass", "/control.php", "Pump&0", "0", "Команда Отключить"},
      {"op", "op-pass", "/recontrol.php", "Pump", "1", "Команда Включить"},
      {"op", "op-pass", "/recontrol.php", "Pump", "0", "Команда Отключить"},
      {"op", "op-pass", "/recontrol.php", "Nope", "0", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + c.document + " " + c.body);
    const std::string before = TodayJournal(fixture_.dir());
    const auto reply = HmiCall("POST", c.document, "", c.user, c.password, c.body);
    // Every post answers 200 with an empty body, whether or not it took effect, so only the value
    // and the journal show what happened.
    EXPECT_EQ(reply.status, kOk);
    EXPECT_EQ(reply.text, "");
    EXPECT_EQ(Perem[1].Value.Get(), c.value_after);
    const std::string added = TodayJournal(fixture_.dir()).substr(before.size());
    if (c.journal_word) {
      // The journal line carries the variable's display name and the command word. The expected
      // word is converted to Windows-1251 to match the bytes of the journal file.
      EXPECT_TRUE(Has(added, " Насос "_w + platform::Utf8ToCp1251(c.journal_word) + "\n")) << added;
    } else {
      EXPECT_EQ(added, "");
    }
  }
}

// The command goes through even when its journal line cannot be written.
TEST_F(HmiSiteTest, CommandSurvivesAJournalThatCannotBeWritten) {
  AddUsers();
  // A file where the history folder should be: no day folder, no journal.
  fixture_.dir().Write("history", "not a folder");
  HmiCall("POST", "/control.php", "", "op", "op-pass", "Pump&1");
  EXPECT_EQ(Perem[1].Value.Get(), "1");
  HmiCall("POST", "/recontrol.php", "", "op", "op-pass", "Pump");
  EXPECT_EQ(Perem[1].Value.Get(), "0");
  // The failure goes into log_service.txt instead of interrupting the post.
  EXPECT_TRUE(Has(fixture_.dir().Read("log_service.txt"), "Ошибка записи журнала команды "_w));
}

TEST_F(HmiSiteTest, Acknowledgement) {
  AddUsers();
  // Importance 3 with the value 1 makes the pump an alarm once the table is built and scanned,
  // which leaves it unacknowledged.
  Perem[1].DiscreteImportance = 3;
  Perem[1].Value.Set("1");
  BuildAlarmTable();
  ScanAlarms();
  // viewer lacks the right to acknowledge. The rescan shows the flag is still set, so the refused
  // post changed nothing.
  HmiCall("POST", "/kvitir.php", "", "viewer", "view-pass");
  ScanAlarms();
  EXPECT_TRUE(AlarmsTekEntry(1).NotKvitir);
  HmiCall("POST", "/kvitir.php", "", "op", "op-pass");
  EXPECT_FALSE(AlarmsTekEntry(1).NotKvitir);
}

TEST_F(HmiSiteTest, SharedPagesAreUtf8) {
  const auto page = HmiCall("GET", "/alarm.php");
  EXPECT_EQ(page.status, kOk);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_TRUE(Has(page.text, "Текущие аварии"));
}

// The frame of the shared pages links only to what the HMI serves.
TEST_F(HmiSiteTest, SharedPagesLinkToPagesOfTheHmi) {
  for (const char* document : {"/alarm.php", "/cli.php", "/arch.php"}) {
    SCOPED_TRACE(document);
    const auto page = HmiCall("GET", document);
    EXPECT_TRUE(Has(page.text, "<link rel=\"stylesheet\" href=\"css/style.css\""));
    EXPECT_TRUE(Has(page.text, "<h1><a href=\"index.html\">"));
    // Each of these pages is expected as a menu item, and each page below is expected to be absent
    // from every frame.
    for (const char* served : {"arch.php", "cli.php", "help.html", "index-7.html"})
      EXPECT_TRUE(Has(page.text, std::string("<li><a href=\"") + served)) << served;
    for (const char* missing : {"titek.php", "tstek.php", "reg.php", "mb.php"})
      EXPECT_FALSE(Has(page.text, std::string("href=\"") + missing)) << missing;
  }
}

web::WebReply Post(const std::string& document, const std::string& body,
                   const std::string& origin = "", const std::string& referer = "") {
  web::WebRequest r;
  r.method = "POST";
  r.document = document;
  r.body = body;
  r.user = "op";
  r.password = "op-pass";
  r.host = "127.0.0.1:8080";
  r.origin = origin;
  r.referer = referer;
  return web::ServeRequest(&web::HmiHandleRequest, r);
}

// A form of another site carries the browser's credentials: no command is
// taken from it, nor any body that is not the name and value the scripts send.
TEST_F(HmiSiteTest, CommandsOnlyFromTheSiteItselfAndAsTheScriptsSendThem) {
  AddUsers();
  const struct {
    const char* what;
    const char* document;
    std::string body;
    std::string origin;
    std::string referer;
    int status;
    const char* value_after;
  } cases[] = {
      {"other origin", "/control.php", "Pump&1", "http://evil.example", "", 403, "0"},
      {"other referer", "/control.php", "Pump&1", "", "http://evil.example/x.html", 403, "0"},
      {"other port", "/recontrol.php", "Pump", "http://127.0.0.1:9090", "", 403, "0"},
      {"text/plain form", "/control.php", "Pump&1=\r\n", "", "", kOk, "0"},
      {"form with a line end", "/recontrol.php", "Pump\r\n", "", "", kOk, "0"},
      {"own origin", "/control.php", "Pump&1", "http://127.0.0.1:8080", "", kOk, "1"},
      {"own referer", "/control.php", "Pump&0", "", "http://127.0.0.1:8080/boiler.html", kOk, "0"},
      {"script without either", "/recontrol.php", "Pump", "", "", kOk, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = TodayJournal(fixture_.dir());
    EXPECT_EQ(Post(c.document, c.body, c.origin, c.referer).status, c.status);
    EXPECT_EQ(Perem[1].Value.Get(), c.value_after);
    // A refused request and an ignored form body must both leave the journal unchanged.
    if (c.status != kOk || std::string(c.what).find("form") != std::string::npos) {
      EXPECT_EQ(TodayJournal(fixture_.dir()), before);
    }
  }
  // The origin check also guards acknowledgement, not only the two control posts.
  EXPECT_EQ(Post("/kvitir.php", "", "http://evil.example").status, 403);
}

// The browser posts names in UTF-8; the project's names are Windows-1251. A
// body that is no UTF-8 is taken as it is.
TEST_F(HmiSiteTest, CyrillicNamesInUtf8AndInWindows1251) {
  // These are Perem[3] and Perem[4], after Pump and Temp from the fixture.
  AddHmiVariable("Уставка"_w, "5", cmDialog);
  AddHmiVariable("Клапан"_w, "0", cmDirect);
  // The plain literal is the UTF-8 form and is converted to match the project's name. The _w form
  // on the next post is not valid UTF-8, so it is matched byte for byte.
  EXPECT_EQ(Post("/control.php", "Уставка&7").status, kOk);
  EXPECT_EQ(Perem[3].Value.Get(), "7");
  EXPECT_EQ(Post("/control.php", "Уставка&8"_w).status, kOk);
  EXPECT_EQ(Perem[3].Value.Get(), "8");
  EXPECT_EQ(Post("/recontrol.php", "Клапан").status, kOk);
  EXPECT_EQ(Perem[4].Value.Get(), "1");
  EXPECT_EQ(Post("/recontrol.php", "Клапан"_w).status, kOk);
  EXPECT_EQ(Perem[4].Value.Get(), "0");
}

}  // namespace
