// The rules our HTTP layer applies to what a peer sends: one range of a file
// at most, the file of an upload form, the shared body budget and the
// minimum rate of a body.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/web/raw_http.h"
#include "web/engine/body_limits.h"
#include "web/engine/byte_range.h"
#include "web/form_data.h"

namespace {

using web_testing::ManyRanges;

struct RangeCase {
  std::string header;
  size_t size;
  std::optional<std::pair<size_t, size_t>> range;  // first, length; nullopt: the whole document
};

// Each satisfiable single range is clipped to the document, and anything else gives nullopt, which
// means the whole document. For example, "bytes=-500" on 100 bytes asks for a suffix longer than
// the document, so it becomes first 0, length 100. "bytes=100-" starts at the size and is refused.
TEST(ByteRangeRule, OneRangeOfTheDocumentOrTheWhole) {
  const RangeCase cases[] = {
      {"bytes=0-9", 100, {{0, 10}}},
      {"bytes=10-", 100, {{10, 90}}},
      {"bytes=-5", 100, {{95, 5}}},
      {"bytes=-500", 100, {{0, 100}}},
      {"bytes=90-1000", 100, {{90, 10}}},
      {"BYTES=1-1", 100, {{1, 1}}},
      {" bytes=0-0 ", 100, {{0, 1}}},
      {"bytes=99-99", 100, {{99, 1}}},
      // The whole document: several ranges (overlapping or not), other units,
      // malformed or unsatisfiable ranges.
      {"bytes=0-1,3-4", 100, std::nullopt},
      {ManyRanges(2700), 100, std::nullopt},
      {"bytes=0-,", 100, std::nullopt},
      {"items=0-9", 100, std::nullopt},
      {"bytes=100-", 100, std::nullopt},
      {"bytes=5-1", 100, std::nullopt},
      {"bytes=-0", 100, std::nullopt},
      {"bytes=-", 100, std::nullopt},
      {"bytes=a-9", 100, std::nullopt},
      {"bytes=+1-9", 100, std::nullopt},
      {"bytes=0-99999999999999999999999", 100, std::nullopt},
      {"bytes=0-9", 0, std::nullopt},
      {"", 100, std::nullopt},
  };
  for (const auto& c : cases) {
    // The trace is cut to 40 characters so the many-range header does not flood a failure message.
    SCOPED_TRACE(c.header.substr(0, 40));
    const auto r = web::SingleByteRange(c.header, c.size);
    // ASSERT rather than EXPECT, because the lines below dereference both optionals, which is only
    // valid when both hold a value.
    ASSERT_EQ(r.has_value(), c.range.has_value());
    if (!r) continue;
    EXPECT_EQ(r->first, c.range->first);
    EXPECT_EQ(r->length, c.range->second);
    // Whatever was parsed, the range never reaches past the document's end: "bytes=90-1000" on 100
    // bytes gives 90 + 10 = 100.
    EXPECT_LE(r->first + r->length, c.size);
  }
}

// Bytes a text editor would never write, and lines that look like
// boundaries without being one.
constexpr char kFileBytes[] = "line 1\r\n--not-the-boundary\r\n\0\xff\xfe end";
// The explicit length keeps the embedded NUL and the bytes after it, which a string built from the
// array alone would lose. The -1 drops the array's terminating NUL.
const std::string kFile(kFileBytes, sizeof kFileBytes - 1);

// Builds a form with a single file part between the opening delimiter and the closing one, as curl
// -F sends it.
std::string CurlForm(const std::string& boundary, const std::string& file) {
  return "--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"main.gpr\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n" +
         file + "\r\n--" + boundary + "--\r\n";
}

// A browser's form: a preamble-free body with a text field before the file
// and a button after it.
std::string BrowserForm(const std::string& boundary, const std::string& file) {
  // Each delimiter is "--" plus the boundary, and the closing one adds a trailing "--". The file's
  // bytes end with CRLF before the next delimiter, so that CRLF is not part of the file.
  return "--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"comment\"\r\n\r\nnew project\r\n--" +
         boundary +
         "\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"Modbus.cfg\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n" +
         file + "\r\n--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"send\"\r\n\r\nSend\r\n--" + boundary +
         "--\r\n";
}

// The Content-Type value carries the boundary. file_or_reason holds the expected file bytes when
// ok is true, and the expected reason text otherwise.
struct FormCase {
  std::string name;
  std::string content_type;
  std::string body;
  bool ok;
  std::string file_or_reason;
};

TEST(FormDataRule, TheOneFilePartByteForByteOrAPlainReason) {
  const std::string b = "------------------------d74496d66958873e";
  const std::string w = "----WebKitFormBoundaryu7oxE5Qb3dKyA9Jx";
  const FormCase cases[] = {
      {"curl -F", "multipart/form-data; boundary=" + b, CurlForm(b, kFile), true, kFile},
      {"browser", "multipart/form-data; boundary=" + w, BrowserForm(w, kFile), true, kFile},
      {"quoted boundary", "Multipart/Form-Data; charset=x; Boundary=\"zz\"",
       CurlForm("zz", "5byte"), true, "5byte"},
      {"preamble", "multipart/form-data; boundary=zz", "preamble\r\n" + CurlForm("zz", "x"), true,
       "x"},
      {"empty file", "multipart/form-data; boundary=zz", CurlForm("zz", ""), true, ""},
      {"no boundary", "multipart/form-data", CurlForm("zz", "x"), false,
       "The form has no boundary"},
      {"empty boundary", "multipart/form-data; boundary=", CurlForm("zz", "x"), false,
       "The form has no boundary"},
      {"other boundary", "multipart/form-data; boundary=yy", CurlForm("zz", "x"), false,
       "The form has no part"},
      {"cut short", "multipart/form-data; boundary=zz",
       CurlForm("zz", "abc").substr(0, CurlForm("zz", "abc").size() - 8), false,
       "The form is cut short"},
      {"raw file as form", "multipart/form-data; boundary=zz", "5byte", false,
       "The form has no part"},
      {"headers never end", "multipart/form-data; boundary=zz",
       "--zz\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"", false,
       "A part of the form has no end to its headers"},
      {"junk after boundary", "multipart/form-data; boundary=zz", "--zzjunk\r\n\r\nx\r\n--zz--",
       false, "The form is malformed after a boundary"},
      {"no file", "multipart/form-data; boundary=zz",
       "--zz\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--zz--\r\n", false,
       "The form holds no file"},
      {"two files", "multipart/form-data; boundary=zz",
       "--zz\r\nContent-Disposition: form-data; name=\"a\"; filename=\"1\"\r\n\r\nx\r\n"
       "--zz\r\nContent-Disposition: form-data; name=\"b\"; filename=\"2\"\r\n\r\ny\r\n--zz--\r\n",
       false, "The form holds more than one file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case, failing ones included, has a form-data type, so IsFormData holds for each
    // regardless of letter case or extra parameters.
    EXPECT_TRUE(web::IsFormData(c.content_type));
    std::string_view file;
    std::string reason;
    const bool ok = web::FormFileBytes(c.body, c.content_type, file, reason);
    // Stops the case when success differs, and streams the reason to show why.
    ASSERT_EQ(ok, c.ok) << reason;
    // Comparing as std::string checks every byte, the NUL and 0xff included.
    EXPECT_EQ(ok ? std::string(file) : reason, c.file_or_reason);
  }
  EXPECT_FALSE(web::IsFormData("application/octet-stream"));
  // A multipart type other than form-data is not a form, even with a boundary.
  EXPECT_FALSE(web::IsFormData("multipart/mixed; boundary=zz"));
}

// Take refuses when the sum would pass the limit. With 60 held, 41 more would make 101 and is
// refused, while 40 still fits and reaches exactly 100.
TEST(BodyBudgetRule, BodiesTogetherNeverPassTheBudget) {
  web::BodyBudget budget(100);
  EXPECT_TRUE(budget.Take(60));
  EXPECT_FALSE(budget.Take(41));
  EXPECT_TRUE(budget.Take(40));
  EXPECT_FALSE(budget.Take(1));
  EXPECT_EQ(budget.Held(), 100u);
  // Give returns bytes to the budget so they can be taken again.
  budget.Give(60);
  EXPECT_TRUE(budget.Take(60));
  // With 100 held, adding SIZE_MAX would overflow size_t, and Take must still refuse it.
  EXPECT_FALSE(budget.Take(SIZE_MAX));
}

// RateFloor(1000, 10000) asks for 1000 bytes in each window of 10000 time units, counted from
// Start. Holds(now) checks each window that has ended by now.
TEST(RateFloorRule, EachWindowMustBringItsBytes) {
  web::RateFloor floor(1000, 10000);
  floor.Start(0);
  floor.Count(999);
  EXPECT_TRUE(floor.Holds(9999));
  // At 10000 the first window has closed with 999 bytes, one short.
  EXPECT_FALSE(floor.Holds(10000));  // the first window ended short

  floor.Start(0);
  floor.Count(1000);
  EXPECT_TRUE(floor.Holds(10000));  // enough: the next window begins
  // Once a window is paid, the next one ends one window later: 10000 + 10000.
  EXPECT_EQ(floor.WindowEnd(), 20000);
  floor.Count(5000);
  EXPECT_TRUE(floor.Holds(20000));
  // The 5000 bytes paid the second window, and the third, ending at 30000, got none.
  EXPECT_FALSE(floor.Holds(30000));  // nothing came in the third window

  floor.Start(0);
  floor.Count(1'000'000);
  // Surplus does not carry over: a million bytes in the first window leave the second, ending at
  // 20000, empty, so the floor fails by 25000.
  EXPECT_FALSE(floor.Holds(25000));  // a burst does not pay for a later silent window
}

}  // namespace
