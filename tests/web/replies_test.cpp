// Replies that say what happened, from both sites over real sockets: HEAD is
// answered as GET is, without the body; a method no site serves is 405 with
// Allow, one no site knows 501, never a 200 that did nothing; a missing file
// or download is 404 and no reply names a folder of the service; every reply
// carries Date; and the heads RFC 9112 refuses are refused.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/globals.h"
#include "core/perem.h"
#include "platform/files.h"
#include "tests/support/fake_clock.h"
#include "tests/support/loopback.h"
#include "tests/web/hmi_fixture.h"
#include "tests/web/raw_http.h"
#include "tests/web/web_fixture.h"
#include "web/engine/reply_writer.h"
#include "web/hmi_schemes.h"
#include "web/web.h"

using core::Perem;

// A namespace of its own: the test programs are built as one unit, where
// every file's unnamed namespace is one.
namespace replies_test {

using web_testing::Exchange;
using web_testing::RawReply;

constexpr char kSiteAuth[] = "Authorization: Basic YW55b25lOnNlY3JldA==\r\n";  // anyone:secret
constexpr char kHmiAuth[] = "Authorization: Basic b3A6cHc=\r\n";               // op:pw
constexpr char kAllow[] = "GET, HEAD, POST";
constexpr int kWaitS = 20;
// A Date is the time its reply was written: within this much of the test's
// clock, however slow the machine.
constexpr int64_t kDateSlackS = 30;

struct Reply {
  int status = 0;
  std::string reason;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string Header(const std::string& lower) const {
    const auto it = headers.find(lower);
    return it == headers.end() ? std::string() : it->second;
  }
};

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Sends `request` on one connection and reads until the server ends it: all
// that came back.
std::string Conversation(int port, const std::string& request) {
  const int fd = testing_support::ConnectToLoopback(port);
  if (fd < 0) return {};
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
    close(fd);
    return {};
  }
  std::string in;
  char buffer[16384];
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kWaitS);
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    in.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return in;
}

// The replies in what came back, in order. A reply to HEAD (the ones
// bodiless names, in order of the final replies) and an interim 1xx reply
// have no body; every other has the bytes its Content-Length says.
std::vector<Reply> Replies(std::string in, std::vector<bool> bodiless) {
  std::vector<Reply> replies;
  size_t finals = 0;
  while (!in.empty()) {
    const size_t head_end = in.find("\r\n\r\n");
    if (head_end == std::string::npos) break;
    Reply r;
    const std::string head = in.substr(0, head_end);
    in.erase(0, head_end + 4);
    size_t line_end = head.find("\r\n");
    const std::string status_line = head.substr(0, line_end);
    if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.1 ")) break;
    r.status = std::stoi(status_line.substr(9, 3));
    r.reason = status_line.substr(13);
    while (line_end != std::string::npos) {
      const size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string line = head.substr(start, line_end - start);
      const size_t colon = line.find(": ");
      if (colon != std::string::npos)
        r.headers[Lower(line.substr(0, colon))] = line.substr(colon + 2);
    }
    const bool interim = r.status < 200;
    const bool no_body = interim || (finals < bodiless.size() && bodiless[finals]);
    if (!interim) ++finals;
    if (!no_body && !r.Header("content-length").empty()) {
      const size_t length = std::stoul(r.Header("content-length"));
      r.body = in.substr(0, length);
      in.erase(0, length);
    }
    replies.push_back(std::move(r));
  }
  return replies;
}

// A Date of RFC 9110 5.6.7, IMF-fixdate, close to now.
void ExpectDateNow(const std::string& date) {
  SCOPED_TRACE("Date: " + date);
  ASSERT_EQ(date.size(), 29u);
  EXPECT_TRUE(date.ends_with(" GMT"));
  std::tm fields{};
  const char* end = strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &fields);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(*end, '\0');
  const int64_t sent = timegm(&fields);
  const int64_t now = std::time(nullptr);
  EXPECT_LE(sent, now);
  EXPECT_GT(sent, now - kDateSlackS);
  // Written as it is read: the weekday and the two-digit day agree.
  EXPECT_EQ(web::HttpDate(sent), date);
}

// HEAD of a document and GET of it, each on a connection of its own: the
// HEAD's reply must be the GET's without its body, the connection ending
// right after its head.
void ExpectHeadAsGet(int port, const std::string& target, const std::string& auth, int status) {
  SCOPED_TRACE(target);
  const std::string rest =
      " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "Connection: close\r\n\r\n";
  const std::string head_bytes = Conversation(port, "HEAD" + rest);
  EXPECT_TRUE(head_bytes.ends_with("\r\n\r\n"));
  EXPECT_EQ(head_bytes.find("\r\n\r\n"), head_bytes.size() - 4);
  const std::vector<Reply> head = Replies(head_bytes, {true});
  const std::vector<Reply> get = Replies(Conversation(port, "GET" + rest), {false});
  ASSERT_EQ(head.size(), 1u);
  ASSERT_EQ(get.size(), 1u);
  EXPECT_EQ(head[0].status, status);
  EXPECT_EQ(get[0].status, status);
  EXPECT_EQ(head[0].Header("content-length"), std::to_string(get[0].body.size()));
  for (const auto& [name, value] : get[0].headers)
    if (name != "date") {
      EXPECT_EQ(head[0].Header(name), value) << name;
    }
  EXPECT_EQ(head[0].headers.size(), get[0].headers.size());
  ExpectDateNow(head[0].Header("date"));
}

// Each request on a connection of its own, all at once: a reply that keeps
// its connection is known so only after a while without its end.
template <typename Case>
std::vector<RawReply> ExchangeAll(int port, const std::vector<Case>& cases) {
  std::vector<RawReply> replies(cases.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < cases.size(); ++i)
    threads.emplace_back([&, i] { replies[i] = Exchange(port, cases[i].request); });
  for (auto& t : threads) t.join();
  return replies;
}

struct MethodCase {
  std::string name;
  std::string request;
  int status;
  bool closes;
};

// every_reply_closes: the server ends each connection after its reply.
void ExpectMethods(int port, const std::vector<MethodCase>& cases, bool every_reply_closes) {
  const std::vector<RawReply> replies = ExchangeAll(port, cases);
  for (size_t i = 0; i < cases.size(); ++i) {
    const MethodCase& c = cases[i];
    const RawReply& r = replies[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("allow"), c.status == 405 ? kAllow : "");
    EXPECT_EQ(r.closed, c.closes || every_reply_closes);
    EXPECT_EQ(r.body, "");
    ExpectDateNow(r.Header("date"));
  }
}

// The methods no site serves or knows, as a hostile client sends them with a
// body and the credentials: never a 200.
std::vector<MethodCase> MethodCases(const std::string& target, const std::string& auth) {
  const std::string line = " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth;
  const std::string body = "Content-Length: 6\r\n\r\nPump&1";
  return {
      {"DELETE", "DELETE" + line + "\r\n", 405, false},
      {"DELETE with a body", "DELETE" + line + body, 405, true},
      {"PUT", "PUT" + line + body, 405, true},
      {"PATCH", "PATCH" + line + body, 405, true},
      {"OPTIONS", "OPTIONS" + line + "\r\n", 405, false},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405, false},
      {"PRI", "PRI" + line + body, 501, true},
      {"PRI of HTTP/2", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 501, true},
      {"CONNECT", "CONNECT 127.0.0.1:80 HTTP/1.1\r\nHost: 127.0.0.1:80\r\n\r\n", 501, true},
      {"TRACE", "TRACE" + line + "\r\n", 501, true},
      {"get", "get" + line + "\r\n", 501, true},
  };
}

class SiteReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    png_.assign(1000, '\0');
    for (size_t i = 0; i < png_.size(); ++i) png_[i] = static_cast<char>(i * 7);
    site_.WriteSiteFile("img/a.png", png_);
    site_.dir().Write("main.gpr", web_testing::GoodProject());
    port_ = running_.Start();
    ASSERT_GT(port_, 0);
  }
  web_testing::SiteFixture site_;
  testing_support::FakeClock clock_{{2016, 3, 7, 12, 0, 0, 0}};
  web_testing::RunningSite running_;
  std::string png_;
  int port_ = 0;
};

TEST_F(SiteReplies, HeadIsAnsweredAsGetWithoutTheBody) {
  ExpectHeadAsGet(port_, "/reg.php", "", 200);
  ExpectHeadAsGet(port_, "/img/a.png", "", 200);
  ExpectHeadAsGet(port_, "/main.gpr", kSiteAuth, 200);
  ExpectHeadAsGet(port_, "/img/none.png", "", 404);
  ExpectHeadAsGet(port_, "/main.gpr.bak", kSiteAuth, 404);
  ExpectHeadAsGet(port_, "/main.gpr", "", 401);
}

// DELETE of the project with the site password answered 200 once, and did
// nothing; so did PUT of a file.
TEST_F(SiteReplies, MethodsNoSiteServesChangeNothing) {
  ExpectMethods(port_, MethodCases("/main.gpr", kSiteAuth), false);
  ExpectMethods(port_, MethodCases("/x.ini", kSiteAuth), false);
  EXPECT_EQ(site_.dir().Read("main.gpr"), web_testing::GoodProject());
  EXPECT_FALSE(platform::FileExists(site_.Path("x.ini")));
  // Allow names what the site serves.
  std::vector<MethodCase> allowed;
  for (const std::string method : {"GET", "HEAD", "POST"})
    allowed.push_back({method,
                       method + " /img/a.png HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                           "Connection: close\r\nContent-Length: 0\r\n\r\n",
                       0, false});
  const std::vector<RawReply> replies = ExchangeAll(port_, allowed);
  for (size_t i = 0; i < allowed.size(); ++i) {
    SCOPED_TRACE(allowed[i].name);
    EXPECT_NE(replies[i].status, 405);
    EXPECT_NE(replies[i].status, 501);
    EXPECT_NE(replies[i].status, 0);
  }
}

// A download before any upload of its name is not found, and no reply names
// the folder the service keeps its files in.
TEST_F(SiteReplies, MissingDownloadIsNotFound) {
  const std::string folder = core::ProgramDir();
  const std::string bak = "GET /main.gpr.bak HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                          std::string(kSiteAuth) + "Connection: close\r\n\r\n";
  const std::string missing = Conversation(port_, bak);
  EXPECT_TRUE(missing.starts_with("HTTP/1.1 404 Not Found\r\n")) << missing;
  EXPECT_EQ(missing.find(folder), std::string::npos) << missing;
  const auto none = Replies(missing, {false});
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].body, "");
  EXPECT_TRUE(Conversation(port_, "GET /Modbus.cfg HTTP/1.1\r\nHost: x\r\n" +
                                      std::string(kSiteAuth) + "Connection: close\r\n\r\n")
                  .starts_with("HTTP/1.1 404 "));
  // The upload keeps the file it replaces: now there is one to send.
  const std::string project = web_testing::GoodProject(3);
  const RawReply upload =
      Exchange(port_, "POST /main.gpr HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(kSiteAuth) +
                          "Connection: close\r\nContent-Length: " + std::to_string(project.size()) +
                          "\r\n\r\n" + project);
  ASSERT_EQ(upload.status, 200);
  const auto kept = Replies(Conversation(port_, bak), {false});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].status, 200);
  EXPECT_EQ(kept[0].body, web_testing::GoodProject());
}

struct HeadCase {
  std::string name;
  std::string request;
  int status;
  bool closes;
  std::string content_range = "";
};

std::string Fields(int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) lines += "X-" + std::to_string(i) + ": v\r\n";
  return lines;
}

std::string Get(const std::string& target, const std::string& fields = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "\r\n";
}

// The heads of RFC 9112 that were served once.
TEST_F(SiteReplies, HeadsHeldToTheRules) {
  const std::vector<HeadCase> cases = {
      {"chunks from HTTP/1.0",
       "POST /x.ini HTTP/1.0\r\n" + std::string(kSiteAuth) +
           "Transfer-Encoding: chunked\r\n\r\n3\r\nnew\r\n0\r\n\r\n",
       400, true},
      {"close among the Connection options", Get("/img/a.png", "Connection: keep-alive, close\r\n"),
       200, true},
      {"close in capitals", Get("/img/a.png", "Connection: CLOSE\r\n"), 200, true},
      {"keep-alive alone", Get("/img/a.png", "Connection: keep-alive\r\n"), 200, false},
      {"a range unit in capitals", Get("/img/a.png", "Range: Bytes=0-1\r\n"), 206, false,
       "bytes 0-1/1000"},
      {"a target without its /", Get("img/a.png"), 400, true},
      {"a target of another scheme", Get("ftp://127.0.0.1/img/a.png"), 400, true},
      {"* of GET", Get("*"), 400, true},
      {"a byte 0x01 in a target", Get("/img/a\x01.png"), 400, true},
      {"a NUL in a target", Get(std::string("/img/a\0.png", 11)), 400, true},
      {"DEL in a target", Get("/img/a\x7f.png"), 400, true},
      {"an absolute target", Get("http://127.0.0.1/img/a.png"), 200, false},
      {"100 fields", Get("/img/a.png", Fields(99)), 200, false},
      {"101 fields", Get("/img/a.png", Fields(100)), 431, true},
  };
  const std::vector<RawReply> replies = ExchangeAll(port_, cases);
  for (size_t i = 0; i < cases.size(); ++i) {
    const HeadCase& c = cases[i];
    const RawReply& r = replies[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.closed, c.closes);
    EXPECT_EQ(r.Header("connection"), c.closes ? "close" : "");
    EXPECT_EQ(r.Header("content-range"), c.content_range);
    ExpectDateNow(r.Header("date"));
  }
  EXPECT_FALSE(platform::FileExists(site_.Path("x.ini")));
  const auto fields = Replies(
      Conversation(port_, Get("/img/a.png", Fields(100) + "Connection: close\r\n")), {false});
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0].reason, "Request Header Fields Too Large");
}

// 100 Continue goes to an HTTP/1.1 request whose body the site reads, only.
TEST_F(SiteReplies, ContinueOnlyForABodyOfHttp11) {
  const struct {
    std::string name;
    std::string request;
    int continues;
  } cases[] = {
      {"an upload of HTTP/1.1",
       "POST /x.ini HTTP/1.1\r\nHost: x\r\n" + std::string(kSiteAuth) +
           "Expect: 100-continue\r\nConnection: close\r\nContent-Length: 3\r\n\r\nnew",
       1},
      {"an upload of HTTP/1.0",
       "POST /x.ini HTTP/1.0\r\n" + std::string(kSiteAuth) +
           "Expect: 100-continue\r\nContent-Length: 3\r\n\r\nnew",
       0},
      {"a GET without a body", Get("/img/a.png", "Expect: 100-continue\r\nConnection: close\r\n"),
       0},
      {"a GET with a body (never read)",
       "GET /img/a.png HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto replies = Replies(Conversation(port_, c.request), {false});
    ASSERT_EQ(replies.size(), static_cast<size_t>(c.continues) + 1);
    if (c.continues) {
      EXPECT_EQ(replies.front().status, 100);
    }
    EXPECT_EQ(replies.back().status, 200);
  }
}

class HmiReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    pump_ = web_testing::AddHmiVariable("Pump", "0", core::cmDirect);
    web_testing::AddScheme("boiler", "Boiler", {"<svg>", "<text>{{val.Pump}}</text>", "</svg>"});
    web::PrepareSchemes();
    web_testing::AddUser({"op", "pw", true, true, {}, ""});
    fixture_.WriteSiteFile("js/a.js", std::string(1000, 's'));
    port_ = fixture_.StartHmi();
    ASSERT_GT(port_, 0);
  }
  web_testing::HmiFixture fixture_;
  int pump_ = 0;
  int port_ = 0;
};

TEST_F(HmiReplies, HeadIsAnsweredAsGetWithoutTheBody) {
  ExpectHeadAsGet(port_, "/", kHmiAuth, 200);
  ExpectHeadAsGet(port_, "/js/a.js", kHmiAuth, 200);
  ExpectHeadAsGet(port_, "/js/none.js", kHmiAuth, 404);
  ExpectHeadAsGet(port_, "/none.html", kHmiAuth, 404);
  ExpectHeadAsGet(port_, "/", "", 401);
}

TEST_F(HmiReplies, MethodsNoSiteServesChangeNothing) {
  ExpectMethods(port_, MethodCases("/control.php", kHmiAuth), true);
  EXPECT_EQ(Perem[static_cast<size_t>(pump_)].Value.Get(), "0");
}

TEST(ReplyDate, IsTheImfFixdateOfItsSecond) {
  EXPECT_EQ(web::HttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(web::HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(web::HttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(web::HttpDate(4102444799), "Thu, 31 Dec 2099 23:59:59 GMT");
}

}  // namespace replies_test
