// The request line and header fields as our servers read them off a whole
// head, and the Range values they can read at all.
#include "web/engine/request_head.h"

#include "web/engine/byte_range.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct ParsedHeadCase {
  std::string name;
  std::string head;
  int status;
  std::string target;  // when taken
};

TEST(RequestHead, TableOfHeads) {
  const std::string long_target = "/" + std::string(9000, 't');
  const ParsedHeadCase cases[] = {
      {"origin form", "GET /a%20b?c=d HTTP/1.1\r\nHost: x\r\n\r\n", 0, "/a%20b?c=d"},
      {"absolute form", "GET http://host:8080/p/q?r HTTP/1.1\r\nHost: x\r\n\r\n", 0, "/p/q?r"},
      {"absolute form, scheme in capitals", "GET HTTP://host/p HTTP/1.1\r\n\r\n", 0, "/p"},
      {"absolute form without a path", "GET http://host HTTP/1.1\r\n\r\n", 0, "/"},
      {"absolute form with a query only", "GET http://host?q=1 HTTP/1.0\r\n\r\n", 0, "/?q=1"},
      {"a method no server knows (the head rules refuse it)", "FETCH / HTTP/1.1\r\nHost: x\r\n\r\n",
       0, "/"},
      {"a method that is no token", "GE(T / HTTP/1.1\r\nHost: x\r\n\r\n", 400, ""},
      {"a version no server speaks", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 400, ""},
      {"two blanks", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n", 400, ""},
      {"no version", "GET /\r\nHost: x\r\n\r\n", 400, ""},
      {"a field without a name", "GET / HTTP/1.1\r\n: x\r\n\r\n", 400, ""},
      {"a field without a colon", "GET / HTTP/1.1\r\nHost x\r\n\r\n", 400, ""},
      {"a request line past its bound", "GET " + long_target + " HTTP/1.1\r\n\r\n", 414, ""},
      {"a field past its bound", "GET / HTTP/1.1\r\nX: " + std::string(9000, 'h') + "\r\n\r\n", 400,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    web::RequestHead head;
    EXPECT_EQ(web::ParseRequestHead(c.head, head), c.status);
    if (c.status == 0) {
      EXPECT_EQ(head.target, c.target);
    }
  }
}

TEST(RequestHead, FieldsAreFoundInAnyCaseTheFirstOneCounting) {
  web::RequestHead head;
  ASSERT_EQ(web::ParseRequestHead(
                "POST / HTTP/1.1\r\ncontent-TYPE:  text/plain \r\nContent-Type: b\r\n\r\n", head),
            0);
  EXPECT_EQ(head.Value("Content-Type"), "text/plain");
  EXPECT_FALSE(head.Has("Range"));
  EXPECT_EQ(head.Value("Range"), "");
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
      {"bytes=0-9", true},      {"bytes=-10", true},    {"bytes=5000-", true},
      {"bytes=0-1, 5-6", true}, {"bytes=5-1", false},   {"bytes=-", false},
      {"items=0-1", false},     {"bytes=0-1,x", false}, {"bytes=a-b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(web::RangeReadable(c.value), c.readable);
  }
}

}  // namespace
