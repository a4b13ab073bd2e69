// The HMI server on a real loopback socket: the challenge header, UTF-8
// bodies, streamed scripts and a command post from a real client.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/globals.h"
#include "core/history.h"
#include "core/perem.h"
#include "core/project_file.h"
#include "platform/cp1251.h"
#include "platform/files.h"
#include "tests/support/fake_clock.h"
#include "tests/web/hmi_fixture.h"
#include "web/hmi_schemes.h"
#include "web/scada_obj.h"
#include "web/web.h"

using core::cmDirect;
using core::Perem;

namespace {

using web_testing::AddHmiVariable;
using web_testing::AddScheme;
using web_testing::AddUser;

TEST(HmiSocket, ServesOverLoopback) {
  web_testing::HmiFixture fixture;
  AddHmiVariable("Temp", "Котёл \"1\""_w);
  AddHmiVariable("Pump", "0", cmDirect);
  AddScheme("boiler", "Котельная"_w, {"<svg>", "<text>{{val.Temp}}</text>", "</svg>"});
  web::PrepareSchemes();
  AddUser({"op", "pw", true, true, {}, ""});
  fixture.WriteSiteFile("js/scada.js", "var x = 1;\n");
  // StartHmi returns the bound port; a value of 0 or less means the server did not start, and the
  // test stops there.
  const int port = fixture.StartHmi();
  ASSERT_GT(port, 0);

  httplib::Client client("127.0.0.1", port);
  const auto refused = client.Get("/1.json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  // Over a real socket, the refusal carries the realm as a Basic challenge header.
  EXPECT_EQ(refused->get_header_value("WWW-Authenticate"),
            "Basic realm=\"ZuvuDivev. Enter your password \"");

  client.set_basic_auth("op", "pw");
  const auto feed = client.Get("/1.json");
  ASSERT_TRUE(feed);
  EXPECT_EQ(feed->status, 200);
  EXPECT_EQ(feed->get_header_value("Content-Type"), "application/json; charset=utf-8");
  // Temp holds quotes and Cyrillic text. Parsing the body as JSON shows the quotes are escaped and
  // the text arrives as UTF-8.
  EXPECT_EQ(nlohmann::json::parse(feed->body)["val"]["Temp"], "Котёл \"1\"");

  const auto script = client.Get("/js/scada.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->get_header_value("Content-Type"), "application/x-javascript; charset=utf-8");
  EXPECT_EQ(script->get_header_value("Cache-Control"), "max-age=8600");
  EXPECT_EQ(script->body, "var x = 1;\n");

  // This post sends no Origin or Referer, like the page's scripts, so it is accepted; Pump is
  // Perem[2] here.
  const auto post = client.Post("/control.php", "Pump&1", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);
  EXPECT_EQ(Perem[2].Value.Get(), "1");

  // A form of another site, sent with the browser's cached credentials.
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  const auto forged =
      client.Post("/control.php", {{"Origin", "http://evil.example"}}, "Pump&0", "text/plain");
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->status, 403);
  const auto forged_referer =
      client.Post("/kvitir.php", {{"Referer", "http://127.0.0.1:1/x.html"}}, "", "text/plain");
  ASSERT_TRUE(forged_referer);
  EXPECT_EQ(forged_referer->status, 403);
  // This post has the server's own origin but a form-shaped body, so the value stays 1.
  const auto text_form =
      client.Post("/control.php", {{"Origin", own}}, "Pump&0=\r\n", "text/plain");
  ASSERT_TRUE(text_form);
  EXPECT_EQ(Perem[2].Value.Get(), "1");
  const auto own_page = client.Post("/control.php", {{"Origin", own}}, "Pump&0", "text/plain");
  ASSERT_TRUE(own_page);
  EXPECT_EQ(own_page->status, 200);
  EXPECT_EQ(Perem[2].Value.Get(), "0");

  fixture.StopHmi();
}

// What a browser makes of a text of the URL: every byte beyond ASCII as %XX.
std::string PercentEncoded(const std::string& utf8) {
  std::string out;
  for (const char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out.push_back(c);
      continue;
    }
    constexpr char kHex[] = "0123456789ABCDEF";
    out += {'%', kHex[byte >> 4], kHex[byte & 0xF]};
  }
  return out;
}

// The demo with its Cyrillic variable marked archived, as a browser asks for
// it: the chart page ticks one box per archived analog variable and names
// each in the query; curl and scripts name it in UTF-8 or Windows-1251.
TEST(HmiSocket, CyrillicNamesInQueries) {
  web_testing::HmiFixture fixture;
  // The fake clock fixes the day the archive lines are written to, which the chart query below
  // names in p_year, p_mounth and p_day.
  testing_support::FakeClock clock({2016, 3, 7, 12, 0, 0, 0});
  const auto project = platform::ReadWholeFile(BROVANE_DEMO_DIR "/main.gpr");
  ASSERT_TRUE(project);
  fixture.dir().Write("main.gpr", *project);
  core::LoadProjectFile();
  // The name is looked up in its Windows-1251 form, the form the project file uses.
  const int32_t power = core::FindPeremIndex("Мощность"_w);
  ASSERT_GE(power, 1);
  Perem[power].Archive = true;
  core::WriteArchiveLine();
  core::WriteArchiveLine();
  httplib::Client client("127.0.0.1", fixture.StartHmi());
  // The login uses the first user of the loaded demo project.
  client.set_basic_auth(core::WebUsers[1].Name, core::WebUsers[1].Password);

  const auto boxes = client.Get("/perem.json");
  ASSERT_TRUE(boxes);
  const auto listed = nlohmann::json::parse(boxes->body);
  std::string ticked = "p_year=2016&p_mounth=3&p_day=7";
  // Each archived variable listed by perem.json is ticked as a browser would send it, with its
  // UTF-8 name percent-encoded.
  for (const auto& v : listed) ticked += "&rh[]=" + PercentEncoded(v["name"]);
  ASSERT_GE(listed.size(), 2u);
  // Checks that the power variable's name is among the ticked ones, in its percent-encoded UTF-8
  // form.
  ASSERT_NE(ticked.find("%D0%9C%D0%BE%D1%89"), std::string::npos) << ticked;
  const auto chart = client.Get("/chart.json?" + ticked);
  ASSERT_TRUE(chart);
  ASSERT_EQ(chart->status, 200);
  const auto datasets = nlohmann::json::parse(chart->body)["data"]["datasets"];
  // The chart holds one dataset for each ticked name, so none of the encoded names failed to
  // match.
  EXPECT_EQ(datasets.size(), listed.size()) << chart->body;

  const struct {
    const char* what;
    std::string query;
    bool encode;
  } forms[] = {
      {"UTF-8, percent-encoded", "%D0%9C%D0%BE%D1%89%D0%BD%D0%BE%D1%81%D1%82%D1%8C", false},
      {"Windows-1251, percent-encoded", "%CC%EE%F9%ED%EE%F1%F2%FC", false},
      {"Windows-1251 bytes", "Мощность"_w, false},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.what);
    // With URL encoding turned off, the client sends each query exactly as written, so the raw
    // Windows-1251 bytes of the third form reach the server unchanged.
    client.set_url_encode(form.encode);
    const auto value = client.Get("/getval.json?val[]=" + form.query + "&val[]=Setpoint");
    ASSERT_TRUE(value);
    ASSERT_EQ(value->status, 200);
    const auto val = nlohmann::json::parse(value->body)["val"];
    EXPECT_EQ(val.size(), 2u) << value->body;
    // Whatever form the name had in the query, the reply key is the UTF-8 name, and Setpoint adds
    // the second entry.
    EXPECT_EQ(val["Мощность"], 60) << value->body;
  }
  fixture.StopHmi();
}

}  // namespace
