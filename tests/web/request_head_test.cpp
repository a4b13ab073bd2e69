// A request head as our servers read it off a whole head, in one pass: its
// request line and fields, the status that refuses it and the framing of
// its body; and the Range values they can read at all.
#include "web/engine/request_head.h"

#include "web/engine/byte_range.h"

#include <gtest/gtest.h>

#include <span>
#include <string>

// A namespace of its own: the test programs are built as one unit, where
// every file's unnamed namespace is one.
namespace request_head_test {

using Kind = web::BodyFraming::Kind;

std::string Fields(int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) lines += "X-" + std::to_string(i) + ": v\r\n";
  return lines;
}

std::string WithByte(const std::string& before, char byte, const std::string& after) {
  return before + std::string(1, byte) + after;
}

struct HeadCase {
  std::string name;
  std::string head;
  int status;          // 0: the head goes on
  std::string target;  // when taken: the target as served
  Kind framing = Kind::kNone;
  bool framing_known = true;
};

void ExpectHeads(std::span<const HeadCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const web::RequestHead head = web::ReadRequestHead(c.head);
    EXPECT_EQ(head.status, c.status);
    EXPECT_EQ(head.framing.kind, c.framing);
    EXPECT_EQ(head.framing_known, c.framing_known);
    if (c.status == 0) {
      EXPECT_EQ(head.target, c.target);
    }
  }
}

// The request line: its three parts, the method before the version, the
// forms a target may take.
TEST(RequestHead, RequestLines) {
  const std::string long_target = "/" + std::string(9000, 't');
  const HeadCase cases[] = {
      {"origin form", "GET /a%20b?c=d HTTP/1.1\r\nHost: x\r\n\r\n", 0, "/a%20b?c=d"},
      {"absolute form", "GET http://host:8080/p/q?r HTTP/1.1\r\nHost: x\r\n\r\n", 0, "/p/q?r"},
      {"absolute form, scheme in capitals", "GET HTTP://host/p HTTP/1.1\r\nHost: x\r\n\r\n", 0,
       "/p"},
      {"absolute form of https", "GET https://host/p HTTP/1.1\r\nHost: x\r\n\r\n", 0, "/p"},
      {"absolute form without a path", "GET http://host HTTP/1.1\r\nHost: x\r\n\r\n", 0, "/"},
      {"absolute form with a query only", "GET http://host?q=1 HTTP/1.0\r\n\r\n", 0, "/?q=1"},
      {"bytes past ASCII in a target", "GET /\xd0\x9c HTTP/1.1\r\nHost: x\r\n\r\n", 0, "/\xd0\x9c"},
      {"* of OPTIONS (the server answers 405)", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 0, "*"},
      {"a method no site serves (the server answers 405)", "DELETE /a HTTP/1.1\r\nHost: x\r\n\r\n",
       0, "/a"},
      {"* of GET", "GET * HTTP/1.1\r\nHost: x\r\n\r\n", 400, ""},
      {"a target without its /", "GET a.png HTTP/1.1\r\nHost: x\r\n\r\n", 400, ""},
      {"a target of another scheme", "GET ftp://host/a HTTP/1.1\r\nHost: x\r\n\r\n", 400, ""},
      {"an absolute form without a host", "GET http:///a HTTP/1.1\r\nHost: x\r\n\r\n", 400, ""},
      {"an absolute form of nothing", "GET http:// HTTP/1.1\r\nHost: x\r\n\r\n", 400, ""},
      {"a NUL in a target", WithByte("GET /a", '\0', "b HTTP/1.1\r\nHost: x\r\n\r\n"), 400, ""},
      {"a byte 0x01 in a target", "GET /a\x01 HTTP/1.1\r\nHost: x\r\n\r\n", 400, ""},
      {"a tab in a target", "GET /a\tb HTTP/1.1\r\nHost: x\r\n\r\n", 400, ""},
      {"DEL in a target", "GET /a\x7f HTTP/1.1\r\nHost: x\r\n\r\n", 400, ""},
      {"a CR in the request line", "GET /a\rb HTTP/1.1\r\nHost: x\r\n\r\n", 400, "", Kind::kNone,
       false},
      {"a method no site knows", "FETCH / HTTP/1.1\r\nHost: x\r\n\r\n", 501, ""},
      {"a method in lower case", "get / HTTP/1.1\r\nHost: x\r\n\r\n", 501, ""},
      {"a method in mixed case", "Post / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 501, "",
       Kind::kLength},
      {"a method in lower case without a Host", "get / HTTP/1.1\r\n\r\n", 501, ""},
      {"PRI of HTTP/2 (its method before its version)", "PRI * HTTP/2.0\r\n\r\n", 501, ""},
      {"CONNECT", "CONNECT host:443 HTTP/1.1\r\nHost: host:443\r\n\r\n", 501, ""},
      {"TRACE", "TRACE / HTTP/1.1\r\nHost: x\r\n\r\n", 501, ""},
      {"a method that is no token", "GE(T / HTTP/1.1\r\nHost: x\r\n\r\n", 400, "", Kind::kNone,
       false},
      {"a version no server speaks", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 400, ""},
      {"a version in lower case", "GET / http/1.1\r\nHost: x\r\n\r\n", 400, ""},
      {"two blanks", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n", 400, "", Kind::kNone, false},
      {"no version", "GET /\r\nHost: x\r\n\r\n", 400, "", Kind::kNone, false},
      {"one word", "GARBAGE\r\n\r\n", 400, "", Kind::kNone, false},
      {"a request line past its bound", "GET " + long_target + " HTTP/1.1\r\n\r\n", 414, "",
       Kind::kNone, false},
  };
  ExpectHeads(cases);
}

// The header lines: what a proxy would read one way and we another, hosts,
// control bytes, codings, lengths and how many fields a head may have.
TEST(RequestHead, HeaderLines) {
  const HeadCase cases[] = {
      {"a plain GET", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 0, "/"},
      {"HTTP/1.0 without a Host", "GET / HTTP/1.0\r\n\r\n", 0, "/"},
      {"an empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", 0, "/"},
      {"a tab and bytes past ASCII in a value",
       "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\tb \xe9\xff\r\n\r\n", 0, "/"},
      {"100 fields", "GET / HTTP/1.1\r\nHost: x\r\n" + Fields(99) + "\r\n", 0, "/"},
      {"101 fields", "GET / HTTP/1.1\r\nHost: x\r\n" + Fields(100) + "\r\n", 431, ""},
      {"a length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n", 0, "/",
       Kind::kLength},
      {"the same length twice",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", 0, "/",
       Kind::kLength},
      {"chunks", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n", 0, "/",
       Kind::kChunked},
      {"no coding", "GET / HTTP/1.1\r\nHost: x\r\nContent-Encoding: identity\r\n\r\n", 0, "/"},
      {"HTTP/1.1 without a Host", "GET / HTTP/1.1\r\nX-A: a\r\n\r\n", 400, ""},
      {"a Host name in a header's value only", "GET / HTTP/1.1\r\nX-Host: x\r\n\r\n", 400, ""},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: x\r\nHost: x\r\n\r\n", 400, ""},
      {"two Hosts of either case", "GET / HTTP/1.0\r\nhost: x\r\nHOST: y\r\n\r\n", 400, ""},
      {"a NUL in a value", WithByte("GET / HTTP/1.1\r\nHost: x\r\nX-A: a", '\0', "b\r\n\r\n"), 400,
       ""},
      {"a NUL in the Host", WithByte("GET / HTTP/1.1\r\nHost: x", '\0', "\r\n\r\n"), 400, ""},
      {"a byte 0x01 in a value", "GET / HTTP/1.1\r\nHost: x\r\nX-A: \x01\r\n\r\n", 400, ""},
      {"a vertical tab in a value", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\vb\r\n\r\n", 400, ""},
      {"DEL in a value", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\x7f\r\n\r\n", 400, ""},
      {"a field without a name", "GET / HTTP/1.1\r\nHost: x\r\n: x\r\n\r\n", 400, ""},
      {"a field without a colon", "GET / HTTP/1.1\r\nHost x\r\n\r\n", 400, ""},
      {"a blank before a colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400, ""},
      {"a folded line", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n", 400, ""},
      {"a line ended by LF alone", "GET / HTTP/1.1\r\nHost: x\nX-A: a\r\n\r\n", 400, "",
       Kind::kNone, false},
      {"a head ended by LF alone", "GET / HTTP/1.1\r\nHost: x\n\n", 400, "", Kind::kNone, false},
      {"a field past its bound", "GET / HTTP/1.1\r\nX: " + std::string(9000, 'h') + "\r\n\r\n", 400,
       "", Kind::kNone, false},
      {"bytes after the empty line", "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET", 400, "", Kind::kNone,
       false},
      {"a length that is no number", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1a\r\n\r\n",
       400, "", Kind::kNone, false},
      {"two lengths",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400, "",
       Kind::kLength, false},
      {"a length no body can have",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n", 413, "",
       Kind::kNone, false},
      {"a coding other than chunks",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 400, "", Kind::kNone,
       false},
      {"chunks of chunks",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       400, "", Kind::kNone, false},
      {"a length and chunks",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
       "", Kind::kChunked, false},
      {"chunks from HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400, "",
       Kind::kChunked, false},
      {"chunks and a length from HTTP/1.0",
       "POST / HTTP/1.0\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400, "",
       Kind::kChunked, false},
      {"a body in gzip", "POST / HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\n\r\n", 415, ""},
      // Which refusal counts: a head that could be read two ways outranks
      // every other status of its fields, and the request line's outranks
      // those.
      {"gzip, then two Hosts",
       "POST / HTTP/1.1\r\nContent-Encoding: gzip\r\nHost: x\r\nHost: y\r\n\r\n", 400, ""},
      {"gzip, then 101 fields",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\n" + Fields(100) + "\r\n", 415, ""},
      {"PRI with a length and chunks",
       "PRI / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 501,
       "", Kind::kChunked, false},
  };
  ExpectHeads(cases);
}

TEST(RequestHead, FieldsAreFoundInAnyCaseTheFirstOneCounting) {
  const web::RequestHead head = web::ReadRequestHead(
      "POST / HTTP/1.1\r\nHost: x\r\ncontent-TYPE:  text/plain \r\nContent-Type: b\r\n"
      "Content-Length: 12\r\n\r\n");
  ASSERT_EQ(head.status, 0);
  EXPECT_EQ(head.method, "POST");
  EXPECT_EQ(head.version, "HTTP/1.1");
  EXPECT_EQ(head.Value("Content-Type"), "text/plain");
  EXPECT_FALSE(head.Has("Range"));
  EXPECT_EQ(head.Value("Range"), "");
  EXPECT_EQ(head.framing.length, 12u);
}

TEST(RequestHead, OptionsOfAFieldInAnyCaseOverEveryLineOfIt) {
  const struct {
    std::string fields;
    bool close;
  } cases[] = {
      {"Connection: close\r\n", true},
      {"Connection: keep-alive, close\r\n", true},
      {"Connection: Upgrade ,CLOSE\t\r\n", true},
      {"Connection: keep-alive\r\nConnection: close\r\n", true},
      {"Connection: keep-alive\r\n", false},
      {"Connection: closed, unclose\r\n", false},
      {"X-Connection: close\r\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    const auto head = web::ReadRequestHead("GET / HTTP/1.1\r\nHost: x\r\n" + c.fields + "\r\n");
    ASSERT_EQ(head.status, 0);
    EXPECT_EQ(head.HasOption("connection", "close"), c.close);
  }
}

TEST(RequestHead, EndOfAHeadInWhatCame) {
  EXPECT_EQ(web::HeadEnd("GET / HTTP/1.1\r\n\r\nnext"), 18u);
  EXPECT_EQ(web::HeadEnd("GET / HTTP/1.1\n\nnext"), 16u);
  EXPECT_EQ(web::HeadEnd("GET / HTTP/1.1\r\nHost"), std::string::npos);
  const std::string overlong = "GET /" + std::string(web::kMaxHeadBytes, 'u');
  EXPECT_EQ(web::HeadEnd(overlong + " HTTP/1.1\r\n\r\n"), std::string::npos);
  EXPECT_EQ(web::OverlongHeadStatus(overlong), 414);
  EXPECT_EQ(web::OverlongHeadStatus("GET / HTTP/1.1\r\nX: " + overlong), 400);
}

TEST(RequestHead, RangesThatCanBeRead) {
  struct Case {
    const char* value;
    bool readable;
  };
  const Case cases[] = {
      {"bytes=0-9", true},  {"bytes=-10", true},    {"bytes=5000-", true}, {"bytes=0-1, 5-6", true},
      {"Bytes=0-1", true},  {"BYTES=-1", true},     {"bytes=5-1", false},  {"bytes=-", false},
      {"items=0-1", false}, {"bytes=0-1,x", false}, {"bytes=a-b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(web::RangeReadable(c.value), c.readable);
  }
}

}  // namespace request_head_test
