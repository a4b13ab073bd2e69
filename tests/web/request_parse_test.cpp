#include "web/engine/request_parse.h"
#include "web/hmi_text.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/globals.h"
#include "platform/cp1251.h"
#include "tests/support/temp_dir.h"
#include "web/engine/http_types.h"
#include "web/html_escape.h"

namespace {

using web::ParseBasicAuthorization;
using web::PercentDecode;

TEST(PercentDecode, Table) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"/main.gpr", "/main.gpr"}, {"/%2e%2e/cnf.ini", "/../cnf.ini"},
      {"/a%2Fb.cfg", "/a/b.cfg"}, {"/a%00b", std::string("/a\0b", 4)},
      {"/%zz%4", "/%zz%4"},       {"/100%", "/100%"},
      {"/a+b", "/a+b"},           {"/%D0%B0", "/\xD0\xB0"},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentDecode(c.in), c.out) << c.in;
}

TEST(SplitTarget, QueryExactlyAsSent) {
  std::string path, query;
  web::SplitTarget("/reg.php?p_year=2015&p_day=%205?x", path, query);
  EXPECT_EQ(path, "/reg.php");
  EXPECT_EQ(query, "p_year=2015&p_day=%205?x");
  web::SplitTarget("/", path, query);
  EXPECT_EQ(query, "");
}

TEST(BasicAuthorization, Table) {
  // "user:pa:ss" and ":secret"
  auto c = ParseBasicAuthorization("Basic dXNlcjpwYTpzcw==");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->user, "user");
  EXPECT_EQ(c->password, "pa:ss");
  c = ParseBasicAuthorization("basic OnNlY3JldA==");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->user, "");
  EXPECT_EQ(c->password, "secret");
  EXPECT_FALSE(ParseBasicAuthorization("Bearer OnNlY3JldA=="));
  EXPECT_FALSE(ParseBasicAuthorization("Basic OnNlY3JldA="));   // bad length
  EXPECT_FALSE(ParseBasicAuthorization("Basic c2VjcmV0"));      // no colon
  EXPECT_FALSE(ParseBasicAuthorization("Basic O=nNlY3JldA="));  // padding inside
  EXPECT_FALSE(ParseBasicAuthorization("Basic"));
}

TEST(HtmlEscape, MarkupAndNulNeverPassThrough) {
  EXPECT_EQ(web::HtmlEscape(std::string("<a href='x'>&\"\0", 15)),
            "&lt;a href=&#39;x&#39;&gt;&amp;&quot;?");
  EXPECT_EQ(web::HtmlEscape("\xC0\xE1\xE2 3.5"), "\xC0\xE1\xE2 3.5");
}

TEST(ServeRequest, FailureBecomes500WithItsMessage) {
  const auto reply = web::ServeRequest(
      [](const web::WebRequest&, web::WebReply&) { throw std::runtime_error("page broke"); }, {});
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.text, "page broke");
  EXPECT_EQ(reply.content_type, "text/plain");
}

TEST(QueryValue, Utf8WhereItIsUtf8AndWindows1251Otherwise) {
  const struct {
    std::string raw;
    std::string taken;
  } cases[] = {
      {"%D0%9C%D0%BE%D1%89%D0%BD%D0%BE%D1%81%D1%82%D1%8C", "Мощность"_w},  // a browser, curl
      {"%CC%EE%F9%ED%EE%F1%F2%FC", "Мощность"_w},  // Windows-1251, percent-encoded
      {"Мощность"_w, "Мощность"_w},                // Windows-1251 bytes as they are
      {"Мощность", "Мощность"_w},                  // UTF-8 bytes as they are
      {"Boiler%20Temp", "Boiler Temp"},
      {"A+B", "A+B"},  // a plus is a blank only in form data
      {"50%", "50%"},
      {"%E2%82%AC", "\x88"},  // the euro sign of both
      {"%F0%9F%94%A5", "?"},  // no room for it in Windows-1251
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(web::QueryValue(c.raw), c.taken);
  }
}

TEST(FromAnotherSite, Table) {
  const struct {
    const char* host;
    const char* origin;
    const char* referer;
    const char* fetch_site;
    bool foreign;
  } cases[] = {
      {"127.0.0.1:8080", "", "", "", false},  // a script names no site
      {"127.0.0.1:8080", "http://127.0.0.1:8080", "", "", false},
      {"127.0.0.1:8080", "", "http://127.0.0.1:8080/boiler.html?x=1", "", false},
      {"Site.Local", "http://site.local:80", "", "", false},
      {"site.local:80", "HTTP://SITE.LOCAL", "", "", false},
      {"[::1]:8080", "http://[::1]:8080", "", "", false},
      {"127.0.0.1:8080", "http://evil.example", "", "", true},
      {"127.0.0.1:8080", "", "http://evil.example/page.html", "", true},
      {"127.0.0.1:8080", "http://127.0.0.1:8081", "", "", true},
      {"127.0.0.1:8080", "https://127.0.0.1:8080", "", "", true},
      {"127.0.0.1:8080", "null", "", "", true},
      {"127.0.0.1:8080", "http://127.0.0.1:8080@evil.example", "", "", true},
      {"127.0.0.1", "http://127.0.0.1:8080", "", "", true},
      {"", "http://127.0.0.1:8080", "", "", true},
      // The Origin decides when both are there.
      {"127.0.0.1:8080", "http://evil.example", "http://127.0.0.1:8080/", "", true},
      {"127.0.0.1:8080", "http://127.0.0.1:8080", "http://evil.example/", "", false},
      // What the browser says of a request without Origin and Referer (an
      // image with referrerpolicy="no-referrer").
      {"127.0.0.1:8081", "", "", "cross-site", true},
      {"127.0.0.1:8081", "", "", "same-site", true},  // another port of this host
      {"127.0.0.1:8081", "", "", "same-origin", false},
      {"127.0.0.1:8081", "", "", "none", false},  // an address typed, a bookmark
      {"127.0.0.1:8081", "", "", "Cross-Site", true},
      {"127.0.0.1:8081", "", "", "same-origin, cross-site", true},
      // Each says no on its own.
      {"127.0.0.1:8081", "http://127.0.0.1:8081", "", "cross-site", true},
      {"127.0.0.1:8081", "http://evil.example", "", "same-origin", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " | " + c.origin + " | " + c.referer + " | " + c.fetch_site);
    EXPECT_EQ(web::FromAnotherSite(c.host, c.origin, c.referer, c.fetch_site), c.foreign);
  }
}

TEST(ServeRequest, RealmBecomes401WithNothingElse) {
  const auto reply = web::ServeRequest(
      [](const web::WebRequest&, web::WebReply& r) {
        r.text = "secret body";
        r.realm = "R ";
      },
      {});
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.realm, "R ");
  EXPECT_EQ(reply.text, "");
}

TEST(ServeRequest, MissingFileIs404) {
  const auto reply = web::ServeRequest(
      [](const web::WebRequest&, web::WebReply& r) { r.file_path = "/nonexistent/main.gpr"; }, {});
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.text, "");
}

// A failure's message is the client's to read, the folders the service
// keeps its files in cut from it.
TEST(ServeRequest, FailuresNameNoFolderOfTheService) {
  const testing_support::ProgramDirFixture program;
  const std::string folder = core::ProgramDir();
  const auto failed = web::ServeRequest(
      [&](const web::WebRequest&, web::WebReply&) {
        throw std::runtime_error("Cannot open file \"" + folder + "history/reg.txt\", " + folder);
      },
      {});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.text, "Cannot open file \"history/reg.txt\", ");
  const auto refused = web::ServeRequest(
      [](const web::WebRequest&, web::WebReply&) {
        throw web::BadRequest("No day in " + core::ConfigDir + "/history/");
      },
      {});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.text, "No day in history/\n");
}

}  // namespace
