// The configuration site against hostile requests over real sockets: ranges,
// bodies before credentials, forms, slow and stalled bodies, oversized
// heads. Every reply refuses framing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/globals.h"
#include "tests/support/fake_clock.h"
#include "tests/support/loopback.h"
#include "tests/web/raw_http.h"
#include "tests/web/web_fixture.h"
#include "web/connection_caps.h"
#include "web/web.h"

namespace {

using web_testing::Exchange;
using web_testing::ManyRanges;
using web_testing::RawReply;
using web_testing::SiteFixture;

constexpr char kAuth[] = "Authorization: Basic YW55b25lOnNlY3JldA==\r\n";   // anyone:secret
constexpr char kWrongAuth[] = "Authorization: Basic YW55b25lOndyb25n\r\n";  // anyone:wrong
// An answer that comes before the read time-out (5 s) could have run out.
constexpr double kAtOnceS = 4.0;

std::string ManyHeaderLines(int lines, size_t each) {
  std::string h;
  for (int i = 0; i < lines; ++i)
    h += "X-" + std::to_string(i) + ": " + std::string(each, 'h') + "\r\n";
  return h;
}

std::string GetText(const std::string& target, const std::string& headers = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

std::string PostText(const std::string& target, const std::string& headers, const std::string& body,
                     size_t announced = std::string::npos) {
  const size_t length = announced == std::string::npos ? body.size() : announced;
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n" + body;
}

// An upload of the site password's holder, in the chunks given.
std::string Chunked(const std::string& target, const std::string& chunks) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kAuth +
         "Transfer-Encoding: chunked\r\n\r\n" + chunks;
}

std::string CurlForm(const std::string& file) {
  const std::string b = "------------------------d74496d66958873e";
  return "--" + b +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"main.gpr\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n" +
         file + "\r\n--" + b + "--\r\n";
}
constexpr char kCurlType[] =
    "Content-Type: multipart/form-data; boundary=------------------------d74496d66958873e\r\n";

std::string BrowserForm(const std::string& file) {
  const std::string b = "----WebKitFormBoundaryu7oxE5Qb3dKyA9Jx";
  return "--" + b + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nnew\r\n--" + b +
         "\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"main.gpr\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n" +
         file + "\r\n--" + b + "--\r\n";
}
constexpr char kBrowserType[] =
    "Content-Type: multipart/form-data; boundary=----WebKitFormBoundaryu7oxE5Qb3dKyA9Jx\r\n";

void ExpectNoFraming(const RawReply& r) {
  EXPECT_EQ(r.Header("x-frame-options"), "DENY");
  EXPECT_EQ(r.Header("content-security-policy"), "frame-ancestors 'none'");
  EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
  EXPECT_EQ(r.Header("exception_what"), "");
}

class SiteHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = running_.Start();
    ASSERT_GT(port_, 0);
  }
  SiteFixture site_;
  testing_support::FakeClock clock_{{2016, 3, 7, 12, 0, 0, 0}};
  web_testing::RunningSite running_;
  int port_ = 0;
};

struct HostileCase {
  std::string name;
  std::string request;
  int status;
  bool closes;                // the reply ends the connection, at once
  std::string content_range;  // "" none
  std::string body;           // "*": not compared
  std::string stored;         // main.gpr afterwards, or x.ini for the uploads that succeed
};

TEST_F(SiteHostile, TableOfHostileRequests) {
  std::string png(1000, '\0');
  for (size_t i = 0; i < png.size(); ++i) png[i] = static_cast<char>(i * 7);
  site_.WriteSiteFile("img/a.png", png);
  const std::string page = Exchange(port_, GetText("/reg.php")).body;
  ASSERT_FALSE(page.empty());
  const std::string file = std::string("; project\r\n--x\r\n\0\xff", 17);
  const std::string big(64 * 1024, 'b');
  const std::string largest(4 * 1024 * 1024, 'f');
  const HostileCase cases[] = {
      {"2700 overlapping ranges of a page",
       GetText("/reg.php", "Range: " + ManyRanges(2700) + "\r\n"), 200, false, "", page, "old"},
      {"one range of a page", GetText("/reg.php", "Range: bytes=0-9\r\n"), 200, false, "", page,
       "old"},
      {"one range of a file", GetText("/img/a.png", "Range: bytes=0-9\r\n"), 206, false,
       "bytes 0-9/1000", png.substr(0, 10), "old"},
      {"the last bytes of a file", GetText("/img/a.png", "Range: bytes=-10\r\n"), 206, false,
       "bytes 990-999/1000", png.substr(990), "old"},
      {"two ranges of a file", GetText("/img/a.png", "Range: bytes=0-1,5-6\r\n"), 200, false, "",
       png, "old"},
      {"2700 ranges of a file", GetText("/img/a.png", "Range: " + ManyRanges(2700) + "\r\n"), 200,
       false, "", png, "old"},
      {"a range past the end", GetText("/img/a.png", "Range: bytes=5000-\r\n"), 200, false, "", png,
       "old"},
      // A Range that cannot be read is refused whole: an empty 416, never
      // more than the document.
      {"a range that cannot be read", GetText("/img/a.png", "Range: bytes=5-1\r\n"), 416, false, "",
       "", "old"},
      {"a range with If-Range", GetText("/img/a.png", "Range: bytes=0-9\r\nIf-Range: x\r\n"), 200,
       false, "", png, "old"},
      {"a range of a configuration file",
       GetText("/main.gpr", std::string(kAuth) + "Range: bytes=1-2\r\n"), 206, false, "bytes 1-2/3",
       "ld", "old"},
      {"4 MiB without credentials", PostText("/main.gpr", "", big, 4 * 1024 * 1024), 401, true, "",
       "*", "old"},
      {"4 MiB with a wrong password", PostText("/main.gpr", kWrongAuth, big, 4 * 1024 * 1024), 401,
       true, "", "*", "old"},
      {"expecting 100-continue without credentials",
       PostText("/main.gpr", "Expect: 100-continue\r\n", "", 4 * 1024 * 1024), 401, true, "", "*",
       "old"},
      {"a form of another site",
       PostText("/main.gpr", std::string(kAuth) + "Origin: http://evil\r\n", big, 4 * 1024 * 1024),
       403, true, "", "*", "old"},
      {"a name that is not uploadable", PostText("/a.txt", kAuth, big, 4 * 1024 * 1024), 403, true,
       "", "*", "old"},
      {"a body over the upload limit", PostText("/main.gpr", kAuth, big, 5 * 1024 * 1024), 413,
       true, "", "*", "old"},
      {"a length that is no number",
       "POST /main.gpr HTTP/1.1\r\nHost: x\r\n" + std::string(kAuth) +
           "Content-Length: 12abc\r\n\r\nnew",
       400, true, "", "*", "old"},
      {"a length and chunks",
       "POST /main.gpr HTTP/1.1\r\nHost: x\r\n" + std::string(kAuth) +
           "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nnew\r\n0\r\n\r\n",
       400, true, "", "*", "old"},
      {"a raw upload", PostText("/x.ini", kAuth, file), 200, false, "", "", file},
      {"a form as curl -F sends it",
       PostText("/x.ini", std::string(kAuth) + kCurlType, CurlForm(file)), 200, false, "", "",
       file},
      {"a form as a browser sends it",
       PostText("/x.ini", std::string(kAuth) + kBrowserType, BrowserForm(file)), 200, false, "", "",
       file},
      {"a project the reader refuses, sent as a form",
       PostText("/main.gpr", std::string(kAuth) + kCurlType, CurlForm(file)), 400, true, "", "*",
       "old"},
      {"a form without a boundary",
       PostText("/main.gpr", std::string(kAuth) + "Content-Type: multipart/form-data\r\n", "5byte"),
       400, true, "", "The form has no boundary\n", "old"},
      {"a form cut short",
       PostText("/main.gpr", std::string(kAuth) + kCurlType,
                CurlForm(file).substr(0, CurlForm(file).size() - 8)),
       400, true, "", "The form is cut short\n", "old"},
      {"a 100 KB URL", GetText("/" + std::string(100 * 1024, 'u')), 414, true, "", "", "old"},
      {"a 20 KB URL", GetText("/" + std::string(20 * 1024, 'u')), 414, true, "", "", "old"},
      {"a 100 KB header line", GetText("/", "X-A: " + std::string(100 * 1024, 'h') + "\r\n"), 400,
       true, "", "*", "old"},
      {"100 KB of header lines", GetText("/", ManyHeaderLines(25, 4096)), 400, true, "", "*",
       "old"},
      {"a malformed request line", "GARBAGE\r\n\r\n", 400, true, "", "*", "old"},
      {"a chunked upload", Chunked("/x.ini", "3\r\nnew\r\n0\r\n\r\n"), 200, false, "", "", "new"},
      {"a form whose file is the largest a file may be",
       PostText("/x.ini", std::string(kAuth) + kCurlType, CurlForm(largest)), 200, false, "", "",
       largest},
      {"a form whose file is a byte over",
       PostText("/x.ini", std::string(kAuth) + kCurlType, CurlForm(largest + "x")), 413, true, "",
       "", "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site_.dir().Write("main.gpr", "old");
    site_.dir().Write("x.ini", "old");
    const RawReply r = Exchange(port_, c.request);
    ASSERT_EQ(r.status, c.status);
    ExpectNoFraming(r);
    EXPECT_EQ(r.Header("content-range"), c.content_range);
    if (c.body != "*") {
      EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(r.closed, c.closes);
    if (c.closes) {
      EXPECT_EQ(r.Header("connection"), "close");
      EXPECT_EQ(r.Header("keep-alive"), "");
      // Error replies came only after the read time-out once; a refusal of
      // a large body is timed by how fast the client sends it (its memory
      // is what shows that nothing of it was kept).
      if (c.status != 401 && c.status != 403) {
        EXPECT_LT(r.seconds, kAtOnceS);
      }
    }
    const bool stores = c.status == 200 && c.request.starts_with("POST");
    EXPECT_EQ(site_.dir().Read(stores ? "x.ini" : "main.gpr"), c.stored);
    if (!stores) {
      EXPECT_EQ(site_.dir().Read("x.ini"), "old");
    }
  }
}

// Framing that RFC 9112 asks a server to refuse, read otherwise by a proxy
// in front or by a lenient reader: 400 (413 for a length no body can have),
// at once, the connection closed, nothing stored; a request that would come
// after it is never answered. Methods the site does not serve and bodies
// in a coding are refused from the head, before any byte of the body.
TEST_F(SiteHostile, FramingAndCodingsTheSiteDoesNotTake) {
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const std::string after = "GET /mb.php HTTP/1.1\r\nHost: x\r\n\r\n";
  const Case cases[] = {
      {"chunk data longer than its size", Chunked("/x.ini", "3\r\nabcdefXX\r\n0\r\n\r\n") + after,
       400},
      {"chunk data not ended by CR LF", Chunked("/x.ini", "3\r\nabcXX0\r\n\r\n"), 400},
      {"a chunk size written 0x3", Chunked("/x.ini", "0x3\r\nabc\r\n0\r\n\r\n"), 400},
      {"a chunk size written +3", Chunked("/x.ini", " +3\r\nabc\r\n0\r\n\r\n"), 400},
      {"a chunk size line ended by LF alone", Chunked("/x.ini", "3\nabc\r\n0\r\n\r\n"), 400},
      {"trailer fields after the last chunk", Chunked("/x.ini", "3\r\nabc\r\n0\r\nX: y\r\n\r\n"),
       400},
      {"two different lengths",
       "POST /x.ini HTTP/1.1\r\nHost: x\r\n" + std::string(kAuth) +
           "Content-Length: 3\r\nContent-Length: 20\r\n\r\nabc" + after,
       400},
      {"a length in a list",
       "POST /x.ini HTTP/1.1\r\nHost: x\r\n" + std::string(kAuth) +
           "Content-Length: 3, 3\r\n\r\nabc",
       400},
      {"a blank before the colon",
       "POST /x.ini HTTP/1.1\r\nHost: x\r\n" + std::string(kAuth) +
           "Transfer-Encoding : chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       400},
      {"a folded header line",
       "POST /x.ini HTTP/1.1\r\nHost: x\r\n" + std::string(kAuth) +
           "X-A: a\r\n Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc",
       400},
      {"a header line ended by LF alone",
       "POST /x.ini HTTP/1.1\r\nHost: x\r\n" + std::string(kAuth) +
           "Transfer-Encoding: chunked\nContent-Length: 3\r\n\r\nabc",
       400},
      {"a head whose every line ends in LF alone", "GET /mb.php HTTP/1.1\nHost: x\n\n", 400},
      {"a head ended by LF alone after CR LF lines", "GET /mb.php HTTP/1.1\r\nHost: x\r\n\n", 400},
      {"a request line ended by LF alone", "GET /mb.php HTTP/1.1\nHost: x\r\n\r\n", 400},
      // Answered at once, not when the head's time has run out.
      {"a request line ended by LF alone, the head never ended", "GET /mb.php HTTP/1.1\nHost: x",
       400},
      {"chunked, then identity",
       "POST /x.ini HTTP/1.1\r\nHost: x\r\n" + std::string(kAuth) +
           "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       400},
      {"chunked and identity in one list",
       "POST /x.ini HTTP/1.1\r\nHost: x\r\n" + std::string(kAuth) +
           "Transfer-Encoding: identity, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       400},
      {"a length of 2^64-1, no body sent",
       "POST /x.ini HTTP/1.1\r\nHost: x\r\n" + std::string(kAuth) +
           "Content-Length: 18446744073709551615\r\n\r\n",
       413},
      {"a length beyond any number",
       "POST /x.ini HTTP/1.1\r\nHost: x\r\n" + std::string(kAuth) +
           "Content-Length: 99999999999999999999999999\r\n\r\n",
       413},
      {"PRI with a gzip body, no credentials",
       "PRI / HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\nTransfer-Encoding: "
       "chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n",
       501},
      {"PRI with a length", "PRI / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 501},
      {"TRACE", "TRACE / HTTP/1.1\r\nHost: x\r\n\r\n", 501},
      {"CONNECT", "CONNECT x:80 HTTP/1.1\r\nHost: x\r\n\r\n", 501},
      {"a served method in lower case", "get /mb.php HTTP/1.1\r\nHost: x\r\n\r\n", 501},
      {"an upload's method in lower case",
       "post /x.ini HTTP/1.1\r\nHost: x\r\n" + std::string(kAuth) + "Content-Length: 3\r\n\r\nabc",
       501},
      {"an HTTP/1.1 upload without a Host",
       "POST /x.ini HTTP/1.1\r\n" + std::string(kAuth) + "Content-Length: 3\r\n\r\nabc", 400},
      {"two Hosts",
       "POST /x.ini HTTP/1.1\r\nHost: x\r\nHost: y\r\n" + std::string(kAuth) +
           "Content-Length: 3\r\n\r\nabc",
       400},
      {"a NUL in a value",
       "POST /x.ini HTTP/1.1\r\nHost: x\r\n" + std::string(kAuth) + "X-A: a" +
           std::string(1, '\0') + "b\r\nContent-Length: 3\r\n\r\nabc",
       400},
      {"an escape byte in a value",
       "POST /x.ini HTTP/1.1\r\nHost: x\r\n" + std::string(kAuth) +
           "X-A: a\x1b[0m\r\nContent-Length: 3\r\n\r\nabc",
       400},
      {"an upload in gzip",
       "POST /x.ini HTTP/1.1\r\nHost: x\r\n" + std::string(kAuth) +
           "Content-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
       415},
      {"an upload in brotli, chunked",
       "POST /x.ini HTTP/1.1\r\nHost: x\r\n" + std::string(kAuth) +
           "Content-Encoding: br\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       415},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site_.dir().Write("x.ini", "old");
    const RawReply r = Exchange(port_, c.request);
    EXPECT_EQ(r.status, c.status);
    ExpectNoFraming(r);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.Header("connection"), "close");
    EXPECT_LT(r.seconds, kAtOnceS);
    EXPECT_EQ(site_.dir().Read("x.ini"), "old");
  }
  // The site still serves, and the bodies it refused left nothing behind;
  // HTTP/1.0 needs no Host, and a tab is a blank like any other.
  EXPECT_EQ(Exchange(port_, GetText("/reg.php")).status, 200);
  EXPECT_EQ(Exchange(port_, "GET /reg.php HTTP/1.0\r\n\r\n").status, 200);
  EXPECT_EQ(Exchange(port_, GetText("/reg.php", "X-A: a\tb\r\n")).status, 200);
}

int ConnectRaw(int port) {
  const int fd = testing_support::ConnectToLoopback(port);
  EXPECT_GE(fd, 0);
  return fd;
}

bool SendEverything(int fd, std::string_view bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string ReadUntilClose(int fd, int wait_ms) {
  std::string in;
  char buffer[4096];
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, wait_ms) > 0) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    in.append(buffer, static_cast<size_t>(n));
  }
  return in;
}

// A slow link (20 kB/s) uploads a file of 300,000 bytes, which takes
// longer than the time a request's head has. (A project of that size would
// be read by the project reader after it arrived; how it arrives is the
// same for every file.)
TEST_F(SiteHostile, SlowLinkUploadsALargeFile) {
  std::string project(300'000, 'p');
  for (size_t i = 0; i < project.size(); i += 100) project[i] = '\n';
  const int fd = ConnectRaw(port_);
  ASSERT_TRUE(SendEverything(fd, PostText("/big.ini", kAuth, "", project.size())));
  constexpr size_t kPiece = 2000;  // every 100 ms: 20 kB/s
  const auto t0 = std::chrono::steady_clock::now();
  for (size_t done = 0; done < project.size(); done += kPiece) {
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(100 * (done / kPiece)));
    ASSERT_TRUE(SendEverything(fd, std::string_view(project).substr(done, kPiece))) << done;
  }
  const std::string reply = ReadUntilClose(fd, 10000);
  close(fd);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply.substr(0, 200);
  EXPECT_EQ(site_.dir().Read("big.ini"), project);
}

// A body that stops coming ends within the read time-out; nothing is stored.
TEST_F(SiteHostile, StalledBodyEnds) {
  site_.dir().Write("main.gpr", "old");
  const int fd = ConnectRaw(port_);
  ASSERT_TRUE(SendEverything(fd, PostText("/main.gpr", kAuth, std::string(1000, 'x'), 300'000)));
  const auto t0 = std::chrono::steady_clock::now();
  ReadUntilClose(fd, 30000);  // until the server closes
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  close(fd);
  EXPECT_LT(s, 5.0 + 8.0);  // read time-out plus a noisy margin
  EXPECT_EQ(site_.dir().Read("main.gpr"), "old");
}

// Wrong site passwords from one address, pipelined as a guesser sends
// them on the download: a few are looked at, then the
// address is refused (429) for a while; the right password from another
// address is served at once, and the log names the address once.
TEST_F(SiteHostile, GuessedPasswordsAreSlowedPerAddress) {
  constexpr int kGuesses = 50;
  site_.dir().Write("main.gpr", "old");
  std::string pipelined;
  for (int i = 0; i < kGuesses; ++i) pipelined += GetText("/main.gpr", kWrongAuth);
  const int fd = ConnectRaw(port_);
  ASSERT_TRUE(SendEverything(fd, pipelined));
  const std::string replies = ReadUntilClose(fd, 20000);
  close(fd);
  size_t looked_at = 0;
  for (size_t at = replies.find("HTTP/1.1 401"); at != std::string::npos;
       at = replies.find("HTTP/1.1 401", at + 1))
    ++looked_at;
  EXPECT_EQ(looked_at, 5u) << replies.substr(0, 2000);
  // The pipeline ends with the first refusal.
  EXPECT_NE(replies.find("HTTP/1.1 429"), std::string::npos);
  EXPECT_EQ(
      Exchange(port_, GetText("/main.gpr", std::string(kAuth) + "Connection: close\r\n")).status,
      429);
  const RawReply other = web_testing::ExchangeFrom(
      "127.0.0.2", port_, GetText("/main.gpr", std::string(kAuth) + "Connection: close\r\n"));
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body, "old");
  EXPECT_EQ(site_.dir().Read("main.gpr"), "old");
  const std::string log = site_.dir().Read("log_service.txt");
  EXPECT_NE(log.find("127.0.0.1: 1\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("127.0.0.1", log.find("127.0.0.1") + 1), std::string::npos) << log;
}

// Refusals that end their connection (a method the site does not serve,
// credentials from an address held back), 200 at once from peers that never
// close: each is answered and its connection closed without holding a
// worker, and a GET with credentials from another address is answered at
// once beside them.
TEST_F(SiteHostile, RefusalsHoldNoWorker) {
  const web_testing::HeldRefusal cases[] = {
      {"TRACE", 0, "TRACE / HTTP/1.1\r\nHost: x\r\n\r\n", 501},
      {"credentials from an address held back", 6, GetText("/main.gpr", kAuth), 429},
  };
  site_.dir().Write("main.gpr", "old");
  const std::string wrong = GetText("/main.gpr", kWrongAuth + std::string("Connection: close\r\n"));
  const std::string right = GetText("/main.gpr", std::string(kAuth) + "Connection: close\r\n");
  web_testing::ExpectRefusalsHoldNoWorker(port_, web::CurrentConnectionCaps().site, cases, wrong,
                                          right);
}

// Strangers who send their heads a byte at a time, on kept-alive
// connections and on fresh ones, more of them than the site has threads,
// and password holders whose uploads crawl: a plain GET beside them is
// answered within 3 s, every time.
TEST_F(SiteHostile, SlowHeadsAndCrawlingUploadsLeaveAThreadForAGet) {
  constexpr int kKeptAlive = 8;
  constexpr int kTricklers = 12;
  constexpr int kUploads = 8;
  constexpr auto kByteEvery = std::chrono::milliseconds(100);
  constexpr double kAnswerWithinS = 3.0;
  // A GET alone is answered first: what delays one below is the slow peers.
  ASSERT_EQ(Exchange(port_, GetText("/reg.php", "Connection: close\r\n")).status, 200);
  std::vector<int> slow;
  // Kept-alive connections: a whole request first, then the next head slowly.
  for (int i = 0; i < kKeptAlive; ++i) {
    const int fd = ConnectRaw(port_);
    ASSERT_TRUE(SendEverything(fd, GetText("/index-7.html")));
    slow.push_back(fd);
  }
  for (int i = 0; i < kTricklers; ++i) slow.push_back(ConnectRaw(port_));
  std::vector<int> uploads;
  for (int i = 0; i < kUploads; ++i) {
    const int fd = ConnectRaw(port_);
    ASSERT_TRUE(SendEverything(fd, PostText("/x.ini", kAuth, "", 4 * 1024 * 1024)));
    uploads.push_back(fd);
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    const std::string head = "GET /index-7.html HTTP/1.1\r\nHost: x\r\nX-Pad: ";
    for (size_t at = 0; !done; ++at) {
      for (const int fd : slow) {
        const char byte = at < head.size() ? head[at] : 'p';
        (void)!send(fd, &byte, 1, MSG_NOSIGNAL);
      }
      for (const int fd : uploads) (void)!send(fd, "u", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(kByteEvery);
    }
  });
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto t0 = std::chrono::steady_clock::now();
    const RawReply r = Exchange(port_, GetText("/reg.php", "Connection: close\r\n"));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.status, 200);
    EXPECT_LT(s, kAnswerWithinS);
  }
  done = true;
  trickle.join();
  for (const int fd : slow) close(fd);
  for (const int fd : uploads) close(fd);
}

}  // namespace
