// The JSON feeds: their lines, and valid JSON whatever the variables, the
// archive and the journal hold.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/alarms.h"
#include "core/globals.h"
#include "core/history.h"
#include "core/perem.h"
#include "platform/clock.h"
#include "platform/cp1251.h"
#include "platform/files.h"
#include "tests/web/hmi_fixture.h"
#include "web/hmi_feeds.h"
#include "web/hmi_schemes.h"
#include "web/hmi_text.h"

using core::BuildAlarmTable;
using core::DayFolderPath;
using core::kArchiveFileName;
using core::kJournalFileName;
using core::Perem;
using core::PeremCount;
using core::ScanAlarms;

namespace {

using web_testing::AddHmiVariable;
using web_testing::AddScheme;
using web_testing::HmiCall;
using Lines = std::vector<std::string>;

using web_testing::kNotFound;
using web_testing::kOk;
// Every feed reply carries this type, and so does the 404 of an unknown feed name; it is compared
// as the whole header value.
constexpr const char* kJsonType = "application/json; charset=utf-8";

class FeedsTest : public ::testing::Test {
 protected:
  // The day's folder comes from DayFolderPath and is created with ForceDirectories before the
  // write, since the file goes inside it.
  void WriteDayFile(int y, int m, int d, std::string_view file, const std::string& bytes) const {
    const std::string folder = DayFolderPath(y, m, d);
    platform::ForceDirectories(folder);
    platform::WriteWholeFile(folder + std::string(file), bytes);
  }
  web_testing::HmiFixture fixture_;
};

// FeedScheme takes the scheme number as text: "1" names the single scheme, and Temp's 21.456 comes
// out cut to 21.45. "2" names no scheme and "x" no number; both return false and leave the lines
// empty.
TEST_F(FeedsTest, SchemeValues) {
  AddHmiVariable("Pump", "1");
  AddHmiVariable("Temp", "21.456");
  AddScheme("s", "", {"<text>{{val.Pump}} {{val.Temp}}</text>"});
  web::PrepareSchemes();
  Lines out;
  EXPECT_TRUE(web::FeedScheme("1", out));
  EXPECT_THAT(out, ::testing::ElementsAre("{", "    \"val\":{", "        \"Pump\": \"1\",",
                                          "        \"Temp\": \"21.45\"", "        }", "}"));
  Lines none;
  EXPECT_FALSE(web::FeedScheme("2", none));
  EXPECT_FALSE(web::FeedScheme("x", none));
  EXPECT_TRUE(none.empty());
}

TEST_F(FeedsTest, CutDecimals) {
  EXPECT_EQ(web::CutDecimals("12.3456", 2), "12.34");
  EXPECT_EQ(web::CutDecimals("12.345", 2), "12.34");
  EXPECT_EQ(web::CutDecimals("12.30", 2), "12.30");
  EXPECT_EQ(web::CutDecimals("1,5", 2), "1,5");
  EXPECT_EQ(web::CutDecimals("??", 2), "??");
}

// Mended: the exponent counted as decimals, so 3.5E38 showed as "3.5E".
TEST_F(FeedsTest, CutDecimalsKeepsTheExponent) {
  // Only the mantissa is cut and the exponent is kept: 7.13623846352979E44 gives 7.13E44. In
  // "1.5Ex" no number follows the E, so the whole text is cut two characters after the point,
  // giving "1.5E".
  const std::pair<std::string, std::string> cases[] = {
      {"1.2345E-5", "1.23E-5"},
      {"3.5E38", "3.5E38"},
      {"7.13623846352979E44", "7.13E44"},
      {"4.9e-324", "4.9e-324"},
      {"-1.79769313486231E308", "-1.79E308"},
      {"1.5Ex", "1.5E"},  // no number: cut as any text
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(web::CutDecimals(text, 2), shown) << text;
}

TEST_F(FeedsTest, GetvalFollowsTheTable) {
  AddHmiVariable("Pump", "1");
  AddHmiVariable("Temp", "21.456");
  AddHmiVariable("Bad", "??");
  Lines out;
  web::FeedGetval("getval", "val[]=Bad&val[]=Temp&val[]=Pump&val[]=Nope", out);
  EXPECT_THAT(out, ::testing::ElementsAre("{", "    \"val\":{", "        \"Pump\": 1,",
                                          "        \"Temp\": 21.45,", "        \"Bad\": \"??\"",
                                          "        }", "}"));
}

// The text is split at each key and the & before a key is dropped, so "A&x=1&val[]=B" gives "Ax=1"
// and "B". Repeated values are all kept.
TEST_F(FeedsTest, RepeatedKeys) {
  EXPECT_THAT(web::ParseRepeatedKey("val[]=A&x=1&val[]=B", "val[]="),
              ::testing::ElementsAre("Ax=1", "B"));
  EXPECT_THAT(web::ParseRepeatedKey("rh[]=T&rh[]=T", "rh[]="), ::testing::ElementsAre("T", "T"));
  // A browser's UTF-8 and a Windows-1251 client's bytes name the same variable.
  EXPECT_THAT(web::ParseRepeatedKey("val[]=%D0%A2%D0%BE%D0%BA&val[]=" + "Ток"_w, "val[]="),
              ::testing::ElementsAre("Ток"_w, "Ток"_w));
  std::string many;
  for (int i = 0; i < 200; ++i) many += "v[]=ab&";
  // Two hundred repeats of the key give only 101 values.
  EXPECT_EQ(web::ParseRepeatedKey(many, "v[]=").size(), 101u);
}

// Only archived variables that are not discrete are listed: B is archived but discrete, so it is
// skipped. Once A's Archive is cleared, the list is just its brackets.
TEST_F(FeedsTest, PeremListsArchivedAnalogs) {
  AddHmiVariable("A", "1", 0, "Первая"_w);
  AddHmiVariable("B", "1");
  Perem[1].Archive = true;
  Perem[2].Archive = true;
  Perem[2].Discrete = true;
  Lines out;
  web::FeedPerem("perem", "", out);
  EXPECT_THAT(out, ::testing::ElementsAre("[", " {", "  \"name\": \"A\",",
                                          "  \"rusname\": \"Первая\""_w, " }", "]"));
  Perem[1].Archive = false;
  Lines none;
  web::FeedPerem("perem", "", none);
  EXPECT_THAT(none, ::testing::ElementsAre("[", "]"));
}

// Each journal line is split at its first space into time and event, and a line holding only a
// time gets an empty event; N counts from 1. A day with no journal file gives a single placeholder
// row numbered 0.
TEST_F(FeedsTest, JournalOfADay) {
  WriteDayFile(2024, 3, 5, kJournalFileName, "10:00:01 Насос Включение\n10:00:02\n"_w);
  Lines out;
  web::FeedReg("reg", "p_year=2024&p_mounth=3&p_day=5", out);
  EXPECT_THAT(out, ::testing::ElementsAre(
                       "[", "  {", "    \"N\": \"1\",", "    \"Время\": \"10:00:01\","_w,
                       "    \"Событие\": \"Насос Включение\""_w, "  },", "  {", "    \"N\": \"2\",",
                       "    \"Время\": \"10:00:02\","_w, "    \"Событие\": \"\""_w, "  }", "]"));
  Lines missing;
  web::FeedReg("reg", "p_year=2024&p_mounth=3&p_day=6", missing);
  EXPECT_THAT(missing, ::testing::ElementsAre("[", "  {", "    \"N\": \"0\",",
                                              "    \"Время\": \"Нет данных\","_w,
                                              "    \"Событие\": \"Нет файла \""_w, "  }", "]"));
}

// A day that is no day is the client's fault: 400 with a plain reason.
TEST_F(FeedsTest, DatesThatDoNotExistAreRefused) {
  // February 30 of a leap year, year 0 and month 13 each name no calendar day, and each feed
  // refuses them with the same reason.
  for (const auto& [feed, query] : std::vector<std::pair<std::string, std::string>>{
           {"/reg.json", "p_year=2020&p_mounth=2&p_day=30"},
           {"/chart.json", "p_year=0"},
           {"/analog.json", "p_mounth=13"}}) {
    const auto r = HmiCall("GET", feed, query);
    EXPECT_EQ(r.status, 400) << feed;
    EXPECT_EQ(r.content_type, "text/plain") << feed;
    EXPECT_EQ(r.text, "The query names no day of the calendar\n") << feed;
  }
  // A part that is no number keeps today's.
  EXPECT_EQ(HmiCall("GET", "/reg.json", "p_day=x").status, kOk);
}

// Traced from the archive: the 10:00 row's 1.005 gives 1.00, the 10:05 row's -123456 gives 0 in
// the chart, and the 10:10 row, which holds only a time, gives null. The dataset is labelled with
// T1's RusName, and the title shows the day as 05.03.2024.
TEST_F(FeedsTest, ChartOfADay) {
  AddHmiVariable("T1", "0", 0, "Темп"_w);
  WriteDayFile(2024, 3, 5, kArchiveFileName,
               "\"Время\";\"Темп\";\"Давл\";\n10:00;1.005;??;\n10:05;-123456;3;\n10:10;\n"_w);
  Lines out;
  web::FeedChart("chart", "p_year=2024&p_mounth=3&p_day=5&rh[]=T1&rh[]=Zz", out);
  ASSERT_GT(out.size(), 10u);
  EXPECT_EQ(out[3], "  \"10:00\",");
  EXPECT_EQ(out[5], "  \"10:10\"");
  EXPECT_EQ(out[8],
            "{\"data\":[1.00,0,null],\"label\": \"Темп\",\"fill\":false,\"backgroundColor\": "
            "\"rgb(54, 162, 235)\", \"borderColor\": \"rgb(54, 162, 235)\"}"_w);
  EXPECT_EQ(out[12], "   \"title\":{\"text\":\"График за 05.03.2024\",\"display\":true},"_w);
  Lines analog;
  web::FeedAnalog("analog", "p_year=2024&p_mounth=3&p_day=5", analog);
  EXPECT_THAT(analog, ::testing::ElementsAre(
                          "[", "  {", "  \"Время\": \"10:00\","_w, "  \"Темп\": \"1.00\","_w,
                          "  \"Давл\": \"??\""_w, "  },", "  {", "  \"Время\": \"10:05\","_w,
                          "  \"Темп\": \"-123456\","_w, "  \"Давл\": \"3.00\""_w, "  },", "  {",
                          "  \"Время\": \"10:10\""_w, "  }", "]"));
}

TEST_F(FeedsTest, JsonKeys) {
  // "1st (a.b)" gives "nst _a_b_": a leading digit becomes n, the space stays, and brackets, dots
  // and quotes become underscores.
  EXPECT_EQ(web::MakeJsonKey("1st (a.b)"), "nst _a_b_");
  EXPECT_EQ(web::MakeJsonKey("x\"y'z"), "x_y_z");
}

TEST_F(FeedsTest, HeaderTitles) {
  // Titles are split at ';' and their single or double quotes removed; a trailing ';' adds no
  // empty title, and a quote that never closes still yields its text.
  EXPECT_THAT(web::ArchiveHeaderTitles("\"Время\";\"A\";\"B\";"),
              ::testing::ElementsAre("Время", "A", "B"));
  EXPECT_THAT(web::ArchiveHeaderTitles("'a';'b'"), ::testing::ElementsAre("a", "b"));
  EXPECT_THAT(web::ArchiveHeaderTitles("\"a\";\"open"), ::testing::ElementsAre("a", "open"));
}

// Every feed, served through the HMI, parses as JSON whatever the values,
// names and day files hold.
TEST_F(FeedsTest, EveryFeedIsValidJsonWithHostileTexts) {
  // The texts are quotes, backslashes, control bytes, an embedded NUL, bytes unassigned in
  // Windows-1251, number-like text that is not JSON, and markup.
  const std::vector<std::string> hostile = {"??",
                                            "",
                                            "\"",
                                            "\\",
                                            "a\"b\\c",
                                            "</script><script>alert(1)</script>",
                                            "\t\r\n\x01\x1f",
                                            std::string("\0x", 2),
                                            "\x98\xff\xc0",
                                            "1e5",
                                            "-0",
                                            "01",
                                            "1.",
                                            "NaN",
                                            "{\"x\":1}"};
  for (size_t i = 0; i < hostile.size(); ++i) {
    // Each hostile text is both the value and the RusName of an archived variable, so the perem,
    // chart and analog feeds carry it too.
    const int idx = AddHmiVariable("V" + std::to_string(i), hostile[i], 0, hostile[i]);
    Perem[static_cast<size_t>(idx)].Archive = true;
  }
  // Added after the loop, so both the scheme and the getval query also carry a name holding a
  // quote and a backslash.
  AddHmiVariable("N\"a\\me", "??");
  std::string all_names = "<svg>";
  // The scheme names every variable, so /1.json holds every value.
  for (int32_t i = 1; i <= PeremCount; ++i) all_names += "{{val." + Perem[i].Name + "}}";
  AddScheme("s", "", {all_names + "</svg>"});
  web::PrepareSchemes();

  // The day files are written under today's date, the day a feed reads when its query names none.
  const platform::DateTime today = platform::LocalNow();
  std::string archive = "\"Время\";"_w;
  std::string row = "10:00;";
  std::string journal;
  for (const auto& h : hostile) {
    archive += "\"" + h + "\";";
    row += h + ";";
    journal += "12:00:00 " + h + "\n";
  }
  WriteDayFile(today.year, today.month, today.day, kArchiveFileName,
               archive + "\n" + row + "\n" + row + "\n");
  WriteDayFile(today.year, today.month, today.day, kJournalFileName, journal);

  // An alarm whose title and value hold the hostile texts.
  Perem[1].DiscreteImportance = 3;
  // A discrete importance with value "1" raises an alarm on the first variable. BuildAlarmTable
  // runs before ScanAlarms, because without the table /alarms.json is a 404, as RoutingOfFeedNames
  // shows.
  Perem[1].Value.Set("1");
  Perem[1].RusName = "\"</script>\\";
  BuildAlarmTable();
  ScanAlarms();

  std::string getval = "val[]=N\"a\\me";
  std::string rh;
  for (int32_t i = 1; i <= PeremCount; ++i) {
    getval += "&val[]=" + Perem[i].Name;
    rh += "rh[]=" + Perem[i].Name + "&";
  }
  const std::vector<std::pair<std::string, std::string>> feeds = {
      {"/1.json", ""},          {"/all.json", ""},   {"/.json", ""},
      {"/getval.json", getval}, {"/perem.json", ""}, {"/chart.json", rh},
      {"/analog.json", ""},     {"/reg.json", ""},   {"/alarms.json", ""}};
  for (const auto& [document, query] : feeds) {
    SCOPED_TRACE(document);
    const auto reply = HmiCall("GET", document, query);
    EXPECT_EQ(reply.status, kOk);
    EXPECT_EQ(reply.content_type, kJsonType);
    EXPECT_EQ(reply.cache_control, "no-cache");
    nlohmann::json parsed;
    // The reply text is printed on failure, so an invalid feed shows its bytes.
    EXPECT_NO_THROW(parsed = nlohmann::json::parse(reply.text)) << reply.text;
    if (document == "/1.json") {
      // The values arrive as they were, only encoded.
      EXPECT_EQ(parsed["val"]["V4"], "a\"b\\c");
      EXPECT_EQ(parsed["val"]["V5"], "</script><script>alert(1)</script>");
      EXPECT_EQ(parsed["val"]["N\"a\\me"], "??");
    }
  }
}

TEST_F(FeedsTest, RoutingOfFeedNames) {
  AddHmiVariable("A", "1");
  AddScheme("s", "", {});
  web::PrepareSchemes();
  EXPECT_EQ(HmiCall("GET", "/1.json").status, kOk);
  // Only scheme 1 exists, so 0 and 2 are unknown, and feed names match case-sensitively
  // ("/Reg.json"). A 404 still carries the JSON type, with an empty body.
  for (const char* missing : {"/0.json", "/2.json", "/nothing.json", "/Reg.json"}) {
    SCOPED_TRACE(missing);
    const auto reply = HmiCall("GET", missing);
    EXPECT_EQ(reply.status, kNotFound);
    EXPECT_EQ(reply.content_type, kJsonType);
    EXPECT_EQ(reply.text, "");
  }
  // No alarm list yet.
  EXPECT_EQ(HmiCall("GET", "/alarms.json").status, kNotFound);
}

TEST(HmiText, Utf8Edge) {
  std::string all;
  // Every one of the 256 byte values, NUL included, goes through the conversion in a single
  // string.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string utf8 = web::Cp1251ToUtf8(all);
  EXPECT_NE(utf8.find("\xc2\x98"), std::string::npos);  // the unassigned byte as U+0098
  EXPECT_EQ(web::Cp1251ToUtf8("Котёл"_w), "Котёл");
  EXPECT_EQ(web::Cp1251ToUtf8(""), "");
}

TEST(HmiText, JsonNumbers) {
  // Accepts text only as the JSON number grammar allows, so a leading zero, a bare point, a plus
  // sign, "NaN" and trailing space are all refused.
  for (const char* yes : {"0", "-1", "1.5", "1e5", "-0.25E-3", "12.34"})
    EXPECT_TRUE(web::IsJsonNumber(yes)) << yes;
  for (const char* no : {"", "??", "01", "1.", ".5", "+1", "1e", "NaN", "1,5", "0x1", "1 "})
    EXPECT_FALSE(web::IsJsonNumber(no)) << no;
}

}  // namespace
